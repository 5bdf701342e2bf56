#include "install.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <utility>

#include "files.h"
#include "json_writer.h"
#include "paths.h"
#include "text.h"
#include "version.h"

namespace ivra {
namespace {

Status place_helper(const std::string& source, const std::string& helper) {
  // When the helper installs itself from its own place there is nothing to copy, but the file must
  // still end up executable.
  if (same_file(source, helper)) {
    if (OsStatus changed = change_mode(helper, 0755); !changed.ok()) {
      return Error::os_call("chmod", display_path(helper), changed.error());
    }
    return {};
  }
  OsStatus placed = replace_file(
      helper, [&](const std::string& temp) { return copy_file(source, temp); }, 0755);
  if (!placed.ok()) return Error::os_call("install", display_path(helper), placed.error());
  return {};
}

Status write_manifest(const std::string& path, std::string_view text) {
  std::optional<mode_t> mode;  // an existing helper.json keeps its mode
  if (struct stat status{}; ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    mode = status.st_mode & 07777;
  }
  OsStatus written = replace_file(
      path, [&](const std::string& temp) { return write_new_file(temp, text, mode); }, std::nullopt);
  if (!written.ok()) return Error::os_call("write", display_path(path), written.error());
  return {};
}

Status place_shim(const std::string& shim) {
  OsStatus placed = replace_file(
      shim, [](const std::string& temp) { return write_new_file(temp, SHIM_SCRIPT, std::nullopt); }, 0755);
  if (!placed.ok()) return Error::os_call("install", display_path(shim), placed.error());
  return {};
}

Status make_install_dir(const std::string& dir) {
  if (OsStatus made = make_dirs(dir); !made.ok()) return Error::os_call("mkdir", display_path(dir), made.error());
  return {};
}

json::Value display_array(const std::vector<std::string>& paths) {
  json::Array array;
  array.reserve(paths.size());
  for (const std::string& path : paths) array.emplace_back(display_path(path));
  return json::Value(std::move(array));
}

}  // namespace

std::string install_dir(std::string_view home) { return join_path(home, ".local/share/ivra"); }

InstallLayout install_layout(std::string_view dir) {
  return InstallLayout{
      .helper = join_path(dir, "ivra-helper"),
      .manifest = join_path(dir, "helper.json"),
      .shim = join_path(join_path(dir, "bin"), "ivra"),
  };
}

std::string utc_timestamp() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return utc_timestamp_at(now.tv_sec, now.tv_nsec);
}

std::string utc_timestamp_at(std::int64_t seconds, std::int64_t nanoseconds) {
  // A timespec before 1970 counts whole seconds down and the fraction up again; the count wanted
  // drops the fraction toward zero.
  std::int64_t s = seconds;
  if (s < 0 && nanoseconds > 0) s += 1;
  // Floor division written so that no intermediate product can overflow at the int64 ends.
  std::int64_t days = s / 86400;
  std::int64_t sod = s % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  // Days to a proleptic Gregorian date with 400-year eras; z = 0 is 0000-03-01.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(sod / 3600),
                static_cast<long long>(sod % 3600 / 60), static_cast<long long>(sod % 60));
  return text;
}

std::string encode_manifest(const Manifest& manifest) {
  return json::to_indented(json::Record{
      {"version", manifest.version},
      {"installed_at", manifest.installed_at},
      {"installed_by", manifest.installed_by},
  });
}

Result<Manifest> install(const std::string& dir, const std::string& source, const std::string& label) {
  struct stat status {};
  if (::lstat(source.c_str(), &status) != 0) {
    const OsError error = OsError::last();
    return Error::os_call("stat", display_path(source), error);
  }
  if (!S_ISREG(status.st_mode)) return Error::refusal(display_path(source) + " is not a regular file");
  IVRA_RETURN_IF_ERROR(make_install_dir(dir));
  const InstallLayout layout = install_layout(dir);
  IVRA_RETURN_IF_ERROR(place_helper(source, layout.helper));
  Manifest manifest{.version = std::string(VERSION), .installed_at = utc_timestamp(), .installed_by = label};
  IVRA_RETURN_IF_ERROR(write_manifest(layout.manifest, encode_manifest(manifest)));
  IVRA_RETURN_IF_ERROR(make_install_dir(join_path(dir, "bin")));
  IVRA_RETURN_IF_ERROR(place_shim(layout.shim));
  return manifest;
}

std::vector<std::string> uninstall_plan(std::string_view dir) {
  InstallLayout layout = install_layout(dir);
  return {std::move(layout.helper), std::move(layout.manifest), std::move(layout.shim)};
}

Result<std::vector<std::string>> uninstall_apply(std::string_view dir) {
  std::vector<std::string> removed;
  // The loop keeps the temporary vector alive, and each path is moved out only after its unlink
  // succeeded. A run repeated after a failure passes over the files already gone and lists just
  // those it removed itself.
  for (std::string& path : uninstall_plan(dir)) {
    if (::unlink(path.c_str()) == 0) {
      removed.push_back(std::move(path));
    } else if (errno != ENOENT) {
      const OsError error = OsError::last();
      return Error::os_call("remove", display_path(path), error);
    }
  }
  // Not empty (files that are not ours), missing or not ours to remove: bin then stays.
  ::rmdir(join_path(dir, "bin").c_str());
  return removed;
}

bool shim_installed() {
  const Result<std::string> home = home_dir();
  if (!home.ok()) return false;
  const std::string shim = install_layout(install_dir(home.value())).shim;
  struct stat status {};
  return ::stat(shim.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

Result<json::Value> uninstall_plan_method(const json::Value&) {
  IVRA_ASSIGN_OR_RETURN(const std::string home, home_dir());
  return json::Value(json::Object{{"paths", display_array(uninstall_plan(install_dir(home)))}});
}

Result<json::Value> uninstall_apply_method(const json::Value&) {
  IVRA_ASSIGN_OR_RETURN(const std::string home, home_dir());
  IVRA_ASSIGN_OR_RETURN(const std::vector<std::string> removed, uninstall_apply(install_dir(home)));
  // An empty array is a success too: none of the three files was there.
  return json::Value(json::Object{{"removed", display_array(removed)}});
}

// install --from <path> [--by <label>]: options in any order, the last of a repeated one wins;
// a value is the next argument verbatim, even when it starts with "-".
Status install_command(std::span<const std::string_view> args, Printer print) {
  std::optional<std::string> from;
  std::string by = "unknown";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--from") {
      if (i + 1 == args.size()) return Error::failure("--from needs a path");
      from = std::string(args[++i]);
    } else if (args[i] == "--by") {
      if (i + 1 == args.size()) return Error::failure("--by needs a label");
      by = std::string(args[++i]);
    } else {
      return Error::failure("install: unexpected argument " + text::quoted(args[i]));
    }
  }
  if (!from) return Error::failure("install: --from <path> is required");
  IVRA_ASSIGN_OR_RETURN(const std::string home, home_dir());
  const std::string dir = install_dir(home);
  IVRA_ASSIGN_OR_RETURN(const Manifest manifest, install(dir, *from, by));
  const InstallLayout layout = install_layout(dir);
  return print("installed ivra-helper " + manifest.version + " to " + display_path(dir) + "\n  " +
               display_path(layout.manifest) + "\n  " + display_path(layout.shim) + "\n");
}

// uninstall [--yes]: prints the plan, marking what stat cannot see (a dangling link too), and
// removes with --yes or -y. The plan stays on standard output when the removal fails.
Status uninstall_command(std::span<const std::string_view> args, Printer print) {
  for (std::string_view arg : args) {
    if (arg != "--yes" && arg != "-y") {
      return Error::failure("uninstall: unexpected argument " + text::quoted(arg));
    }
  }
  IVRA_ASSIGN_OR_RETURN(const std::string home, home_dir());
  const std::string dir = install_dir(home);
  std::string plan = "ivra-helper uninstall would remove:\n";
  for (const std::string& path : uninstall_plan(dir)) {
    struct stat status {};
    bool present = ::stat(path.c_str(), &status) == 0;
    plan += "  " + display_path(path) + (present ? "\n" : "  (not present)\n");
  }
  if (args.empty()) return print(plan + "\nNothing removed. Re-run with --yes to remove them.\n");
  IVRA_RETURN_IF_ERROR(print(plan));
  IVRA_ASSIGN_OR_RETURN(const std::vector<std::string> removed, uninstall_apply(dir));
  if (removed.empty()) return print("\nNothing to remove.\n");
  std::string report = "\n";
  for (const std::string& path : removed) report += "removed " + display_path(path) + "\n";
  return print(report);
}

}  // namespace ivra

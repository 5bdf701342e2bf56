// The install layout, the manifest, install and uninstall, as methods and as commands.
//
// Paths are byte strings as the OS gives them; callers show them through display_path.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json_value.h"

namespace ivra {

// The shim script that install writes to bin/ivra; embedded from src/shim/ivra by the build.
extern const std::string_view SHIM_SCRIPT;

// `home` joined with ".local/share/ivra": nothing resolved, the directory need not exist.
std::string install_dir(std::string_view home);

// The three files the helper owns, in the order they are planned and removed.
struct InstallLayout {
  std::string helper;    // {dir}/ivra-helper
  std::string manifest;  // {dir}/helper.json
  std::string shim;      // {dir}/bin/ivra
};

// The layout below the install directory `dir`. No file system access.
InstallLayout install_layout(std::string_view dir);

// The content of helper.json, in file order.
struct Manifest {
  std::string version;
  std::string installed_at;
  std::string installed_by;
};

// The real-time clock now, as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_timestamp();

// A clock reading (seconds and nanoseconds as timespec holds them, nanoseconds 0 to 999999999)
// as "YYYY-MM-DDTHH:MM:SSZ" in the proleptic Gregorian calendar; the fraction is dropped toward
// zero, so half a second before 1970 is still 1970-01-01T00:00:00Z. Any seconds value works:
// years beyond 9999 take more digits, years before 1 carry a minus sign.
std::string utc_timestamp_at(std::int64_t seconds, std::int64_t nanoseconds = 0);

// The five lines of helper.json, fields in declaration order, final line feed included.
std::string encode_manifest(const Manifest& manifest);

// Installs the helper from `source` into `dir`: copies it to ivra-helper (unless it already is
// that file), writes helper.json with `label` as installed_by, and writes the shim to bin/ivra,
// each through a temporary sibling and a rename. Returns the manifest written. Stops at the
// first failure, leaving the earlier steps done:
//   a refusal "{source} is not a regular file" (a link, directory, device or pipe; nothing
//   created); failed OS calls with op "stat" (source), "mkdir" (dir or bin), "chmod" or
//   "install" (helper), "write" (helper.json), "install" (shim).
Result<Manifest> install(const std::string& dir, const std::string& source, const std::string& label);

// The three layout paths of `dir`, helper first. No file system access.
std::vector<std::string> uninstall_plan(std::string_view dir);

// Unlinks the plan's paths in order (a link itself, never its target; absent ones silently)
// and then bin if it is empty. The paths removed, in plan order; the first other failure stops
// as a failed OS call, op "remove", leaving what was already removed.
Result<std::vector<std::string>> uninstall_apply(std::string_view dir);

// True when the shim is installed for this user: a regular file (links followed) at its place
// under the home directory. False when there is no home directory.
bool shim_installed();

// The handlers of uninstall.plan ({"paths":[...]}) and uninstall.apply ({"removed":[...]}),
// paths in display form. Both ignore params; both fail with home_dir's error.
Result<json::Value> uninstall_plan_method(const json::Value& params);
Result<json::Value> uninstall_apply_method(const json::Value& params);

// The command-line forms, `install --from <path> [--by <label>]` and `uninstall [--yes]` (`args`
// after the command's word): each writes its report through `print` (standard output), and fails
// with a refusal of its arguments, the failure of a step, or that of `print`.
using Printer = Status (*)(std::string_view text);
Status install_command(std::span<const std::string_view> args, Printer print);
Status uninstall_command(std::span<const std::string_view> args, Printer print);

}  // namespace ivra

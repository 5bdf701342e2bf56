#include "fsops.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "jsonrpc.h"
#include "text.h"

namespace ivra {

Result<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home);
  // Not thread-safe in general, but the tick thread and the serve thread both only read, and a
  // helper process never edits the passwd database.
  if (const struct passwd* entry = getpwuid(getuid());
      entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] != '\0') {
    return std::string(entry->pw_dir);
  }
  return host_error(
      "cannot determine the home directory: $HOME is unset and this uid has no passwd entry");
}

std::string join_path(std::string_view base, std::string_view part) {
  if (!part.empty() && part.front() == '/') return std::string(part);
  std::string joined(base);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += part;
  return joined;
}

Result<std::string> resolve_path(std::string_view) { return host_error("not available yet"); }

std::string display_path(std::string_view path) { return text::display_form(path); }

Result<json::Value> list_dir(const json::Value&) { return host_error("not available yet"); }
Result<json::Value> stat_path(const json::Value&) { return host_error("not available yet"); }
Result<json::Value> read_file(const json::Value&) { return host_error("not available yet"); }

}  // namespace ivra

/*
 * Turns a client's path text into the path for the OS, working on the text alone except for the
 * home lookup that the ~ forms need. resolve_path sorts the text by its first characters and joins
 * what follows "~/" to home_dir's answer. Nothing here checks that a path exists.
 */
#include "paths.h"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "text.h"

namespace ivra {

Result<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  // A relative or empty HOME is passed over like an unset one, and the passwd entry decides.
  if (home != nullptr && home[0] == '/') return std::string(home);
  // getpwuid_r, not getpwuid: the tick thread may look the entry up while a request does.
  std::vector<char> buffer(1024);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    int e = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit: the buffer doubles from 1024 bytes up to 2^20, and
    // ERANGE at that size ends in the failure below.
    if (e == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (e == 0 && found != nullptr && entry.pw_dir != nullptr && entry.pw_dir[0] != '\0') {
      // pw_dir points into `buffer`, so it is copied before the buffer goes.
      return std::string(entry.pw_dir);
    }
    break;
  }
  return Error::failure("cannot determine the home directory: $HOME is unset and this uid has no passwd entry");
}

std::string join_path(std::string_view base, std::string_view part) {
  if (!part.empty() && part.front() == '/') return std::string(part);
  std::string joined(base);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += part;
  return joined;
}

std::string parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/a//b/" has lost its last slash by now; the cut leaves "/a/" and the second trim "/a". For
  // "/a" the cut leaves nothing, which becomes "/".
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  path = path.substr(0, slash);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path.empty() ? "/" : path);
}

Result<std::string> resolve_path(std::string_view text) {
  if (text.empty()) return Error::refusal("path must not be empty");
  if (text == "~") return home_dir();
  if (text.starts_with("~/")) {
    IVRA_ASSIGN_OR_RETURN(std::string home, home_dir());
    return join_path(home, text.substr(2));
  }
  if (text.front() == '~') {
    return Error::refusal("path " + text::quoted(text) + ": ~user expansion is not supported; send an absolute path");
  }
  if (text.front() != '/') {
    return Error::refusal("path " + text::quoted(text) + " must be absolute or start with ~/");
  }
  return std::string(text);
}

std::string display_path(std::string_view path) { return text::display_form(path); }

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace ivra

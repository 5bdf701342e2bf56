// Who runs the helper and where its home is: the built executable run as another user, for the
// cases that root would pass through (permission checks) or that need a uid without a passwd
// entry, and HOME changed for in-process calls.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace ivra::testing {

// The unprivileged user "nobody" on Debian.
inline constexpr uid_t NOBODY = 65534;

// `ivra-helper serve` fed `input`, run as `uid` (group the same number, no supplementary
// groups) through setpriv; nullopt when this process cannot change user or setpriv is missing.
inline std::optional<RunResult> serve_as(uid_t uid, const std::string& input, const EnvChanges& env = {}) {
  const char* setpriv = "/usr/bin/setpriv";
  if (::geteuid() != 0 || ::access(setpriv, X_OK) != 0) return std::nullopt;
  const std::string id = std::to_string(uid);
  return run({"--reuid=" + id, "--regid=" + id, "--clear-groups", helper_path(), "serve"},
             {.input = input, .env = env, .program = setpriv});
}

// Sets HOME (nullopt unsets it) for the life of the guard.
class HomeGuard {
 public:
  explicit HomeGuard(const std::optional<std::string>& home) {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    set(home);
  }
  ~HomeGuard() { set(saved_); }
  HomeGuard(const HomeGuard&) = delete;
  HomeGuard& operator=(const HomeGuard&) = delete;

 private:
  static void set(const std::optional<std::string>& home) {
    if (home) {
      ::setenv("HOME", home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  std::optional<std::string> saved_;
};

}  // namespace ivra::testing

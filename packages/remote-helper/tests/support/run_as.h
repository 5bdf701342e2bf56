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

inline constexpr const char* SETPRIV = "/usr/bin/setpriv";

// True when this process may run the helper as another user: it is root and has setpriv.
inline bool can_run_as() { return ::geteuid() == 0 && ::access(SETPRIV, X_OK) == 0; }

// `ivra-helper ARGS...` run as `uid` (group the same number, no supplementary groups) through
// setpriv, with `options` (no `program`); nullopt when `can_run_as` is false.
inline std::optional<RunResult> run_as(uid_t uid, const std::vector<std::string>& args, RunOptions options = {}) {
  if (!can_run_as()) return std::nullopt;
  const std::string id = std::to_string(uid);
  std::vector<std::string> all{"--reuid=" + id, "--regid=" + id, "--clear-groups", helper_path()};
  all.insert(all.end(), args.begin(), args.end());
  options.program = SETPRIV;
  return run(all, options);
}

// `ivra-helper serve` fed `input`, run as `uid`.
inline std::optional<RunResult> serve_as(uid_t uid, const std::string& input, const EnvChanges& env = {}) {
  return run_as(uid, {"serve"}, {.input = input, .env = env});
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

// Resolving a client's path text against the home directory.
#include "paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "jsonrpc.h"
#include "run_as.h"

namespace ivra::testing {
namespace {

TEST(ResolvePath, Table) {
  // Points into storage that a later getpwuid call may overwrite. The table copies it into
  // std::string members before resolve_path first runs, so the expected values hold.
  const char* passwd_home = nullptr;
  if (const struct passwd* entry = ::getpwuid(::getuid())) passwd_home = entry->pw_dir;
  struct Case {
    const char* label;
    // The home directory in force for the row. The two nullopt rows, "/" and the empty text, must
    // give their result without needing one.
    std::optional<std::string> home;
    std::string text;
    std::string expected;  // the resolved path, or "! {code} {message}"
  };
  const std::string not_absolute = " must be absolute or start with ~/";
  const std::string no_user = ": ~user expansion is not supported; send an absolute path";
  // What follows "~/" is joined to the home directory with a single slash, so HOME "/" gives
  // /notes.txt and not //notes.txt. In "~//etc/hosts" the remainder is "/etc/hosts", which is
  // absolute and so replaces the home directory. "~bob" is not absolute either, but the ~user
  // refusal is expected, which fixes the order of those checks.
  const std::vector<Case> cases = {
      {"tilde alone", "/Users/ann", "~", "/Users/ann"},
      {"trailing slash of HOME stays", "/Users/ann/", "~", "/Users/ann/"},
      {"tilde slash name", "/Users/ann", "~/notes.txt", "/Users/ann/notes.txt"},
      {"HOME is /", "/", "~/notes.txt", "/notes.txt"},
      {"tilde slash alone", "/Users/ann", "~/", "/Users/ann/"},
      {"absolute remainder wins", "/Users/ann", "~//etc/hosts", "/etc/hosts"},
      {"relative HOME falls back to passwd", "relative/dir", "~", passwd_home ? passwd_home : "?"},
      {"empty HOME falls back to passwd", "", "~/x", passwd_home ? std::string(passwd_home) + "/x" : "?"},
      {"root", std::nullopt, "/", "/"},
      {"never normalised", "/Users/ann", "/tmp/../etc//hosts/", "/tmp/../etc//hosts/"},
      {"empty", "/Users/ann", "", "! -32602 path must not be empty"},
      {"empty before the home directory", std::nullopt, "", "! -32602 path must not be empty"},
      {"other user", "/Users/ann", "~ann/x", "! -32602 path \"~ann/x\"" + no_user},
      {"tilde dot", "/Users/ann", "~.", "! -32602 path \"~.\"" + no_user},
      {"tilde forms before absolute check", "/Users/ann", "~bob", "! -32602 path \"~bob\"" + no_user},
      {"dot slash", "/Users/ann", "./x", "! -32602 path \"./x\"" + not_absolute},
      {"bare name", "/Users/ann", "x", "! -32602 path \"x\"" + not_absolute},
      {"quote and backslash escaped", "/Users/ann", "a\"b\\c", "! -32602 path \"a\\\"b\\\\c\"" + not_absolute},
      {"tab escaped", "/Users/ann", "a\tb", "! -32602 path \"a\\tb\"" + not_absolute},
  };
  for (const Case& c : cases) {
    // Must come before resolve_path, and lives until the end of the iteration so that each row has
    // its own home directory.
    HomeGuard guard(c.home);
    Result<std::string> resolved = resolve_path(c.text);
    // The error in the form the protocol edge gives it.
    std::optional<RpcError> error;
    // Set exactly when resolving failed, which is what lets the next line dereference error in its
    // failure branch.
    if (!resolved.ok()) error = rpc_error(resolved.error());
    std::string got = resolved.ok() ? resolved.value() : "! " + std::to_string(error->code) + " " + error->message;
    EXPECT_EQ(got, c.expected) << c.label;
    if (error) {
      // These refusals come from the text alone and not from a failed OS call, so they carry no
      // data.
      EXPECT_FALSE(error->data.has_value()) << c.label;
    }
  }
}

}  // namespace
}  // namespace ivra::testing

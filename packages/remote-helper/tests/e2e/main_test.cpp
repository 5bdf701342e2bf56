// The command line end to end.
#include <gtest/gtest.h>
#include <unistd.h>

#include "run_as.h"
#include "support.h"

namespace ivra::testing {
namespace {

// Runs the built helper with whole command lines and compares exit status, standard output and
// standard error with exact texts. Most checks are rows of Case that expect_result compares with a
// finished run, with USAGE as the shared help text. The other tests change the surroundings: no
// HOME, a standard output that is closed or full, and a uid without a passwd entry.
const std::string USAGE =
    "ivra-helper \xe2\x80\x94 Ivra's remote host helper\n"
    "\n"
    "USAGE:\n"
    "    ivra-helper serve                       Speak newline-delimited JSON-RPC 2.0 on stdin/stdout\n"
    "    ivra-helper version                     Print the helper version\n"
    "    ivra-helper install --from <path>       Install into ~/.local/share/ivra/\n"
    "                        [--by <label>]      Record who installed it (default: unknown)\n"
    "    ivra-helper uninstall [--yes]           Print the removal plan; remove with --yes\n"
    "\n"
    "The helper opens no network sockets and owns exactly three files on this host:\n"
    "    ~/.local/share/ivra/ivra-helper\n"
    "    ~/.local/share/ivra/helper.json\n"
    "    ~/.local/share/ivra/bin/ivra      the remote `ivra` shim\n";

// A command line and everything it should produce.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// The first argument labels a failure, with a substitute for the empty command line, which has no
// first element to read.
void expect_result(const RunResult& r, const Case& c) {
  const std::string label = c.args.empty() ? "(none)" : c.args[0];
  EXPECT_EQ(r.status, c.status) << label;
  EXPECT_EQ(r.out, c.out) << label;
  EXPECT_EQ(r.err, c.err) << label;
}

TEST(CommandLine, Table) {
  // Guards the expected text itself against a slip in editing. The size is in bytes, so the dash
  // in the first line counts as three.
  ASSERT_EQ(USAGE.size(), 680u);
  // Words after help or version are ignored, yet an argument that is not UTF-8 fails even there;
  // it is counted from 1, with the command as argument 1. An unknown command sends the usage to
  // standard error and leaves standard output empty.
  const Case cases[] = {
      {{}, 0, USAGE, ""},
      {{"help"}, 0, USAGE, ""},
      {{"--help", "x"}, 0, USAGE, ""},
      {{"-h"}, 0, USAGE, ""},
      {{"version", "extra"}, 0, "0.2.0\n", ""},
      {{"--version"}, 0, "0.2.0\n", ""},
      {{"-V"}, 0, "0.2.0\n", ""},
      {{"Serve"}, 2, "", "ivra-helper: unknown command \"Serve\"\n\n" + USAGE + "\n"},
      {{"a\tb\x1b"}, 2, "", "ivra-helper: unknown command \"a\\tb\\u{1b}\"\n\n" + USAGE + "\n"},
      {{""}, 2, "", "ivra-helper: unknown command \"\"\n\n" + USAGE + "\n"},
      {{"version", "\xff"}, 2, "", "ivra-helper: argument 2 is not valid UTF-8\n"},
  };
  for (const Case& c : cases) expect_result(run(c.args), c);
}

TEST(CommandLine, WorksWithoutAHomeDirectory) {
  RunOptions options{.input = R"({"jsonrpc":"2.0","id":1,"method":"x"})"
                              "\n",
                     .env = {{"HOME", std::nullopt}}};
  EXPECT_EQ(run({"version"}, options).out, "0.2.0\n");
  // Only the exit status counts here: serve has to start and end normally without HOME, whatever
  // it answers to the request.
  EXPECT_EQ(run({"serve"}, options).status, 0);
}

TEST(CommandLine, UnwritableReportFails) {
  // The shell receives the helper's path as $0 and closes descriptor 1 before exec, so the status
  // is the helper's own.
  RunResult r = run({"-c", "exec \"$0\" version >&-", helper_path()}, {.program = "/bin/sh"});
  // Descriptor 1 is reopened on /dev/null, so the report goes nowhere but succeeds.
  EXPECT_EQ(r.status, 0);
  // The skip comes after the closed-descriptor check, so that part still runs on systems without
  // this device.
  if (::access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "no /dev/full here (macOS has none) to fail a write with ENOSPC";
  r = run({"-c", "exec \"$0\" help > /dev/full", helper_path()}, {.program = "/bin/sh"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ivra-helper: cannot write to standard output: No space left on device (os error 28)\n");
}

// A uid that no passwd entry names, with HOME unset: no home directory can be found.
TEST(CommandLine, WithoutAnyHomeDirectory) {
  // Must stay a uid the host does not know, or the passwd lookup would find a home directory after
  // all.
  constexpr uid_t NO_PASSWD_ENTRY = 54321;
  // Also protects the calls below, which dereference the result of run_as without checking it.
  if (!can_run_as()) GTEST_SKIP() << "needs root and setpriv";
  const RunOptions options{.env = {{"HOME", std::nullopt}}, .cwd = "/"};
  const std::string no_home =
      "ivra-helper: cannot determine the home directory: $HOME is unset and this uid has no passwd entry\n";
  // Commands that need no home still work, while install and uninstall fail before printing
  // anything to standard output, even the plan.
  const Case cases[] = {
      {{"version"}, 0, "0.2.0\n", ""},
      {{"help"}, 0, USAGE, ""},
      {{"install", "--from", "/bin/true"}, 2, "", no_home},
      {{"uninstall"}, 2, "", no_home},
      {{"uninstall", "--yes"}, 2, "", no_home},
  };
  for (const Case& c : cases) expect_result(*run_as(NO_PASSWD_ENTRY, c.args, options), c);
  // serve starts without a home: hello is answered as usual, and only the request whose path needs
  // "~" gets the error.
  RunOptions serve = options;
  serve.input = R"({"jsonrpc":"2.0","id":1,"method":"hello"})"
                "\n"
                R"({"jsonrpc":"2.0","id":2,"method":"fs.stat","params":{"path":"~"}})"
                "\n";
  RunResult r = *run_as(NO_PASSWD_ENTRY, {"serve"}, serve);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(R"("caps":["stats","fs"],)"), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find(
          R"({"error":{"code":-32000,"message":"cannot determine the home directory: $HOME is unset and this uid has no passwd entry"},"id":2,"jsonrpc":"2.0"})"),
      std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace ivra::testing

// The program entry: prepares the standard streams, picks one command from a table and prints
// a failure in one place.
#include <errno.h>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "install.h"
#include "os.h"
#include "output.h"
#include "serve.h"
#include "text.h"
#include "version.h"

namespace ivra {
namespace {

constexpr std::string_view USAGE =
    "ivra-helper \u2014 Ivra's remote host helper\n"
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

using Args = std::span<const std::string_view>;

// A failed command: its message goes to standard error behind "ivra-helper: ".
Error command_error(std::string message) { return Error::failure(std::move(message)); }

Status print(std::string_view text) {
  if (OsStatus written = write_all(STDOUT_FILENO, text); !written.ok()) {
    return command_error("cannot write to standard output: " + written.error().text());
  }
  return {};
}

Status run_help(Args) { return print(USAGE); }

Status run_version(Args) { return print(std::string(VERSION) + "\n"); }

// Every fs.read builds megabyte texts that live for one request. glibc would map and unmap
// each of them, so every window would touch fresh pages; keeping blocks of that size in the
// heap lets the next request reuse them.
void keep_large_blocks() {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
#endif
}

Status run_serve(Args) {
  keep_large_blocks();
  auto served = serve(STDIN_FILENO, std::make_shared<OutputChannel>(STDOUT_FILENO), STDERR_FILENO);
  if (!served.ok()) return command_error("serve: " + served.error().text());
  return {};
}

Status run_install(Args args) { return install_command(args, print); }

Status run_uninstall(Args args) { return uninstall_command(args, print); }

// ---- command table ----

struct Command {
  std::string_view word;
  Status (*run)(Args);
};

constexpr Command COMMANDS[] = {
    {"help", run_help},       {"--help", run_help},       {"-h", run_help},
    {"version", run_version}, {"--version", run_version}, {"-V", run_version},
    {"serve", run_serve},     {"install", run_install},   {"uninstall", run_uninstall},
};

Status run_command(Args args) {
  if (args.empty()) return run_help(args);
  for (const Command& command : COMMANDS) {
    if (command.word == args[0]) return command.run(args.subspan(1));
  }
  return command_error("unknown command " + text::quoted(args[0]) + "\n\n" + std::string(USAGE));
}

// Descriptors 0 to 2 must be open, so that nothing the program opens lands on them and a
// write to a closed stream cannot reach an unrelated file.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int opened = ::open("/dev/null", O_RDWR);
      if (opened > 2) ::close(opened);  // fd was opened by someone else meanwhile; nothing to do
    }
  }
}

// The command line's form of an error: one line on standard error.
void report(const std::string& message) { write_diagnostic(STDERR_FILENO, "ivra-helper: " + message + "\n"); }

int run(int argc, char** argv) {
  open_standard_descriptors();
  ::signal(SIGPIPE, SIG_IGN);  // a vanished reader shows up as EPIPE, which serve handles
  // A write past the file size limit (ulimit -f) then fails with EFBIG, which is reported and
  // cleaned up after like any failed write, instead of killing the process half-way.
  ::signal(SIGXFSZ, SIG_IGN);

  std::vector<std::string_view> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (!text::is_utf8(arg)) {
      report("argument " + std::to_string(i) + " is not valid UTF-8");
      return 2;
    }
    if (i > 0) args.push_back(arg);
  }
  Status outcome = run_command(args);
  if (outcome.ok()) return 0;
  report(outcome.error().message());
  return 2;
}

}  // namespace
}  // namespace ivra

int main(int argc, char** argv) { return ivra::run(argc, argv); }

// The installed shim under every POSIX shell on this machine, with a pseudo-terminal as its
// controlling terminal: what reaches the terminal is decoded and compared byte for byte.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "install.h"
#include "support.h"
#include "text.h"

namespace ivra::testing {
namespace {

const std::string USAGE =
    "ivra - hand a request to the Ivra terminal on your own computer.\n"
    "\n"
    "  ivra view <path>...   open read-only\n"
    "  ivra edit <path>...   open in the editor\n"
    "  ivra jump [query]     jump to a recent directory\n"
    "  ivra learn <path>     remember a directory\n"
    "  ivra ignore <path>    stop remembering one\n"
    "\n"
    "Anything else ivra does needs the real binary, which this host has not got.\n";
const std::string HANDED = "Handed to Ivra on your computer.\n";
const std::string WARNING = "ivra: this session does not look like an Ivra one; sending anyway.\n";
const std::string CONTROL = "ivra: control characters cannot be sent.\n";
const std::string NO_BASE64 = "ivra: no base64 on this host, so nothing can be sent.\n";
const std::string NOT_ENCODED = "ivra: the request could not be encoded, so nothing was sent.\n";
const std::string NO_TEMPORARY_FILE =
    "ivra: the shell could not write the temporary file a request this long needs (is /tmp read-only or full?), "
    "so nothing was sent.\n";
const std::string NOT_TAKEN = "ivra: neither the terminal nor standard output took the request, so nothing was sent.\n";
const std::string TMUX_OFF =
    "ivra: tmux is not passing requests on to the terminal, so nothing was sent; allow it with: "
    "tmux set -g allow-passthrough on\n";

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::string base64url(const std::string& bytes) {
  std::string out;
  for (char c : text::base64(bytes)) {
    if (c == '+')
      out += '-';
    else if (c == '/')
      out += '_';
    else if (c != '=')
      out += c;
  }
  return out;
}

// Decodes unpadded base64url; nullopt on any byte outside the alphabet.
std::optional<std::string> decode_base64url(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    std::size_t v = alphabet.find(c);
    if (v == std::string::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

std::string osc(const std::string& payload) { return "\x1b]8801;ivra;" + base64url(payload) + "\a"; }

std::string tmux_osc(const std::string& payload) {
  return "\x1bPtmux;\x1b\x1b]8801;ivra;" + base64url(payload) + "\a\x1b\\";
}

// The payload carried by a bare sequence, for readable failures; the raw text otherwise.
std::string payload_of(const std::string& tty) {
  const std::string head = "\x1b]8801;ivra;";
  if (tty.rfind(head, 0) != 0 || tty.empty() || tty.back() != '\a') return "(raw) " + tty;
  auto decoded = decode_base64url(tty.substr(head.size(), tty.size() - head.size() - 1));
  return decoded ? *decoded : "(not base64url) " + tty;
}

struct TtyRun {
  int status = -1;
  std::string out, err, tty;
};

void read_some(int fd, std::string& into, bool& open) {
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0)
    into.append(buffer, static_cast<std::size_t>(n));
  else if (n == 0 || errno != EINTR)
    open = false;
}

// Runs argv[0] with exactly `env` in `cwd`, standard output and error on pipes. With `with_tty`
// the child leads a new session whose controlling terminal is a fresh pseudo-terminal in raw
// mode (also its standard input), and `tty` holds what reached the terminal; without it the
// child leads a session with no terminal at all.
TtyRun run_with_terminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& cwd, bool with_tty) {
  int master = -1, slave = -1;
  std::string slave_name;
  if (with_tty) {
    master = host::open_pty_master();
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {};
    slave_name = ::ptsname(master);
    // Held open here until the child is gone, so that its output waits in the terminal.
    slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios mode {};
    ::tcgetattr(slave, &mode);
    ::cfmakeraw(&mode);  // no output processing: the bytes arrive as written
    ::tcsetattr(slave, TCSANOW, &mode);
  }
  int out[2], err[2];
  try {
    host::make_pipe(out);
    host::make_pipe(err);
  } catch (const std::runtime_error&) {
    return {};
  }
  std::vector<std::string> argv_copy = argv, env_copy = env;
  std::vector<char*> argv_ptrs, env_ptrs;
  for (auto& a : argv_copy) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  for (auto& e : env_copy) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // The first terminal a session leader opens becomes its controlling terminal.
    int in = with_tty ? ::open(slave_name.c_str(), O_RDWR) : ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (in > 2) ::close(in);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  TtyRun result;
  bool out_open = true, err_open = true, tty_open = with_tty;
  while (out_open || err_open) {
    struct pollfd fds[3] = {
        {out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}, {tty_open ? master : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents != 0) read_some(out[0], result.out, out_open);
    if (fds[1].revents != 0) read_some(err[0], result.err, err_open);
    if (fds[2].revents != 0) read_some(master, result.tty, tty_open);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (with_tty) {
    // With the last slave closed, the master hands over what is left and then reports EIO.
    ::close(slave);
    while (tty_open) {
      struct pollfd p = {master, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;  // a guard against a hang, not a timing check
      read_some(master, result.tty, tty_open);
    }
    ::close(master);
  }
  ::close(out[0]);
  ::close(err[0]);
  return result;
}

struct Shell {
  std::string label;
  std::string program;
  std::vector<std::string> options;  // before the script
};

// Test listings name the shell rather than dumping the record's bytes.
void PrintTo(const Shell& shell, std::ostream* out) { *out << shell.label; }

std::vector<Shell> shells() {
  return {{"dash", "dash", {}}, {"bash", "bash", {"--posix"}}, {"busybox", "busybox", {"sh"}},     {"mksh", "mksh", {}},
          {"yash", "yash", {}}, {"posh", "posh", {}},          {"zsh", "zsh", {"--emulate", "sh"}}};
}

// One shim installed for the whole suite, from a small stand-in for the helper.
class ShimTest : public ::testing::TestWithParam<Shell> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    write_file(*dir_ / "helper", "stand-in");
    RunResult installed = run({"install", "--from", *dir_ / "helper"}, RunOptions{.env = {{"HOME", *dir_ / "home"}}});
    ASSERT_EQ(installed.status, 0) << installed.err;
    shim_ = *dir_ / "home/.local/share/ivra/bin/ivra";
    work_ = std::filesystem::canonical(dir_->path()).string() + "/work";
    std::filesystem::create_directories(work_ + "/line\nfeed");
    // Tool sets for the encoder fallbacks: openssl without base64, and neither.
    // printf and [ are not built into every shell.
    std::filesystem::create_directories(*dir_ / "openssl-only");
    std::filesystem::create_directories(*dir_ / "no-encoder");
    std::filesystem::create_directories(*dir_ / "failing-encoder");
    std::filesystem::create_directories(*dir_ / "empty-encoder");
    for (std::string name : {"printf", "[", "sed", "tr", "openssl"}) {
      std::optional<std::string> tool = find_program(name);
      if (!tool) continue;
      std::filesystem::create_symlink(*tool, *dir_ / "openssl-only/" + name);
      if (name == "openssl") continue;
      for (const char* set : {"no-encoder/", "failing-encoder/", "empty-encoder/"}) {
        std::filesystem::create_symlink(*tool, *dir_ / set + name);
      }
    }
    // A base64 that writes part of its answer, then fails (as one killed or out of memory would).
    write_file(*dir_ / "failing-encoder/base64", "#!/bin/sh\nprintf 'eyJ2Ij'\nexit 1\n");
    std::filesystem::permissions(*dir_ / "failing-encoder/base64", std::filesystem::perms::owner_all);
    // A base64 that reads its input whole, writes nothing and succeeds.
    write_file(*dir_ / "empty-encoder/base64", "#!/bin/sh\nwhile read -r line; do :; done\nexit 0\n");
    std::filesystem::permissions(*dir_ / "empty-encoder/base64", std::filesystem::perms::owner_all);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static TempDir* dir_;
  static std::string shim_;
  static std::string work_;
};

TempDir* ShimTest::dir_ = nullptr;
std::string ShimTest::shim_;
std::string ShimTest::work_;

TEST(Shim, EmbeddedScriptIsTheSourceFile) {
  std::string source = read_file_text(std::string(IVRA_SOURCE_DIR) + "/src/shim/ivra");
  EXPECT_EQ(std::string(SHIM_SCRIPT), source);
  EXPECT_EQ(source.rfind("#!/bin/sh\n", 0), 0u);
  // Every description of the usage text starts in column 25.
  for (std::size_t at = USAGE.find("  ivra "); at != std::string::npos; at = USAGE.find("  ivra ", at + 1)) {
    EXPECT_EQ(USAGE.substr(at + 23, 2).find_first_not_of(' '), 1u) << USAGE.substr(at, 30);
  }
}

TEST_P(ShimTest, HandsRequestsToTheTerminal) {
  const Shell& shell = GetParam();
  std::optional<std::string> program = find_program(shell.program);
  if (!program) GTEST_SKIP() << shell.label << " is not installed";
  ASSERT_EQ(read_file_text(shim_), std::string(SHIM_SCRIPT));

  const std::string path = std::string("PATH=") + std::getenv("PATH");
  const std::string remote = "IVRA_REMOTE=1";
  const std::string cwd_json = "\"cwd\":\"" + work_ + "\"}";
  const std::string long_name(40, 'x');
  std::vector<std::string> shell_argv{*program};
  shell_argv.insert(shell_argv.end(), shell.options.begin(), shell.options.end());

  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::vector<std::string> env;  // beside PATH and LANG
    int status = 0;
    std::string out, err;
    std::string payload;  // what reaches the terminal, when something should
    bool tmux = false;
    std::string subdir;    // below the work directory
    bool capture = false;  // run as x=$(ivra ...) and print x
    bool with_tty = true;
    std::string path_env;      // replaces PATH when set
    std::string not_under;     // a shell that cannot run this case
    bool output_full = false;  // standard output on /dev/full
  };
  const std::string view_a = "{\"v\":1,\"cmd\":\"view\",\"args\":[\"a.txt\"]," + cwd_json;
  const std::vector<std::string> view_args{"view", "a.txt"};
  const std::vector<Case> cases = {
      {.label = "no arguments", .env = {remote}, .status = 1, .err = USAGE},
      {.label = "empty command word", .args = {""}, .env = {remote}, .status = 1, .err = USAGE},
      {.label = "--help", .args = {"--help"}, .out = USAGE},
      {.label = "help", .args = {"help"}, .out = USAGE},
      {.label = "-h", .args = {"-h"}, .out = USAGE},
      {.label = "unknown command",
       .args = {"ls", "-l"},
       .env = {remote},
       .status = 1,
       .err = "ivra ls is not available on a remote host: only view, edit, jump, learn and ignore "
              "travel over the terminal.\n"},
      {.label = "view", .args = view_args, .env = {remote}, .out = HANDED, .payload = view_a},
      {.label = "tab in an argument", .args = {"view", "a\tb"}, .env = {remote}, .status = 1, .err = CONTROL},
      {.label = "DEL in an argument", .args = {"edit", "a\x7f"}, .env = {remote}, .status = 1, .err = CONTROL},
      {.label = "line feed in the directory",
       .args = view_args,
       .env = {remote},
       .status = 1,
       .err = CONTROL,
       .subdir = "line\nfeed"},
      {.label = "quote and backslash",
       .args = {"edit", "a\"b\\c"},
       .env = {remote},
       .out = HANDED,
       .payload = "{\"v\":1,\"cmd\":\"edit\",\"args\":[\"a\\\"b\\\\c\"]," + cwd_json},
      {.label = "jump without arguments",
       .args = {"jump"},
       .env = {remote},
       .out = HANDED,
       .payload = "{\"v\":1,\"cmd\":\"jump\",\"args\":[]," + cwd_json},
      {.label = "text outside ASCII passes unchanged, C1 controls included",
       .args = {"learn", "caf\xc3\xa9 \xc2\x85"},
       .env = {remote},
       .out = HANDED,
       .payload = "{\"v\":1,\"cmd\":\"learn\",\"args\":[\"caf\xc3\xa9 \xc2\x85\"]," + cwd_json},
      // yash turns its arguments into characters of the starting locale before the script
      // runs and replaces one that is not valid there by an empty string.
      {.label = "bytes that are not UTF-8 pass unchanged",
       .args = {"view", "\xff\xfe\"\xc3"},
       .env = {remote},
       .out = HANDED,
       .payload = "{\"v\":1,\"cmd\":\"view\",\"args\":[\"\xff\xfe\\\"\xc3\"]," + cwd_json,
       .not_under = "yash"},
      {.label = "payload over 76 Base64 characters, empty argument, spaces",
       .args = {"edit", long_name, "", "my file.txt", "-n"},
       .env = {remote},
       .out = HANDED,
       .payload = "{\"v\":1,\"cmd\":\"edit\",\"args\":[\"" + long_name + "\",\"\",\"my file.txt\",\"-n\"]," + cwd_json},
      {.label = "warning without IVRA_REMOTE or TERM_PROGRAM",
       .args = view_args,
       .out = HANDED,
       .err = WARNING,
       .payload = view_a},
      {.label = "warning with an empty IVRA_REMOTE and another TERM_PROGRAM",
       .args = view_args,
       .env = {"IVRA_REMOTE=", "TERM_PROGRAM=xterm"},
       .out = HANDED,
       .err = WARNING,
       .payload = view_a},
      {.label = "no warning with TERM_PROGRAM=ivra",
       .args = view_args,
       .env = {"TERM_PROGRAM=ivra"},
       .out = HANDED,
       .payload = view_a},
      {.label = "captured output",
       .args = view_args,
       .env = {remote},
       .out = "Handed to Ivra on your computer.|",
       .payload = view_a,
       .capture = true},
      {.label = "inside tmux",
       .args = view_args,
       .env = {remote, "TMUX=/tmp/tmux-0/default,1,0"},
       .out = HANDED,
       .payload = view_a,
       .tmux = true},
      {.label = "empty TMUX is no tmux", .args = view_args, .env = {remote, "TMUX="}, .out = HANDED, .payload = view_a},
      {.label = "no controlling terminal",
       .args = view_args,
       .env = {remote},
       .out = osc(view_a) + HANDED,
       .with_tty = false},
      {.label = "openssl when there is no base64",
       .args = view_args,
       .env = {remote},
       .out = HANDED,
       .payload = view_a,
       .path_env = "PATH=" + *dir_ / "openssl-only"},
      {.label = "neither base64 nor openssl",
       .args = view_args,
       .env = {remote},
       .status = 1,
       .err = NO_BASE64,
       .path_env = "PATH=" + *dir_ / "no-encoder"},
      {.label = "an encoder that fails",
       .args = view_args,
       .env = {remote},
       .status = 1,
       .err = NOT_ENCODED,
       .path_env = "PATH=" + *dir_ / "failing-encoder"},
      {.label = "an encoder that writes nothing and succeeds",
       .args = view_args,
       .env = {remote},
       .status = 1,
       .err = NOT_ENCODED,
       .path_env = "PATH=" + *dir_ / "empty-encoder"},
      {.label = "no terminal, and standard output fails",
       .args = view_args,
       .env = {remote},
       .status = 1,
       .err = NOT_TAKEN,
       .with_tty = false,
       .output_full = true},
  };
  for (const Case& c : cases) {
    if (c.not_under == shell.label) continue;
    SCOPED_TRACE(shell.label + ": " + c.label);
    std::vector<std::string> argv = shell_argv;
    if (c.capture) {
      argv.insert(argv.end(), {"-c", "x=$(\"$@\") && printf '%s|' \"$x\"", "sh"});
      argv.insert(argv.end(), shell_argv.begin(), shell_argv.end());
    } else if (c.output_full) {
      argv.insert(argv.end(), {"-c", "exec \"$@\" >/dev/full", "sh"});
      argv.insert(argv.end(), shell_argv.begin(), shell_argv.end());
    }
    argv.push_back(shim_);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env{c.path_env.empty() ? path : c.path_env, "LANG=C.UTF-8"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    std::string cwd = c.subdir.empty() ? work_ : work_ + "/" + c.subdir;

    TtyRun r = run_with_terminal(argv, env, cwd, c.with_tty);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (!c.with_tty) continue;
    if (c.payload.empty()) {
      EXPECT_EQ(r.tty, "");
    } else if (c.tmux) {
      EXPECT_EQ(r.tty, tmux_osc(c.payload));
    } else {
      EXPECT_EQ(payload_of(r.tty), c.payload);
      EXPECT_EQ(r.tty, osc(c.payload));
    }
  }
}

// A host whose /tmp and /var/tmp are read-only or full, made so in a private mount namespace
// (root only): zsh, mksh, posh and bash before 5.1 keep a here-document in a temporary file, so
// a step that needs one fails there. A small request needs none and goes out whole; a long one
// goes out whole, or not at all with status 1 and a refusal that names the temporary file: never
// an introducer without the rest, never "Handed" for a request that did not go. A request of
// about 100 KB is encoded by a printf that is a program of its own (within the 128 KiB an
// argument may have) and fails only at the last step, the write of its 130 KB sequence; one of
// 240 KB fails already at the encoder. Each goes with a controlling terminal and without one,
// where the last step is the write to standard output, and the refusal must still name the
// temporary file, not both ways out.
TEST_P(ShimTest, ReadOnlyOrFullTemporaryFolder) {
#ifndef __linux__
  GTEST_SKIP() << "needs Linux mount namespaces for a read-only or full /tmp";
#else
  const Shell& shell = GetParam();
  std::optional<std::string> program = find_program(shell.program);
  if (!program) GTEST_SKIP() << shell.label << " is not installed";
  std::optional<std::string> unshare = find_program("unshare");
  if (!unshare || ::geteuid() != 0) GTEST_SKIP() << "needs root and unshare(1) for a private mount namespace";

  // The test's tree, under the temporary folder itself, is seen at /mnt/t once /tmp is covered.
  const std::string covering =
      "if [ \"$1\" = read-only ]; then o=ro; else o=rw; fi; d=$2; shift 2;"
      " mount -t tmpfs -o size=16k tmpfs /mnt && mkdir /mnt/t && mount --bind \"$d\" /mnt/t &&"
      " mount -t tmpfs -o $o,size=16k tmpfs /tmp && mount -t tmpfs -o $o,size=16k tmpfs /var/tmp || exit 125;"
      " if [ $o = rw ]; then cat /dev/zero >/tmp/fill 2>/dev/null; cat /dev/zero >/var/tmp/fill 2>/dev/null; fi;"
      " cd /mnt/t/work && exec \"$@\"";
  const std::string tree = std::filesystem::canonical(dir_->path()).string();
  const std::string part(60000, 'b');  // an argument well within the 128 KiB one may have
  struct Row {
    const char* label;
    std::vector<std::string> args;  // after "view"
    bool may_refuse;
  };
  const Row rows[] = {
      {"a small request", {"a.txt"}, false},
      {"a request of 100 KB, refused at the last step", {part, std::string(40000, 'c')}, true},
      {"a request of 240 KB, refused at the encoder", {part, part, part, part}, true},
  };
  for (const std::string mode : {"read-only", "full"}) {
    for (const bool with_tty : {true, false}) {
      for (const Row& row : rows) {
        SCOPED_TRACE(shell.label + ", /tmp " + mode + (with_tty ? ", a terminal, " : ", no terminal, ") + row.label);
        std::vector<std::string> argv{*unshare, "-m", "/bin/sh", "-c", covering, "sh", mode, tree, *program};
        argv.insert(argv.end(), shell.options.begin(), shell.options.end());
        argv.insert(argv.end(), {"/mnt/t/home/.local/share/ivra/bin/ivra", "view"});
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        TtyRun r = run_with_terminal(
            argv, {std::string("PATH=") + std::getenv("PATH"), "LANG=C.UTF-8", "IVRA_REMOTE=1"}, work_, with_tty);
        if (r.status == 125) GTEST_SKIP() << "cannot mount in a private mount namespace: " << r.err;
        std::string args;
        for (const std::string& arg : row.args) args += (args.empty() ? "\"" : ",\"") + arg + "\"";
        const std::string payload = "{\"v\":1,\"cmd\":\"view\",\"args\":[" + args + "],\"cwd\":\"/mnt/t/work\"}";
        if (r.status == 0) {
          // Without a terminal the request goes to standard output, before the word that it went.
          EXPECT_EQ(r.out, with_tty ? HANDED : osc(payload) + HANDED);
          EXPECT_EQ(r.err, "");
          EXPECT_EQ(r.tty, with_tty ? osc(payload) : "");
        } else {
          // Only a long request may be refused, and only by a shell that needs the temporary file,
          // after the shell's own word on it, if any.
          EXPECT_TRUE(row.may_refuse) << r.err;
          EXPECT_EQ(r.status, 1);
          EXPECT_EQ(r.out, "");
          EXPECT_EQ(r.tty, "");
          EXPECT_TRUE(
              r.err.size() >= NO_TEMPORARY_FILE.size() &&
              r.err.compare(r.err.size() - NO_TEMPORARY_FILE.size(), NO_TEMPORARY_FILE.size(), NO_TEMPORARY_FILE) == 0)
              << r.err;
        }
      }
    }
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(Shells, ShimTest, ::testing::ValuesIn(shells()),
                         [](const ::testing::TestParamInfo<Shell>& info) { return info.param.label; });

// The shim inside tmux, with one private tmux server for the suite: a pane that inherits the global
// allow-passthrough off and a pane whose own value is on. The shim's terminal stays the test's
// pseudo-terminal, so what it writes is seen as written; the server is only asked for the option.
class ShimTmuxTest : public ShimTest {
 protected:
  static void SetUpTestSuite() {
    ShimTest::SetUpTestSuite();
    tmux_program_ = find_program("tmux").value_or("");
    if (tmux_program_.empty()) return;
    // A space and a glob character in the socket's path: the shim must hand it over whole.
    std::filesystem::create_directories(*dir_ / "a b*");
    socket_ = *dir_ / "a b*/sock";
    // The panes sleep rather than wait forever, so that a crashed run leaves no server for long.
    RunResult started = tmux({"new-session", "-d", "-P", "-F", "#{pid} #{pane_id}", "sleep 600"});
    ASSERT_EQ(started.status, 0) << started.err;
    std::size_t space = started.out.find(' ');
    server_pid_ = started.out.substr(0, space);
    pane_off_ = started.out.substr(space + 1, started.out.find('\n') - space - 1);
    RunResult window = tmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "sleep 600"});
    ASSERT_EQ(window.status, 0) << window.err;
    pane_on_ = window.out.substr(0, window.out.find('\n'));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"set-option", "-g", "allow-passthrough", "off"},
          std::vector<std::string>{"set-option", "-p", "-t", pane_on_, "allow-passthrough", "on"}}) {
      RunResult set = tmux(args);
      ASSERT_EQ(set.status, 0) << set.err;
    }
    // Stand-ins for tmux: one that answers as told, and a tool set with no tmux at all.
    std::filesystem::create_directories(*dir_ / "fake-tmux");
    // Asked for input-buffer-size, it answers SIZE; asked anything else, ANSWER with STATUS.
    write_file(*dir_ / "fake-tmux/tmux",
               "#!/bin/sh\n"
               "case \"$*\" in *input-buffer-size*) printf '%s\\n' \"${SIZE-}\"; exit 0 ;; esac\n"
               "printf '%s\\n' \"$ANSWER\"\nexit \"$STATUS\"\n");
    std::filesystem::permissions(*dir_ / "fake-tmux/tmux", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(*dir_ / "no-tmux");
    for (std::string name : {"printf", "[", "tr", "base64"}) {
      std::optional<std::string> tool = find_program(name);
      if (tool) std::filesystem::create_symlink(*tool, *dir_ / "no-tmux/" + name);
    }
  }
  static void TearDownTestSuite() {
    if (!socket_.empty()) tmux({"kill-server"});
    socket_.clear();
    ShimTest::TearDownTestSuite();
  }

  // tmux on the private socket, away from any tmux the tests themselves run in.
  static RunResult tmux(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-S", socket_, "-f", "/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    return run(all, RunOptions{.env = {{"TMUX", std::nullopt}, {"TMUX_PANE", std::nullopt}}, .program = tmux_program_});
  }

  static std::string tmux_program_, socket_, server_pid_, pane_off_, pane_on_;
};

std::string ShimTmuxTest::tmux_program_, ShimTmuxTest::socket_, ShimTmuxTest::server_pid_, ShimTmuxTest::pane_off_,
    ShimTmuxTest::pane_on_;

TEST_P(ShimTmuxTest, SendsOnlyWhatTmuxPassesOn) {
  const Shell& shell = GetParam();
  std::optional<std::string> program = find_program(shell.program);
  if (!program) GTEST_SKIP() << shell.label << " is not installed";
  if (tmux_program_.empty()) GTEST_SKIP() << "tmux is not installed";
  ASSERT_FALSE(pane_on_.empty());

  const std::string path = std::string("PATH=") + std::getenv("PATH");
  const std::string fake = "PATH=" + *dir_ / "fake-tmux:" + std::getenv("PATH");
  const std::string remote = "IVRA_REMOTE=1";
  const std::string in_server = "TMUX=" + socket_ + "," + server_pid_ + ",0";
  const std::string no_server = "TMUX=" + *dir_ / "none" + ",1,0";
  const std::string payload = "{\"v\":1,\"cmd\":\"view\",\"args\":[\"a.txt\"],\"cwd\":\"" + work_ + "\"}";

  // The refusal of a request too long for a tmux whose longest sequence is `longest` bytes.
  const std::size_t wrapped = base64url(payload).size() + 23;
  auto too_long = [&](std::size_t longest) {
    return "ivra: the request is a " + std::to_string(wrapped) + "-byte tmux passthrough sequence, longer than the " +
           std::to_string(longest) + " bytes tmux passes on, so nothing was sent.\n";
  };

  struct Case {
    std::string label;
    std::vector<std::string> env;  // beside PATH and LANG
    bool sent = true;              // else refused with `err`
    std::string path_env;          // replaces PATH when set
    std::string err = TMUX_OFF;
  };
  std::vector<Case> cases = {
      {.label = "pane with passthrough on, global off", .env = {remote, in_server, "TMUX_PANE=" + pane_on_}},
      {.label = "pane that inherits passthrough off",
       .env = {remote, in_server, "TMUX_PANE=" + pane_off_},
       .sent = false},
      {.label = "refused without the session warning", .env = {in_server, "TMUX_PANE=" + pane_off_}, .sent = false},
      {.label = "no tmux server on the socket", .env = {remote, no_server, "TMUX_PANE=" + pane_off_}},
      {.label = "no tmux on PATH",
       .env = {remote, in_server, "TMUX_PANE=" + pane_off_},
       .path_env = "PATH=" + *dir_ / "no-tmux"},
      {.label = "a tmux that fails, whatever it prints",
       .env = {remote, in_server, "TMUX_PANE=%7", "ANSWER=off", "STATUS=1"},
       .path_env = fake},
      {.label = "a tmux that answers off",
       .env = {remote, in_server, "TMUX_PANE=%7", "ANSWER=off", "STATUS=0"},
       .sent = false,
       .path_env = fake},
      {.label = "a tmux that answers all",
       .env = {remote, in_server, "TMUX_PANE=%7", "ANSWER=all", "STATUS=0"},
       .path_env = fake},
      {.label = "a tmux without the option answers nothing",
       .env = {remote, in_server, "TMUX_PANE=%7", "ANSWER=", "STATUS=0"},
       .path_env = fake},
      // Without a pane id tmux would answer for whichever pane it calls current.
      {.label = "TMUX_PANE unset: not asked", .env = {remote, in_server, "ANSWER=off", "STATUS=0"}, .path_env = fake},
      {.label = "TMUX_PANE empty: not asked",
       .env = {remote, in_server, "TMUX_PANE=", "ANSWER=off", "STATUS=0"},
       .path_env = fake},
      {.label = "TMUX_PANE without digits: not asked",
       .env = {remote, in_server, "TMUX_PANE=%", "ANSWER=off", "STATUS=0"},
       .path_env = fake},
      {.label = "TMUX_PANE with more than digits: not asked",
       .env = {remote, in_server, "TMUX_PANE=%7x", "ANSWER=off", "STATUS=0"},
       .path_env = fake},
      {.label = "TMUX_PANE naming a window: not asked",
       .env = {remote, in_server, "TMUX_PANE=main:0", "ANSWER=off", "STATUS=0"},
       .path_env = fake},
      // A tmux with input-buffer-size: its buffer doubles from 32 bytes, so the limit counts as
      // its largest power of two; the buffer keeps a byte spare and leaves five bytes out.
      {.label = "input-buffer-size 127: at most 68 bytes",
       .env = {remote, in_server, "TMUX_PANE=%7", "ANSWER=on", "STATUS=0", "SIZE=127"},
       .sent = false,
       .path_env = fake,
       .err = too_long(68)},
      {.label = "input-buffer-size 20: the buffer's first 32 bytes, at most 36",
       .env = {remote, in_server, "TMUX_PANE=%7", "ANSWER=on", "STATUS=0", "SIZE=20"},
       .sent = false,
       .path_env = fake,
       .err = too_long(36)},
      {.label = "input-buffer-size 4096: at most 4100",
       .env = {remote, in_server, "TMUX_PANE=%7", "ANSWER=on", "STATUS=0", "SIZE=4096"},
       .path_env = fake},
      {.label = "input-buffer-size that is no number: 1 MiB",
       .env = {remote, in_server, "TMUX_PANE=%7", "ANSWER=on", "STATUS=0", "SIZE=12k"},
       .path_env = fake},
      {.label = "passthrough off is told before the size",
       .env = {remote, in_server, "TMUX_PANE=%7", "ANSWER=off", "STATUS=0", "SIZE=20"},
       .sent = false,
       .path_env = fake},
  };
  // Limits of 2^30 and more, up to the largest tmux takes, pass the request on: mksh counts in
  // 32 bits, where doubling the buffer or reading the limit would wrap.
  for (const char* size : {"1073741824", "1500000000", "2147483647", "2147483648", "4294967295"}) {
    cases.push_back({.label = std::string("input-buffer-size ") + size,
                     .env = {remote, in_server, "TMUX_PANE=%7", "ANSWER=on", "STATUS=0", std::string("SIZE=") + size},
                     .path_env = fake});
  }
  std::vector<std::string> argv{*program};
  argv.insert(argv.end(), shell.options.begin(), shell.options.end());
  argv.insert(argv.end(), {shim_, "view", "a.txt"});
  for (const Case& c : cases) {
    SCOPED_TRACE(shell.label + ": " + c.label);
    std::vector<std::string> env{c.path_env.empty() ? path : c.path_env, "LANG=C.UTF-8"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    TtyRun r = run_with_terminal(argv, env, work_, true);
    if (c.sent) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, HANDED);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.tty, tmux_osc(payload));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.tty, "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, ShimTmuxTest, ::testing::ValuesIn(shells()),
                         [](const ::testing::TestParamInfo<Shell>& info) { return info.param.label; });

// A private tmux server with a client attached on a pseudo-terminal that the test reads: what
// the client's terminal receives is what tmux passes on. Commands run in the one pane of the
// session "limit", which allows passthrough; each ends by passing on a marker of its own.
class TmuxWithClient {
 public:
  TmuxWithClient(const std::string& program, const std::string& dir) : program_(program), socket_(dir + "/sock") {
    RunResult started =
        tmux({"new-session", "-d", "-s", "limit", "-x", "80", "-y", "24", "-P", "-F", "#{pane_id}", "sleep 600"});
    if (started.status != 0) return;
    pane_ = started.out.substr(0, started.out.find('\n'));
    if (tmux({"set-option", "-p", "-t", pane_, "allow-passthrough", "on"}).status != 0) return;
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string slave_name = ::ptsname(master_);
    std::vector<std::string> argv_strings{program_, "-S", socket_, "attach-session", "-t", "limit"};
    std::vector<char*> argv;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    client_ = ::fork();
    if (client_ == 0) {
      ::setsid();
      int slave = ::open(slave_name.c_str(), O_RDWR);  // the session's controlling terminal
      struct winsize size = {24, 80, 0, 0};
      ::ioctl(slave, TIOCSWINSZ, &size);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::setenv("TERM", "xterm", 1);
      ::unsetenv("TMUX");
      ::unsetenv("TMUX_PANE");
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Attached once the server lists the client (a guard against a hang, not a timing check).
    for (int tries = 0; tries < 200 && !attached_; ++tries) {
      read_for(std::chrono::milliseconds(50));
      attached_ = !tmux({"list-clients", "-t", "limit"}).out.empty();
    }
  }
  ~TmuxWithClient() {
    tmux({"kill-server"});
    if (client_ > 0) {
      ::kill(client_, SIGKILL);
      ::waitpid(client_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  bool attached() const { return attached_; }
  const std::string& socket() const { return socket_; }

  // Runs the shell command `command` in the pane and returns what the client's terminal got
  // until the command's marker, or nullopt when the marker never came.
  std::optional<std::string> run(const std::string& command) {
    const std::string marker = "\x1b]8801;done;" + std::to_string(++runs_) + "\a";
    seen_.clear();
    const std::string script = command + "; printf '\\033Ptmux;\\033\\033]8801;done;%s\\007\\033\\\\' " +
                               std::to_string(runs_) + "; exec sleep 600";
    if (tmux({"respawn-pane", "-k", "-t", pane_, script}).status != 0) return std::nullopt;
    for (int tries = 0; tries < 1200; ++tries) {
      if (seen_.find(marker) != std::string::npos) return seen_.substr(0, seen_.find(marker));
      read_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  RunResult tmux(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"-S", socket_, "-f", "/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    return ivra::testing::run(
        all, RunOptions{.env = {{"TMUX", std::nullopt}, {"TMUX_PANE", std::nullopt}}, .program = program_});
  }

 private:
  void read_for(std::chrono::milliseconds wait) {
    if (master_ < 0) return;
    struct pollfd p = {master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    bool open = true;
    read_some(master_, seen_, open);
  }

  std::string program_, socket_, pane_;
  int master_ = -1;
  pid_t client_ = -1;
  bool attached_ = false;
  int runs_ = 0;
  std::string seen_;
};

// A request over tmux's limit must not be handed to a tmux that drops it without a word. The
// limit is found with the real tmux: a bare sequence of the length the shim takes as the longest
// is passed on and one a byte longer is not. Then, under each shell, the largest request that fits
// arrives whole, and one a byte larger is refused with nothing sent.
TEST(ShimInTmux, RefusesWhatTmuxWouldDrop) {
  const std::optional<std::string> tmux_program = find_program("tmux");
  if (!tmux_program) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  TmuxWithClient tmux(*tmux_program, dir.path());
  ASSERT_TRUE(tmux.attached());

  // The longest sequence: tmux 3.3 keeps a fixed 1 MiB limit; a later tmux says its own.
  std::size_t longest = 1048580;
  const std::string size = tmux.tmux({"show-options", "-sqv", "input-buffer-size"}).out;
  if (!size.empty() && size != "\n") {
    std::size_t buffer = 32;
    while (buffer * 2 <= std::stoull(size)) buffer *= 2;
    longest = buffer + 4;
  }
  // Bare sequences of `length` bytes, written by printf and tr.
  auto bare = [&](std::size_t length) {
    const std::size_t content = length - 23;
    const std::string sent = "\x1b]8801;ivra;" + std::string(content, 'A') + "\a";
    std::optional<std::string> seen =
        tmux.run("printf '\\033Ptmux;\\033\\033]8801;ivra;'; head -c " + std::to_string(content) +
                 " /dev/zero | tr '\\0' A; printf '\\007\\033\\\\'");
    EXPECT_TRUE(seen.has_value());
    return seen && seen->find(sent) != std::string::npos;
  };
  EXPECT_TRUE(bare(longest)) << longest << " bytes should pass";
  EXPECT_FALSE(bare(longest + 1)) << longest + 1 << " bytes should not";

  write_file(dir / "helper", "stand-in");
  RunResult installed = run({"install", "--from", dir / "helper"}, RunOptions{.env = {{"HOME", dir / "home"}}});
  ASSERT_EQ(installed.status, 0) << installed.err;
  const std::string shim = dir / "home/.local/share/ivra/bin/ivra";
  const std::string work = std::filesystem::canonical(dir.path()).string();

  // A request of `bytes` bytes: eight long arguments, each well within one argument's limit.
  auto request_of = [&](std::size_t bytes, std::vector<std::string>& args) {
    const std::string head = "{\"v\":1,\"cmd\":\"view\",\"args\":[";
    const std::string tail = "],\"cwd\":\"" + work + "\"}";
    std::size_t left = bytes - head.size() - tail.size() - 7 - 8 * 2;  // commas and quotes
    args.assign(8, "");
    for (int i = 0; i < 8; ++i) {
      const std::size_t length = i < 7 ? left / 8 : left - 7 * (left / 8);
      args[i] = std::string(length, 'a' + i);
    }
    std::string payload = head;
    for (int i = 0; i < 8; ++i) payload += (i > 0 ? ",\"" : "\"") + args[i] + "\"";
    return payload + tail;
  };
  // The largest request whose sequence fits, and the next size, whose sequence is four bytes
  // longer: Base64 without padding has no length of the form 4k + 1.
  std::size_t fits = (longest - 23) / 4 * 3;
  if ((longest - 23) % 4 == 3) fits += 2;
  if ((longest - 23) % 4 == 2) fits += 1;

  for (const Shell& shell : shells()) {
    std::optional<std::string> program = find_program(shell.program);
    if (!program) continue;
    for (std::size_t bytes : {fits, fits + 1}) {
      SCOPED_TRACE(shell.label + ", a request of " + std::to_string(bytes) + " bytes");
      std::vector<std::string> args;
      const std::string payload = request_of(bytes, args);
      ASSERT_EQ(payload.size(), bytes);
      std::string arg_text;
      for (const std::string& a : args) arg_text += a + "\n";
      write_file(dir / "args", arg_text);
      std::string command = "cd " + work + " && set -f && IVRA_REMOTE=1 " + *program;
      for (const std::string& option : shell.options) command += " " + option;
      command += " " + shim + " view $(cat " + dir / "args" + ") >" + dir / "out" + " 2>" + dir / "err" +
                 "; echo $? >" + dir / "status";
      std::optional<std::string> seen = tmux.run(command);
      ASSERT_TRUE(seen.has_value());
      const std::string wrapped = "\x1b]8801;ivra;" + base64url(payload) + "\a";
      const bool sent = base64url(payload).size() + 23 <= longest;
      EXPECT_EQ(sent, bytes == fits);
      if (sent) {
        EXPECT_EQ(read_file_text(dir / "status"), "0\n");
        EXPECT_EQ(read_file_text(dir / "out"), HANDED);
        EXPECT_EQ(read_file_text(dir / "err"), "");
        EXPECT_NE(seen->find(wrapped), std::string::npos) << "the request did not arrive";
      } else {
        EXPECT_EQ(read_file_text(dir / "status"), "1\n");
        EXPECT_EQ(read_file_text(dir / "out"), "");
        EXPECT_EQ(read_file_text(dir / "err"),
                  "ivra: the request is a " + std::to_string(base64url(payload).size() + 23) +
                      "-byte tmux passthrough sequence, longer than the " + std::to_string(longest) +
                      " bytes tmux passes on, so nothing was sent.\n");
        EXPECT_EQ(seen->find("\x1b]8801;ivra;"), std::string::npos) << "something was sent";
      }
    }
  }
}

}  // namespace
}  // namespace ivra::testing

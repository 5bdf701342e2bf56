// What the tests share: running the built executable (one-shot runs and interactive serve
// sessions, both on the client in client/helper_process.h, with their lines kept in the
// transcript), temporary trees, and the protocol lines and error texts the helper writes, written
// here without the helper's own code.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper_process.h"
#include "host_facts.h"
#include "transcript.h"

namespace ivra::testing {

// Path of the ivra-helper under test: $IVRA_TEST_HELPER when set, else the one built beside the tests.
const char* helper_path();

// Whether the helper under test carries sanitizers (the default one of a sanitizer build), which
// rules out tests that cap its address space.
bool helper_has_sanitizers();

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = client::EnvChanges;

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string input;
  EnvChanges env;
  std::optional<std::string> cwd;
  std::optional<std::string> program;     // defaults to helper_path()
  std::optional<rlim_t> file_size_limit;  // RLIMIT_FSIZE in bytes, as `ulimit -f` sets it
};

// Runs the program with `args` (argv[1..]), feeds it `input`, collects both output streams. A
// `serve` run of the helper is kept in the transcript (transcript.h).
RunResult run(const std::vector<std::string>& args, const RunOptions& options = {});

struct ServeOptions {
  EnvChanges env;
  // Standard output goes to this file (created or emptied) instead of a pipe; read_line then
  // sees nothing.
  std::optional<std::string> output_path;
  // Standard error goes to this file (created or emptied) instead of a pipe, so that a long
  // session's diagnostics can never fill a pipe nobody reads; err() then stays empty.
  std::optional<std::string> error_path;
  std::optional<std::string> program;  // defaults to helper_path()
};

// An interactive `ivra-helper serve` over pipes, kept in the transcript (transcript.h).
class ServeProcess {
 public:
  explicit ServeProcess(const EnvChanges& env = {});
  explicit ServeProcess(const ServeOptions& options);
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // Writes raw bytes to the helper's standard input; false when it stopped reading before all
  // of them went. A writer thread may send while another thread reads lines.
  bool send(std::string_view bytes);
  void close_input();
  // The next line of standard output without its line feed, if it comes within `timeout` (output
  // already waiting counts even for a zero timeout; nullopt waits as long as it takes); nullopt
  // on timeout or end.
  std::optional<std::string> read_line(std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(10));
  // Bytes read after the last line: at the end of the output, a last line without its line feed.
  std::string_view unread() const { return process_.unread(); }
  // Closes standard input, waits for the exit; returns the status and fills `err`.
  int finish();
  void close_output_reader();
  const std::string& err() const { return process_.errors(); }
  pid_t pid() const { return process_.pid(); }

 private:
  client::HelperProcess process_;
  Transcript transcript_;
};

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& content);
std::string read_file_text(const std::string& path);

// Lines of the protocol as the tests write and expect them.
// `text` as a JSON string literal, in the helper's own form.
std::string js(const std::string& text);
// A request line, line feed included; no "params" when `params` is empty.
std::string request(int id, const std::string& method, const std::string& params = "");
// The response line of a result, or of an error object, without its line feed.
std::string result_line(int id, const std::string& result);
std::string error_line(int id, const std::string& error);

// The text the helper gives an OS error: the C library's description and " (os error N)"; the
// text of a NUL byte in a path for none.
std::string os_error_text(std::optional<int> errnum);
// The error object of the failed call `op` on `path` (display text): code -32000, data
// {"errno","op","path"} and the message "{op} {path}: {os text}".
std::string io_failure_object(const std::string& op, const std::string& path, std::optional<int> errnum);
// The response line of that failure to the request `id`, without its line feed.
std::string io_failure_line(int id, const std::string& op, const std::string& path, std::optional<int> errnum);

// The status of `path` itself (lstat); a test failure when it cannot be read.
struct stat lstat_of(const std::string& path);
// The JSON of an entry as fs.list (with a name) and fs.stat (without one) write it.
std::string entry_object(const std::string& kind, std::uint32_t mode, std::int64_t mtime,
                         const std::optional<std::string>& name, std::uint64_t size,
                         const std::optional<std::string>& target = std::nullopt);

}  // namespace ivra::testing

// Makes a fixture with `call`, a POSIX call that returns 0 on success. When this system refuses
// such a fixture by design (host::refused_fixture: a name that is not UTF-8 on APFS, say), the
// test skips with the reason; any other failure fails it.
#define IVRA_MAKE_FIXTURE(call)                                                                           \
  do {                                                                                                    \
    if ((call) != 0) {                                                                                    \
      const int fixture_errno = errno;                                                                    \
      if (auto refused = ::ivra::testing::host::refused_fixture(fixture_errno)) GTEST_SKIP() << *refused; \
      FAIL() << #call << ": " << ::ivra::testing::os_error_text(fixture_errno);                           \
    }                                                                                                     \
  } while (false)

namespace ivra::testing {

// Fills `home`, an existing folder, with what the method table's typical params name:
// notes.txt, src/ with main.c and latest (a symbolic link to main.c), and a dot-file.
void make_typical_home(const std::string& home);

}  // namespace ivra::testing

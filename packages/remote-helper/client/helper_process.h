// The client side of the helper that the tests and the benchmarks share: a program (as a rule
// `ivra-helper serve`) started with posix_spawn and pipes, bytes written to its standard input,
// lines read from its standard output, its exit awaited and its standard error collected. It
// moves bytes and lines and parses nothing, so that a benchmark built on it measures the helper:
// reads are large, a line is found with memchr and handed out as a view into the read buffer.
// Links nothing of the helper's own code, and no gtest.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ivra::client {

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Where the child's standard error goes.
enum class Errors {
  Collect,  // a pipe that finish() empties into errors()
  Inherit,  // this process's own
  ToFile,   // StartOptions::error_path, created or emptied
};

struct StartOptions {
  std::string program;
  std::vector<std::string> args;  // argv[1..]; argv[0] is `program`
  EnvChanges env;
  std::optional<std::string> cwd;
  // Standard output goes to this file (created or emptied) instead of a pipe; read_line then
  // sees nothing.
  std::optional<std::string> output_path;
  Errors errors = Errors::Collect;
  std::string error_path;  // for Errors::ToFile
  // The read buffer's first size; it grows to hold the longest line.
  std::size_t read_buffer = 1 << 16;
};

// What communicate() saw.
struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;      // empty unless Errors::Collect
  std::size_t fed = 0;  // bytes of the input the child took
};

// One started child. The writing side (send, close_input) and the reading side (read_line,
// unread, close_output) keep apart state, so a writer thread and a reader thread may use one
// child at once, as a benchmark that pipelines many requests must. The child is killed and
// reaped on destruction if finish() has not reaped it.
class HelperProcess {
 public:
  // Starts the child. SIGPIPE is ignored in this process from then on, so that a child that
  // stops reading makes send() come back short instead of ending the caller; the child starts
  // with SIGPIPE and SIGXFSZ at their defaults, as a shell would leave them.
  explicit HelperProcess(const StartOptions& options);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Why the child could not be started (a pipe, the output file, posix_spawn); empty once it was.
  const std::string& start_error() const { return start_error_; }

  // Writes all of `bytes` unless the child stops reading; the number written.
  std::size_t send(std::string_view bytes);
  void close_input();

  // The next line of standard output without its line feed, valid until the next read_line or
  // communicate; nullopt at the end of the output, or when no line comes within `timeout`
  // (output already waiting counts even for a zero timeout). Without a timeout it waits as long
  // as it takes, with nothing but read calls.
  std::optional<std::string_view> read_line(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
  // Whether read_line came to the end of the output.
  bool output_ended() const { return ended_; }
  // Bytes read after the last line handed out: at the end, a last line without its line feed.
  std::string_view unread() const { return {buffer_.data() + start_, end_ - start_}; }
  void close_output();

  // Feeds `input` while reading standard output and error to their ends, then waits: for a
  // one-shot run, where the child may write before it has read everything.
  Outcome communicate(std::string_view input);

  // Closes standard input, waits for the exit (filling `usage` when given), then takes what
  // waits in the standard error pipe; the exit status, or 128 + signal.
  int finish(struct rusage* usage = nullptr);
  const std::string& errors() const { return errors_; }

  pid_t pid() const { return pid_; }
  int input_fd() const { return in_; }
  int output_fd() const { return out_; }

 private:
  std::string start(const StartOptions& options);
  void drain_errors();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string start_error_, errors_;
  std::vector<char> buffer_;
  std::size_t start_ = 0, scan_ = 0, end_ = 0;  // unread bytes are [start_, end_); no line feed before scan_
  bool ended_ = false;
};

}  // namespace ivra::client

/*
 * Starts a child program, connects its standard streams to pipes or files, and moves bytes to and
 * from it until it is reaped. The constructor runs start(), which stores the parent's pipe ends
 * and pid_ or yields the text for start_error_. A caller then either works with send() and
 * read_line() and ends with finish(), or hands the exchange to communicate(), which calls finish()
 * itself. A descriptor of -1 marks a closed or absent stream, and a pid_ of -1 a child that never
 * started or is already reaped.
 */
#include "helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

extern char** environ;

namespace ivra::client {
namespace {

using Clock = std::chrono::steady_clock;

// A pipe whose ends close on exec, so that no other child holds them open; false on failure.
bool make_pipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    // A failure here closes both ends, so a false return leaves the caller nothing to release.
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
  }
  return true;
#endif
}

// Resetting the variable to -1 makes a second call harmless: it cannot close a number the kernel
// has since given to another file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Drops each inherited entry whose name is in `changes`, then appends the ones with a value. With
// A=0, B=2, C=3 inherited and changes A to 1 and B to nullopt, the child gets C=3, A=1.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (changes.count(std::string(entry.substr(0, entry.find('=')))) == 0) env.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The result points into `strings`, which must stay alive and unchanged until the spawn returns.
// The closing null is how argv and envp mark their end.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string os_error(const std::string& what, int errnum) { return what + ": " + std::strerror(errnum); }

// An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 137.
int status_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// poll's milliseconds, rounded up so that a short wait still waits; zero only looks.
int wait_readable(int fd, std::chrono::nanoseconds timeout) {
  // Rounded down, 200 microseconds would become 0 and read_line would give up before its deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, INT_MAX)));
}

// The pieces posix_spawn takes, released however the start ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

// The floor of 4096 also covers a requested size of 0, from which doubling in read_line could
// never grow.
HelperProcess::HelperProcess(const StartOptions& options) : buffer_(std::max<std::size_t>(options.read_buffer, 4096)) {
  ::signal(SIGPIPE, SIG_IGN);
  start_error_ = start(options);
  if (!start_error_.empty()) {
    for (int* fd : {&in_, &out_, &err_}) close_fd(*fd);
  }
}

std::string HelperProcess::start(const StartOptions& options) {
  // The child's ends of its standard streams (-1: this process's own), closed here once it has them.
  struct ChildEnds {
    int fd[3] = {-1, -1, -1};
    // Runs on each return from start(). While this process kept a copy of the child's write ends,
    // reading the pipes would never come to an end, even after the child's exit.
    ~ChildEnds() {
      for (int& f : fd) close_fd(f);
    }
  } child;
  int fds[2];
  if (!make_pipe(fds)) return os_error("pipe", errno);
  child.fd[0] = fds[0];
  in_ = fds[1];
  if (options.output_path) {
    // Opened here and not in the child, so a relative path is resolved against this process's
    // directory, not options.cwd.
    child.fd[1] = ::open(options.output_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (child.fd[1] < 0) return os_error("cannot create " + *options.output_path, errno);
  } else {
    if (!make_pipe(fds)) return os_error("pipe", errno);
    out_ = fds[0];
    child.fd[1] = fds[1];
  }
  if (options.errors == Errors::Collect) {
    if (!make_pipe(fds)) return os_error("pipe", errno);
    err_ = fds[0];
    child.fd[2] = fds[1];
    // finish() takes only what is waiting, after the exit.
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  } else if (options.errors == Errors::ToFile) {
    child.fd[2] = ::open(options.error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (child.fd[2] < 0) return os_error("cannot create " + options.error_path, errno);
  }

  SpawnSetup setup;
  for (int i = 0; i < 3; ++i) {
    // The copy made by dup2 does not carry close-on-exec, so the child keeps it while the original
    // number closes at exec.
    if (child.fd[i] >= 0) posix_spawn_file_actions_adddup2(&setup.actions, child.fd[i], i);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  // An ignored signal stays ignored across exec, so without this the child would inherit the
  // constructor's SIG_IGN for SIGPIPE.
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_strings{options.program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = child_environment(options.env);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);
  // posix_spawn does not search PATH, and it returns the error number instead of setting errno.
  const int spawned =
      posix_spawn(&pid_, options.program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (spawned != 0) {
    // The pid is unspecified after a failed spawn; -1 keeps finish() and the destructor from
    // acting on it.
    pid_ = -1;
    return os_error("cannot start " + options.program, spawned);
  }
  return "";
}

HelperProcess::~HelperProcess() {
  // The test matters, because kill with a pid of -1 would signal every process this one is allowed
  // to.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int* fd : {&in_, &out_, &err_}) close_fd(*fd);
}

// Repeats until partial writes add up to the whole. It blocks while the pipe is full, and returns
// a short count once a write fails, or 0 if the input is already closed.
std::size_t HelperProcess::send(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size() && in_ >= 0) {
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void HelperProcess::close_input() { close_fd(in_); }

std::optional<std::string_view> HelperProcess::read_line(std::optional<std::chrono::nanoseconds> timeout) {
  const Clock::time_point deadline = timeout ? Clock::now() + *timeout : Clock::time_point();
  for (;;) {
    if (const void* lf = std::memchr(buffer_.data() + scan_, '\n', end_ - scan_)) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.data());
      const std::string_view line(buffer_.data() + start_, at - start_);
      // From "ab\ncd" the first call returns "ab" and sets both offsets to 3; the next search then
      // starts at "cd".
      start_ = scan_ = at + 1;
      return line;
    }
    // Nothing before end_ holds a line feed, so the next search looks at new bytes only, however
    // long the line grows.
    scan_ = end_;
    // Comes after the search, so lines already buffered are still handed out once the output has
    // ended or been closed.
    if (out_ < 0 || ended_) return std::nullopt;
    if (timeout) {
      // Polls even when the time is up, so output already waiting is still read.
      const auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
      // `left` is never negative, which poll would take as a wait without limit. After a signal
      // the loop computes it afresh from the deadline.
      const int ready = wait_readable(out_, left);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
    }
    // Guarantees room for the read below: a read of zero bytes returns 0 and would pass for the
    // end of the output.
    if (end_ == buffer_.size()) {
      if (start_ > 0) {  // the lines handed out make room
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        scan_ -= start_;
        start_ = 0;
      } else {  // one line fills the buffer
        buffer_.resize(buffer_.size() * 2);
      }
    }
    const ssize_t n = ::read(out_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    // An error counts as the end too. Bytes of an unfinished line stay available through unread().
    if (n <= 0) {
      ended_ = true;
      return std::nullopt;
    }
    end_ += static_cast<std::size_t>(n);
  }
}

void HelperProcess::close_output() { close_fd(out_); }

Outcome HelperProcess::communicate(std::string_view input) {
  Outcome outcome;
  // Bytes that read_line buffered but did not hand out come first; copying them frees buffer_ as
  // scratch space for both streams.
  outcome.out.assign(unread());
  start_ = scan_ = end_ = 0;
  if (input.empty()) close_input();
  bool out_open = out_ >= 0 && !ended_, err_open = err_ >= 0;
  if (err_open) ::fcntl(err_, F_SETFL, 0);  // read to its end here, not only what waits
  while (out_open || err_open) {
    // poll skips negative descriptors and leaves their revents at 0, so finished streams keep
    // their slots and the indexes stay fixed.
    struct pollfd fds[3] = {{out_open ? out_ : -1, POLLIN, 0}, {err_open ? err_ : -1, POLLIN, 0}, {in_, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hangup without data also sets revents; the read then returns 0 and marks the stream as
      // ended.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      (i == 0 ? outcome.out : outcome.err).append(buffer_.data(), static_cast<std::size_t>(n));
    }
    if (in_ >= 0 && fds[2].revents != 0) {
      const ssize_t n = ::write(in_, input.data() + outcome.fed, input.size() - outcome.fed);
      if (n > 0) outcome.fed += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EINTR) || outcome.fed == input.size()) close_input();
    }
  }
  ended_ = true;
  outcome.status = finish();
  return outcome;
}

// The descriptor is non-blocking after start(), so an empty pipe ends the loop even if a
// descendant of the child still holds the write end.
void HelperProcess::drain_errors() {
  if (err_ < 0) return;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(err_, chunk, sizeof chunk)) > 0) errors_.append(chunk, static_cast<std::size_t>(n));
}

int HelperProcess::finish(struct rusage* usage) {
  // Comes before the wait, since a child that reads its input to the end would otherwise never
  // exit.
  close_input();
  // A second call, or one after a failed start, ends here and leaves `usage` untouched.
  if (pid_ <= 0) return -1;
  int status = 0;
  struct rusage ignored {};
  while (::wait4(pid_, &status, 0, usage != nullptr ? usage : &ignored) < 0 && errno == EINTR) {
  }
  // Once reaped, the number may be reused by another process, which the destructor must not kill.
  pid_ = -1;
  drain_errors();
  return status_of(status);
}

}  // namespace ivra::client

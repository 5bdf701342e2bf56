#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "host_facts.h"
#include "json.h"
#include "os.h"

extern char** environ;

namespace ivra::testing {
namespace {

std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env,
            const std::optional<std::string>& cwd, int in, int out, int err,
            std::optional<rlim_t> file_size_limit = std::nullopt) {
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = child_environment(env);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);
  // A child that exits without reading all its input must not take the test process with it:
  // the write then fails with EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (cwd && ::chdir(cwd->c_str()) != 0) ::_exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    // As a shell would leave it, whatever a test did to its own: the helper must see to it.
    ::signal(SIGXFSZ, SIG_DFL);
    if (file_size_limit) {
      const struct rlimit cap = {*file_size_limit, *file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(126);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

const char* helper_path() {
  // IVRA_TEST_HELPER points the end-to-end tests at another build of the same program, such as
  // the executable that ships.
  const char* other = std::getenv("IVRA_TEST_HELPER");
  return other != nullptr && *other != '\0' ? other : IVRA_HELPER_PATH;
}

bool helper_has_sanitizers() { return IVRA_HELPER_SANITIZED && helper_path() == std::string_view(IVRA_HELPER_PATH); }

RunResult run(const std::vector<std::string>& args, const RunOptions& options) {
  int in[2], out[2], err[2];
  host::make_pipe(in);
  host::make_pipe(out);
  host::make_pipe(err);
  pid_t pid = spawn(options.program.value_or(helper_path()), args, options.env, options.cwd, in[0],
                    out[1], err[1], options.file_size_limit);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  RunResult result;
  std::size_t fed = 0;
  int in_fd = in[1];
  if (options.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (!out_open) fds[0].fd = -1;
    if (!err_open) fds[1].fd = -1;
    if (::poll(fds, 3, -1) < 0) continue;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      ssize_t n = ::write(in_fd, options.input.data() + fed, options.input.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      if (n < 0 || fed == options.input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out[0]);
  ::close(err[0]);
  result.status = wait_status(pid);
  if (args == std::vector<std::string>{"serve"} && !options.program) {
    Transcript transcript;
    transcript.sent(std::string_view(options.input).substr(0, fed));
    std::string_view out(result.out);
    for (std::size_t lf; (lf = out.find('\n')) != std::string_view::npos; out.remove_prefix(lf + 1)) {
      transcript.received(out.substr(0, lf));
    }
  }
  return result;
}

ServeProcess::ServeProcess(const EnvChanges& env) : ServeProcess(ServeOptions{.env = env}) {}

ServeProcess::ServeProcess(const ServeOptions& options) {
  int in[2], out[2], err[2];
  host::make_pipe(in);
  host::make_pipe(err);
  if (options.output_path) {
    out[0] = -1;
    out[1] = ::open(options.output_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out[1] < 0) throw std::runtime_error("cannot create " + *options.output_path);
  } else {
    host::make_pipe(out);
  }
  pid_ = spawn(options.program.value_or(helper_path()), {"serve"}, options.env, std::nullopt, in[0], out[1],
               err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_fd_ = err[0];
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

ServeProcess::~ServeProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait_status(pid_);
  }
  for (int fd : {in_, out_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void ServeProcess::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  transcript_.sent(std::string_view(bytes).substr(0, done));
}

std::optional<std::string> ServeProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto lf = out_buffer_.find('\n'); lf != std::string::npos) {
      std::string line = out_buffer_.substr(0, lf);
      out_buffer_.erase(0, lf + 1);
      transcript_.received(line);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    // Polls even when the time is up, so output already waiting is still read.
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    const int ready = host::wait_readable(out_, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    out_buffer_.append(buffer, static_cast<std::size_t>(n));
  }
}

void ServeProcess::close_output_reader() {
  ::close(out_);
  out_ = -1;
}

void ServeProcess::drain_err() {
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(err_fd_, buffer, sizeof buffer)) > 0) err_.append(buffer, static_cast<std::size_t>(n));
}

int ServeProcess::finish() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  int status = wait_status(pid_);
  pid_ = -1;
  drain_err();
  return status;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ivra-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Directories a test made unreadable must be opened up again before they can go.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string read_file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string js(const std::string& text) { return json::to_compact(json::Value(text)); }

std::string request(int id, const std::string& method, const std::string& params) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + '"';
  if (!params.empty()) line += R"(,"params":)" + params;
  return line + "}\n";
}

std::string result_line(int id, const std::string& result) {
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":)" + result + "}";
}

std::string error_line(int id, const std::string& error) {
  return R"({"error":)" + error + R"(,"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0"})";
}

std::string os_error_text(std::optional<int> errnum) {
  if (!errnum) return "file name contained an unexpected NUL byte";
  return std::string(std::strerror(*errnum)) + " (os error " + std::to_string(*errnum) + ")";
}

std::string io_failure_object(const std::string& op, const std::string& path, std::optional<int> errnum) {
  return R"({"code":-32000,"data":{"errno":)" + (errnum ? std::to_string(*errnum) : "null") + R"(,"op":")" + op +
         R"(","path":)" + js(path) + R"(},"message":)" + js(op + " " + path + ": " + os_error_text(errnum)) + "}";
}

std::string io_failure_line(int id, const std::string& op, const std::string& path, std::optional<int> errnum) {
  return error_line(id, io_failure_object(op, path, errnum));
}

struct stat lstat_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

std::string entry_object(const std::string& kind, std::uint32_t mode, std::int64_t mtime,
                         const std::optional<std::string>& name, std::uint64_t size,
                         const std::optional<std::string>& target) {
  std::string out = R"({"kind":")" + kind + R"(","mode":)" + std::to_string(mode) + R"(,"mtime":)" +
                    std::to_string(mtime);
  if (name) out += R"(,"name":)" + js(*name);
  out += R"(,"size":)" + std::to_string(size);
  if (target) out += R"(,"target":)" + js(*target);
  return out + "}";
}

}  // namespace ivra::testing

namespace ivra::testing {

void make_typical_home(const std::string& home) {
  write_file(home + "/notes.txt", "Buy milk.\nCall Ben.\n");
  if (::mkdir((home + "/src").c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdir src");
  write_file(home + "/src/main.c", "int main(void) { return 0; }\n");
  write_file(home + "/src/.clang-format", "BasedOnStyle: LLVM\n");
  if (::symlink("main.c", (home + "/src/latest").c_str()) != 0 && errno != EEXIST) {
    throw std::runtime_error("symlink src/latest");
  }
}

}  // namespace ivra::testing

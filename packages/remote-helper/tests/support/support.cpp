/*
 * Starts the helper for tests, either as one run given all its input at once or as a session
 * driven line by line, and builds the texts its answers are compared with. Both ways go through
 * client::HelperProcess and report to a Transcript, a one-shot run only when it is a plain serve
 * of the default program. The text builders stack up: a failure line wraps a failure object, whose
 * message ends in the OS error text.
 */
#include "support.h"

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
#include "json_writer.h"
#include "os.h"

namespace ivra::testing {
namespace {

// RLIMIT_FSIZE's soft limit of this process lowered for the life of the guard: a child started
// meanwhile inherits it (posix_spawn cannot set a limit in the child alone), as if `ulimit -f`
// had set it. The child is started before any file is written, and the limit comes back after.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) throw std::runtime_error("getrlimit");
    struct rlimit cap = saved_;
    // setrlimit refuses a soft limit above the hard one, so the request is cut to it: 4096 bytes
    // under a hard limit of 1024 becomes 1024.
    cap.rlim_cur = saved_.rlim_max == RLIM_INFINITY ? bytes : std::min(bytes, saved_.rlim_max);
    if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) throw std::runtime_error("setrlimit");
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit saved_ {};
};

client::StartOptions serve_start(const ServeOptions& options) {
  return {.program = options.program.value_or(helper_path()),
          .args = {"serve"},
          .env = options.env,
          .output_path = options.output_path,
          .errors = options.error_path ? client::Errors::ToFile : client::Errors::Collect,
          .error_path = options.error_path.value_or("")};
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
  const client::StartOptions start{
      .program = options.program.value_or(helper_path()), .args = args, .env = options.env, .cwd = options.cwd};
  std::optional<FileSizeLimit> limit;
  if (options.file_size_limit) limit.emplace(*options.file_size_limit);
  client::HelperProcess process(start);
  // Restored before communicate and the transcript, so this process writes its own files without
  // the cap.
  limit.reset();
  // As a shell reports a program it cannot run.
  if (!process.start_error().empty()) return {.status = 127, .err = process.start_error() + "\n"};
  client::Outcome outcome = process.communicate(options.input);
  // The Transcript is made inside this branch because its constructor may create a file; other
  // commands and programs leave none.
  if (args == std::vector<std::string>{"serve"} && !options.program) {
    Transcript transcript;
    transcript.sent(std::string_view(options.input).substr(0, outcome.fed));
    std::string_view out(outcome.out);
    // Cuts the output at line feeds: of a, b and c with a line feed after a and b only, two lines
    // are recorded and c stays just in the returned out.
    for (std::size_t lf; (lf = out.find('\n')) != std::string_view::npos; out.remove_prefix(lf + 1)) {
      transcript.received(out.substr(0, lf));
    }
  }
  return {.status = outcome.status, .out = std::move(outcome.out), .err = std::move(outcome.err)};
}

ServeProcess::ServeProcess(const EnvChanges& env) : ServeProcess(ServeOptions{.env = env}) {}

ServeProcess::ServeProcess(const ServeOptions& options) : process_(serve_start(options)) {
  // Unlike run, which turns a start failure into status 127, a session throws, so no ServeProcess
  // exists without a started child.
  if (!process_.start_error().empty()) throw std::runtime_error(process_.start_error());
}

ServeProcess::~ServeProcess() = default;

bool ServeProcess::send(std::string_view bytes) {
  const std::size_t done = process_.send(bytes);
  // Recorded after the write, when the accepted count is known; a line cut short stays pending in
  // the transcript until its rest is sent.
  transcript_.sent(bytes.substr(0, done));
  return done == bytes.size();
}

void ServeProcess::close_input() { process_.close_input(); }

std::optional<std::string> ServeProcess::read_line(std::optional<std::chrono::milliseconds> timeout) {
  std::optional<std::string_view> line = process_.read_line(timeout);
  if (!line) return std::nullopt;
  transcript_.received(*line);
  return std::string(*line);
}

void ServeProcess::close_output_reader() { process_.close_output(); }

int ServeProcess::finish() { return process_.finish(); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ivra-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the buffer must be writable and holds the real name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Directories a test made unreadable must be opened up again before they can go.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, so without the second check a link to a folder outside the tree
    // would have that folder's mode changed. The bits are added before increment descends into the
    // directory.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ignored);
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
  // method goes in unescaped and params must already be JSON text, such as {} for an empty object.
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + '"';
  if (!params.empty()) line += R"(,"params":)" + params;
  return line + "}\n";
}

std::string result_line(int id, const std::string& result) {
  // Keys stand in alphabetical order, here and in the error and entry builders, because tests
  // compare whole strings.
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
  // op is inserted raw in data, so it has to be a plain name, while path is escaped by js. Without
  // an errnum, errno is written as null.
  return R"({"code":-32000,"data":{"errno":)" + (errnum ? std::to_string(*errnum) : "null") + R"(,"op":")" + op +
         R"(","path":)" + js(path) + R"(},"message":)" + js(op + " " + path + ": " + os_error_text(errnum)) + "}";
}

std::string io_failure_line(int id, const std::string& op, const std::string& path, std::optional<int> errnum) {
  return error_line(id, io_failure_object(op, path, errnum));
}

struct stat lstat_of(const std::string& path) {
  struct stat status {};
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; status
  // starts zeroed, so the return is defined even after a failure.
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

std::string entry_object(const std::string& kind, std::uint32_t mode, std::int64_t mtime,
                         const std::optional<std::string>& name, std::uint64_t size,
                         const std::optional<std::string>& target) {
  // The mode is written in decimal: 0777 appears as 511. An absent name or target is left out, not
  // written as null.
  std::string out =
      R"({"kind":")" + kind + R"(","mode":)" + std::to_string(mode) + R"(,"mtime":)" + std::to_string(mtime);
  if (name) out += R"(,"name":)" + js(*name);
  out += R"(,"size":)" + std::to_string(size);
  if (target) out += R"(,"target":)" + js(*target);
  return out + "}";
}

}  // namespace ivra::testing

namespace ivra::testing {

void make_typical_home(const std::string& home) {
  write_file(home + "/notes.txt", "Buy milk.\nCall Ben.\n");
  // EEXIST is accepted here and for the link, so filling the same home twice works.
  if (::mkdir((home + "/src").c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdir src");
  write_file(home + "/src/main.c", "int main(void) { return 0; }\n");
  write_file(home + "/src/.clang-format", "BasedOnStyle: LLVM\n");
  if (::symlink("main.c", (home + "/src/latest").c_str()) != 0 && errno != EEXIST) {
    throw std::runtime_error("symlink src/latest");
  }
}

}  // namespace ivra::testing

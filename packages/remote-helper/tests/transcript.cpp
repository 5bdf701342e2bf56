#include "transcript.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace ivra::testing {
namespace {

// "<suite>.<test>.<pid>.<n>.txt": unique across the test processes that ctest runs side by side.
std::string transcript_name() {
  static std::atomic<int> serial{0};
  std::string test = "no-test";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    test = std::string(info->test_suite_name()) + "." + info->name();
  }
  for (char& c : test) {
    if (c == '/') c = '_';  // parameterised tests
  }
  return test + "." + std::to_string(::getpid()) + "." + std::to_string(serial++) + ".txt";
}

}  // namespace

Transcript::Transcript() {
  const char* dir = std::getenv("IVRA_TRANSCRIPT_DIR");
  if (dir == nullptr || *dir == '\0') return;
  const std::string path = std::string(dir) + "/" + transcript_name();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
  // A transcript that cannot be kept must not pass for a checked one.
  if (fd_ < 0) ADD_FAILURE() << "cannot create the transcript " << path;
}

Transcript::~Transcript() {
  if (fd_ < 0) return;
  if (!pending_.empty()) record('>', pending_);
  ::close(fd_);
}

void Transcript::sent(std::string_view bytes) {
  if (fd_ < 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  for (std::size_t lf; (lf = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(lf + 1)) {
    pending_.append(bytes.substr(0, lf));
    record('>', pending_);
    pending_.clear();
  }
  pending_.append(bytes);
}

void Transcript::received(std::string_view line) {
  if (fd_ < 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  record('<', line);
}

void Transcript::record(char direction, std::string_view line) {
  std::string text(1, direction);
  text += ' ';
  text += line;
  text += '\n';
  std::string_view left(text);
  while (!left.empty()) {  // one write for a whole record, as a rule: O_APPEND keeps it in one piece
    const ssize_t n = ::write(fd_, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "cannot write the transcript";
      return;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace ivra::testing

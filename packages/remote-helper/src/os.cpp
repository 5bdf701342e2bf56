#include "os.h"

#include <poll.h>
#include <string.h>

#include <iterator>
#include <string_view>

namespace ivra {
namespace {

#if defined(__linux__)

#include "errno_texts_linux.inc"

// On Linux the helper words errors itself, so that a static executable built against musl
// (whose texts differ: "Invalid seek", "Filename too long") says what glibc says.
std::string describe_errno(int e) {
  if (e >= 0 && static_cast<std::size_t>(e) < std::size(LINUX_ERRNO_TEXTS)) {
    return std::string(LINUX_ERRNO_TEXTS[e]);
  }
  return "Unknown error " + std::to_string(e);
}

#else

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer); overloads accept
// either, and neither touches shared state as plain strerror may.
[[maybe_unused]] const char* strerror_text(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* strerror_text(const char* result, const char*) { return result; }

std::string describe_errno(int e) {
  char buffer[256] = {};
  return strerror_text(::strerror_r(e, buffer, sizeof buffer), buffer);
}

#endif

}  // namespace

std::string OsError::text() const {
  if (!errnum) return "file name contained an unexpected NUL byte";
  return describe_errno(*errnum) + " (os error " + std::to_string(*errnum) + ")";
}

OsStatus write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return OsError::last();
    // A write that takes nothing of a non-empty text would be tried forever.
    if (n == 0) return OsError::from_errno(EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void write_diagnostic(int fd, std::string_view text) { static_cast<void>(write_all(fd, text)); }

void wait_until_ready(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  retry_on_eintr([&] { return ::poll(&p, 1, -1); });
}

}  // namespace ivra

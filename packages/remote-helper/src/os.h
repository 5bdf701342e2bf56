// The ground floor's operating-system helpers: the value of a failed call and its text, an owned
// descriptor, retrying on EINTR, writing everything, waiting for a descriptor.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "expected.h"

namespace ivra {

// Nanoseconds in a second, as timespec counts them.
inline constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;

// A failed operating-system call: its errno, or none for failures the OS never saw (a path
// holding a NUL byte).
struct OsError {
  std::optional<int> errnum;

  static OsError from_errno(int e) { return OsError{e}; }
  // errno as the call that just failed left it; take it before anything else can touch errno.
  static OsError last() { return OsError{errno}; }
  static OsError nul_in_path() { return OsError{std::nullopt}; }

  // "{description} (os error {n})", or "file name contained an unexpected NUL byte".
  std::string text() const;
};

using OsStatus = Expected<void, OsError>;

// Calls `call` again while it fails with EINTR (a signal arrived: a debugger attached, a timer),
// and returns its last result. For calls that answer -1 and set errno on failure.
template <typename Call>
auto retry_on_eintr(Call call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Writes all of `data` to `fd`, resuming after signals and short writes. The first other
// failure; EAGAIN on a non-blocking descriptor is a failure too.
OsStatus write_all(int fd, std::string_view data);

// write_all for diagnostics, whose failure has nowhere to be reported.
void write_diagnostic(int fd, std::string_view text);

// Blocks until `fd` is ready for `events` (poll's flags), for descriptors that were handed to
// us in non-blocking mode. Retries on EINTR; other poll failures return at once.
void wait_until_ready(int fd, short events);

// An owned file descriptor, closed on every way out of the scope that opened it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes now; some file systems report a failed write only here. EINTR still closed it.
  OsStatus close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return OsError::last();
    return {};
  }

 private:
  int fd_;
};

}  // namespace ivra

// An owned file descriptor, closed on every way out of the scope that opened it.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <utility>

#include "expected.h"
#include "jsonrpc.h"

namespace ivra {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes now; some file systems report a failed write only here. EINTR still closed it.
  Expected<void, OsError> close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return OsError::from_errno(errno);
    return {};
  }

 private:
  int fd_;
};

}  // namespace ivra

#include "output.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace ivra {

void wait_until_ready(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

void write_diagnostic(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

Expected<void, OsError> OutputChannel::write_line(std::string_view line,
                                                  std::span<const json::Spill> spills) {
  // The line in pieces: the text around each spilled value, the value itself, a line feed.
  static constexpr char LF = '\n';
  std::vector<struct iovec> parts;
  parts.reserve(2 * spills.size() + 2);  // before the lock and the first byte: a line goes out whole or not at all
  auto add = [&parts](std::string_view piece) {
    if (!piece.empty()) parts.push_back({const_cast<char*>(piece.data()), piece.size()});
  };
  std::size_t from = 0;
  for (const json::Spill& spill : spills) {
    add(line.substr(from, spill.offset - from));
    add(spill.text);
    from = spill.offset;
  }
  add(line.substr(from));
  add(std::string_view(&LF, 1));

  std::lock_guard<std::mutex> guard(lock_);
  std::size_t first = 0;
  while (first < parts.size()) {
    const auto count = static_cast<int>(std::min<std::size_t>(parts.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd_, parts.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_until_ready(fd_, POLLOUT);
        continue;
      }
      return OsError::from_errno(errno);
    }
    auto written = static_cast<std::size_t>(n);
    while (first < parts.size() && written >= parts[first].iov_len) {
      written -= parts[first].iov_len;
      ++first;
    }
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + written;
      parts[first].iov_len -= written;
    }
  }
  return {};
}

}  // namespace ivra

#include "output.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "error.h"

namespace ivra {
namespace {

// Text of a streamed piece gathered before it goes out: large enough that the system calls cost
// little beside the text, small enough to stay in the cache.
constexpr std::size_t STREAM_CHUNK = 64 * 1024;

// Writes all of `parts` to `fd` and empties the list; the first failure but EINTR, after waiting
// out EAGAIN.
OsStatus write_parts(int fd, std::vector<struct iovec>& parts) {
  std::size_t first = 0;
  while (first < parts.size()) {
    const auto count = static_cast<int>(std::min<std::size_t>(parts.size() - first, IOV_MAX));
    // One piece (a small answer whose text holds its line feed) by plain write: writev costs
    // the kernel more for the same bytes.
    const ssize_t n = retry_on_eintr([&] {
      if (count == 1) return ::write(fd, parts[first].iov_base, parts[first].iov_len);
      return ::writev(fd, parts.data() + first, count);
    });
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_until_ready(fd, POLLOUT);
        continue;
      }
      return OsError::last();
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
  parts.clear();
  return {};
}

// Sends a streamed piece's text a chunk at a time, after the pieces of the line before it.
class ChunkSink final : public TextSink {
 public:
  ChunkSink(std::string& buffer, int fd, std::vector<struct iovec>& parts) : TextSink(buffer), fd_(fd), parts_(parts) {}

  bool piece_done() override {
    if (out.size() < STREAM_CHUNK) return true;
    // Within the capacity reserved for the line: never allocates.
    parts_.push_back({out.data(), out.size()});
    auto written = write_parts(fd_, parts_);
    out.clear();
    if (written.ok()) return true;
    failure = written.error();
    return false;
  }

  std::optional<OsError> failure;

 private:
  int fd_;
  std::vector<struct iovec>& parts_;
};

// The room a streamed piece is produced into: a chunk and the producer's largest piece.
std::size_t stream_room(const TextProducer& producer) { return STREAM_CHUNK + producer.max_piece(); }

// Produces a streamed piece into `buffer`, which has stream_room for it; full chunks go out
// after `parts`, the rest is left in the buffer.
OsStatus write_streamed(const TextProducer& producer, std::string& buffer, int fd, std::vector<struct iovec>& parts) {
  buffer.clear();
  ChunkSink sink(buffer, fd, parts);
  bool whole = false;
  try {
    whole = producer.produce(sink);
  } catch (const std::bad_alloc&) {
    // A producer allocates nothing while it writes; should it fail anyway, part of the line may
    // be out already, and the line can only be left cut short like a failed write.
    return OsError::from_errno(ENOMEM);
  }
  if (sink.failure) return *sink.failure;
  if (!whole) return OsError::from_errno(EIO);
  return {};
}

// A line's pieces: the text around each spilled value, the value itself, a line feed.
std::size_t parts_needed(std::span<const Spill> spills) { return 2 * spills.size() + 3; }

}  // namespace

void TurnLock::lock() {
  // Sequentially consistent, as unlock's: a ticket taken here and the turn passed there cannot
  // both miss each other, so either this sees its turn or unlock sees the ticket and wakes it.
  const std::uint64_t turn = next_turn_.fetch_add(1);
  if (serving_.load() == turn) return;
  std::unique_lock<std::mutex> guard(mutex_);
  turn_changed_.wait(guard, [&] { return serving_.load() == turn; });
}

void TurnLock::unlock() {
  const std::uint64_t next = serving_.fetch_add(1) + 1;
  if (next_turn_.load() == next) return;  // nobody took a later turn: nobody waits
  // A later turn's holder waits, or is about to: taking the mutex first means it is either past
  // its check, which saw the turn, or inside its wait, which the broadcast ends.
  { std::lock_guard<std::mutex> guard(mutex_); }
  turn_changed_.notify_all();
}

OutputChannel::OutputChannel(int fd) : fd_(fd) { parts_.reserve(parts_needed({})); }

void OutputChannel::reserve(std::span<const Spill> spills) {
  std::lock_guard<TurnLock> guard(lock_);
  reserve_locked(spills);
}

void OutputChannel::reserve_locked(std::span<const Spill> spills) {
  parts_.reserve(parts_needed(spills));
  for (const Spill& spill : spills) {
    if (spill.producer != nullptr) stream_buffer_.reserve(stream_room(*spill.producer));
  }
}

OsStatus OutputChannel::write_line(std::string_view line, std::span<const Spill> spills) {
  return write_locked(line, spills, false);
}

OsStatus OutputChannel::write_ended_line(std::string_view line, std::span<const Spill> spills) {
  return write_locked(line, spills, true);
}

OsStatus OutputChannel::write_locked(std::string_view line, std::span<const Spill> spills, bool ended) {
  static constexpr char LF = '\n';
  std::lock_guard<TurnLock> guard(lock_);
  // A failed line may have gone out in part; anything after it would land inside it.
  if (broken_) return *broken_;
  reserve_locked(spills);  // before the first byte: a line goes out whole or not at all
  parts_.clear();
  auto add = [this](std::string_view piece) {
    if (!piece.empty()) parts_.push_back({const_cast<char*>(piece.data()), piece.size()});
  };
  auto write_pieces = [&]() -> OsStatus {
    std::size_t from = 0;
    bool buffer_listed = false;  // the end of an earlier streamed piece waits in `parts_`
    for (const Spill& spill : spills) {
      add(line.substr(from, spill.offset - from));
      from = spill.offset;
      if (spill.producer == nullptr) {
        add(spill.text);
        continue;
      }
      if (buffer_listed) {
        IVRA_RETURN_IF_ERROR(write_parts(fd_, parts_));
      }
      IVRA_RETURN_IF_ERROR(write_streamed(*spill.producer, stream_buffer_, fd_, parts_));
      add(stream_buffer_);
      buffer_listed = true;
    }
    add(line.substr(from));
    if (!ended) add(std::string_view(&LF, 1));
    return write_parts(fd_, parts_);
  };
  auto written = write_pieces();
  if (!written.ok()) broken_ = written.error();
  return written;
}

}  // namespace ivra

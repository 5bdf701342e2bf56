// The output channel: the one writer of protocol lines, shared by the serve loop and the tick
// thread.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "expected.h"
#include "os.h"
#include "pieces.h"

namespace ivra {

// A lock granted in the order it was asked for. The serve loop may write line after line; with a
// plain mutex it can take the lock back before a woken tick thread runs, and a tick that fell due
// during one long line then waits through many more. Here it waits for that one line at most.
// A turn that nobody holds is taken without the mutex: the serve loop locks once per line, and
// musl's mutex costs a small request more than its lines' other locking.
class TurnLock {
 public:
  void lock();
  void unlock();

 private:
  std::atomic<std::uint64_t> next_turn_{0};  // the ticket of the next to ask
  std::atomic<std::uint64_t> serving_{0};    // the ticket that holds the lock
  std::mutex mutex_;                         // orders a wait with the wake that ends it
  std::condition_variable turn_changed_;
};

// The single writer of protocol lines. The lock keeps every line whole.
class OutputChannel {
 public:
  // Room for the pieces of a plain line is taken here, so that such a line never needs memory.
  explicit OutputChannel(int fd);
  OutputChannel(const OutputChannel&) = delete;
  OutputChannel& operator=(const OutputChannel&) = delete;

  // Takes the memory that writing a line with `spills` needs, so that write_line allocates
  // nothing for it. std::bad_alloc when memory is short; nothing is written either way.
  void reserve(std::span<const Spill> spills);

  // Writes `line` and a line feed, all of it, under the lock. The first write failure.
  // `spills` are pieces that belong inside the line (Pieces::write with spills); a
  // streamed one is produced here, its text going out in chunks while the lock is held, so no
  // other line lands inside it. Any memory it needs beyond reserve()'s is taken before the first
  // byte (std::bad_alloc then leaves nothing written). After a write failure, which may leave a
  // line cut short, every later call fails with the same error and writes nothing.
  OsStatus write_line(std::string_view line, std::span<const Spill> spills = {});
  // The same for a line whose text ends in its line feed already (added by a caller that builds
  // its lines in a buffer of its own): a line without spills then goes out in one write.
  OsStatus write_ended_line(std::string_view line, std::span<const Spill> spills = {});

 private:
  void reserve_locked(std::span<const Spill> spills);
  OsStatus write_locked(std::string_view line, std::span<const Spill> spills, bool ended);

  TurnLock lock_;
  int fd_;
  // All below under lock_.
  std::vector<struct iovec> parts_;  // the pieces of the line being written
  std::string stream_buffer_;        // the chunk a streamed piece is being produced into
  std::optional<OsError> broken_;    // the failure that ended writing
};

}  // namespace ivra

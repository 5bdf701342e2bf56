// The output channel: the one writer of protocol lines, shared by the serve loop and the tick
// thread, and the writer of diagnostic lines.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "expected.h"
#include "json.h"
#include "jsonrpc.h"

namespace ivra {

// The single writer of protocol lines. The lock keeps every line whole.
class OutputChannel {
 public:
  explicit OutputChannel(int fd) : fd_(fd) {}
  OutputChannel(const OutputChannel&) = delete;
  OutputChannel& operator=(const OutputChannel&) = delete;

  // Writes `line` and a line feed, all of it, under the lock. The first write failure.
  // `spills` are values that belong inside the line (json::write_compact with spills); a
  // streamed one is produced here, its text going out in chunks while the lock is held, so no
  // other line lands inside it. After a failure, which may leave a line cut short, every later
  // call fails with the same error and writes nothing.
  Expected<void, OsError> write_line(std::string_view line, std::span<const json::Spill> spills = {});

 private:
  std::mutex lock_;
  int fd_;
  std::string stream_buffer_;  // the chunk a streamed value is being produced into; under lock_
  std::optional<OsError> broken_;  // the failure that ended writing; under lock_
};

// Blocks until `fd` is ready for `events` (poll's flags), for descriptors that were handed to
// us in non-blocking mode. Retries on EINTR; other poll failures return at once.
void wait_until_ready(int fd, short events);

// Writes all of `text` to `fd`, for diagnostics whose failure has nowhere to be reported.
void write_diagnostic(int fd, const std::string& text);

}  // namespace ivra

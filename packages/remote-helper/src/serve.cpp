// Line framing: reads request lines, hands each to the protocol server, writes its answer.
#include "serve.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "os.h"
#include "protocol.h"
#include "text.h"

namespace ivra {
namespace {

// Bytes taken from standard input per read; a line may span many reads.
constexpr std::size_t READ_CHUNK = 64 * 1024;

// Reads what is there; 0 at the end of input. EBADF counts as the end: standard input was
// never open.
Expected<std::size_t, OsError> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = retry_on_eintr([&] { return ::read(fd, buffer, size); });
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EBADF) return std::size_t{0};
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_until_ready(fd, POLLIN);
      continue;
    }
    return OsError::last();
  }
}

// The buffers of the read loop, taken once: a line that spans reads is kept in `pending`, whose
// room for the longest line is reserved up front (untouched pages cost nothing), so reading
// never allocates and a line is never lost for want of memory.
struct LineBuffers {
  std::vector<char> chunk;
  std::string pending;
};

Expected<LineBuffers, OsError> make_line_buffers() {
  try {
    LineBuffers buffers{std::vector<char>(READ_CHUNK), std::string()};
    buffers.pending.reserve(MAX_LINE_BYTES);
    return buffers;
  } catch (const std::bad_alloc&) {
    return OsError::from_errno(ENOMEM);
  }
}

// The line as the protocol server takes it: refused for its length or its bytes, or trimmed.
// Nothing for a blank line, which gets no answer.
std::optional<Line> frame(std::string_view line, bool overlong) {
  if (overlong) return Line{.overlong = true};
  if (auto bad = text::check_utf8(line)) return Line{.not_utf8 = bad};
  const std::string_view trimmed = text::trim_white_space(line);
  if (trimmed.empty()) return std::nullopt;
  return Line{.text = trimmed};
}

}  // namespace

OsStatus serve(int in_fd, std::shared_ptr<OutputChannel> output, int err_fd) {
  ProtocolServer server(std::move(output), err_fd);
  IVRA_ASSIGN_OR_RETURN(LineBuffers buffers, make_line_buffers());
  std::string& pending = buffers.pending;  // the start of a line that spans reads
  std::size_t line_length = 0;             // bytes of the current line so far, kept or not
  bool overlong = false;                   // an over-long line is counted to its line feed, never kept

  // Answers one line; false once the reader of the output has gone.
  Response answer;
  auto finish_line = [&](std::string_view line) -> Expected<bool, OsError> {
    const std::optional<Line> framed = frame(line, overlong);
    const bool respond = framed && server.answer(*framed, answer);
    pending.clear();
    line_length = 0;
    overlong = false;
    OsStatus written;
    if (respond) {
      written = answer.out_of_memory ? server.output().write_line(OUT_OF_MEMORY_LINE)
                                     : server.output().write_ended_line(answer.text, answer.spills);
    }
    answer.reset();
    if (written.ok()) return true;
    if (written.error().errnum == EPIPE) return false;
    return std::move(written).error();
  };

  for (;;) {
    IVRA_ASSIGN_OR_RETURN(std::size_t got, read_some(in_fd, buffers.chunk.data(), buffers.chunk.size()));
    if (got == 0) {
      if (line_length > 0) {
        auto outcome = finish_line(pending);
        if (!outcome.ok()) return std::move(outcome).error();
      }
      return {};
    }
    std::string_view chunk(buffers.chunk.data(), got);
    while (!chunk.empty()) {
      const void* lf = std::memchr(chunk.data(), '\n', chunk.size());
      std::size_t piece_length = lf == nullptr ? chunk.size() : static_cast<const char*>(lf) - chunk.data() + 1;
      std::string_view piece = chunk.substr(0, piece_length);
      chunk.remove_prefix(piece_length);
      line_length += piece_length;
      if (line_length > MAX_LINE_BYTES && !overlong) {
        overlong = true;
        pending.clear();
      }
      if (lf == nullptr) {
        if (!overlong) pending.append(piece);  // within the reserved room: the line is not over-long
        continue;
      }
      std::string_view line = piece;  // the whole line sits in this read: no copy
      if (!pending.empty() && !overlong) {
        pending.append(piece);
        line = pending;
      }
      auto outcome = finish_line(line);
      if (!outcome.ok()) return std::move(outcome).error();
      if (!outcome.value()) return {};
    }
  }
}

}  // namespace ivra

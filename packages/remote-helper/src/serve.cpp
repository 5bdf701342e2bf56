#include "serve.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "methods.h"
#include "text.h"

namespace ivra {
namespace {

// Bytes taken from standard input per read; a line may span many reads.
constexpr std::size_t READ_CHUNK = 64 * 1024;

// Reads what is there; 0 at the end of input. EBADF counts as the end: standard input was
// never open.
Expected<std::size_t, OsError> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EBADF) return std::size_t{0};
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_until_ready(fd, POLLIN);
      continue;
    }
    return OsError::from_errno(errno);
  }
}

// Appends to the buffer of a line that spans reads. The first spill reserves room for the
// longest line at once: untouched pages cost nothing, while doubling would copy megabytes.
void append_line_part(std::string& pending, std::string_view part) {
  if (pending.size() + part.size() > pending.capacity()) pending.reserve(MAX_LINE_BYTES);
  pending.append(part);
}

RpcError parse_error(std::string message) {
  return RpcError{code::PARSE_ERROR, std::move(message), std::nullopt};
}

// The response to one line, with what its text leaves out: large raw values of the result,
// written from where they lie.
struct Answer {
  json::Value result;  // owns the spilled texts until the line is written
  std::string text;
  std::vector<json::Spill> spills;
};

// Fills `answer` with the response to one request line (line feed included); false for a blank
// line and for a notification, which get none.
bool answer_line(ServeSession& session, std::string_view line, bool overlong, int err_fd, Answer& answer) {
  const json::Value no_id;
  auto fail = [&](const json::Value& id, const RpcError& error) {
    answer.text = error_response(id, error);
    return true;
  };
  if (overlong) {
    return fail(no_id, parse_error("request line exceeds " + std::to_string(MAX_LINE_BYTES) + " bytes"));
  }
  if (auto bad = text::check_utf8(line)) {
    return fail(no_id, parse_error("input is not valid UTF-8: " + bad->message()));
  }
  std::string_view trimmed = text::trim_white_space(line);
  if (trimmed.empty()) return false;

  auto parsed = json::parse(trimmed);
  if (!parsed.ok()) return fail(no_id, parse_error("invalid JSON: " + parsed.error().text()));

  auto request = parse_request(std::move(parsed).value());
  if (!request.ok()) return fail(request.error().id, request.error().error);

  Request& r = request.value();
  Result<json::Value> result = dispatch(session, r.method, r.params);
  if (!r.id) {
    if (!result.ok()) {
      write_diagnostic(err_fd, "ivra-helper: notification " + r.method + " failed: " +
                                   result.error().text() + "\n");
    }
    return false;
  }
  if (!result.ok()) return fail(*r.id, result.error());
  answer.result = std::move(result).value();
  answer.text = success_response(*r.id, answer.result, answer.spills);
  return true;
}

}  // namespace

Expected<void, OsError> serve(int in_fd, std::shared_ptr<OutputChannel> output, int err_fd) {
  ServeSession session(std::move(output));
  std::vector<char> buffer(READ_CHUNK);
  std::string pending;           // the start of a line that spans reads
  std::size_t line_length = 0;   // bytes of the current line so far, kept or not
  bool overlong = false;         // an over-long line is counted to its line feed, never kept

  // Answers one line; false once the reader of the output has gone.
  auto finish_line = [&](std::string_view line) -> Expected<bool, OsError> {
    Answer answer;
    bool respond = answer_line(session, line, overlong, err_fd, answer);
    pending.clear();
    line_length = 0;
    overlong = false;
    if (!respond) return true;
    auto written = session.output->write_line(answer.text, answer.spills);
    if (written.ok()) return true;
    if (written.error().errnum == EPIPE) return false;
    return std::move(written).error();
  };

  for (;;) {
    ASSIGN_OR_RETURN(std::size_t got, read_some(in_fd, buffer.data(), buffer.size()));
    if (got == 0) {
      if (line_length > 0) {
        auto outcome = finish_line(pending);
        if (!outcome.ok()) return std::move(outcome).error();
      }
      return {};
    }
    std::string_view chunk(buffer.data(), got);
    while (!chunk.empty()) {
      const void* lf = std::memchr(chunk.data(), '\n', chunk.size());
      std::size_t piece_length =
          lf == nullptr ? chunk.size() : static_cast<const char*>(lf) - chunk.data() + 1;
      std::string_view piece = chunk.substr(0, piece_length);
      chunk.remove_prefix(piece_length);
      line_length += piece_length;
      if (line_length > MAX_LINE_BYTES && !overlong) {
        overlong = true;
        pending.clear();
      }
      if (lf == nullptr) {
        if (!overlong) append_line_part(pending, piece);
        continue;
      }
      std::string_view line = piece;  // the whole line sits in this read: no copy
      if (!pending.empty() && !overlong) {
        append_line_part(pending, piece);
        line = pending;
      }
      auto outcome = finish_line(line);
      if (!outcome.ok()) return std::move(outcome).error();
      if (!outcome.value()) return {};
    }
  }
}

}  // namespace ivra

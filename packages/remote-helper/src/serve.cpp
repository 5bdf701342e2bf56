#include "serve.h"

#include <errno.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "jsonrpc.h"
#include "methods.h"
#include "os.h"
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

RpcError parse_error(std::string message) {
  return RpcError{code::PARSE_ERROR, std::move(message), std::nullopt};
}

// The answer when even the answer to an allocation failure cannot be built.
constexpr std::string_view OUT_OF_MEMORY_LINE =
    R"({"error":{"code":-32000,"message":"out of memory"},"id":null,"jsonrpc":"2.0"})";

// Room of an answer's text kept for the next line; a longer text's room is given back.
constexpr std::size_t KEPT_TEXT_BYTES = 64 * 1024;

// The response to one line (its text ends in the line feed), with what its text leaves out: large pieces of the result, written
// from where they lie. One is kept for the whole loop, so that a line's text goes into the room
// of the one before: small requests then allocate less, which matters most under allocators
// where each allocation costs more (musl's).
struct Response {
  Answer result;  // owns the spilled pieces until the line is written (lent text lies in the session)
  std::string text;
  std::vector<json::Spill> spills;
  bool out_of_memory = false;  // write OUT_OF_MEMORY_LINE instead of `text`

  // Empty for the next line: the result goes (a listing holds an open directory), the text's
  // room stays unless it is over KEPT_TEXT_BYTES.
  void reset() {
    result = Answer();
    spills.clear();
    out_of_memory = false;
    if (text.capacity() > KEPT_TEXT_BYTES) {
      std::string().swap(text);
    } else {
      text.clear();
    }
  }
};

// Hands memory that a failed request freed back to the system, so that a host short of memory
// gets it back at once and not only when the heap's top happens to be free. glibc keeps freed
// pages until asked; musl's allocator unmaps large blocks when they are freed and gives back
// the pages of emptied small-block groups by itself, so there is nothing to ask it.
void release_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// Fills `answer`, which is empty, with the response to one request line (line feed included);
// false for a blank line and for a notification, which get none. The request is left in
// `request` once it is known, for the answer to an allocation failure.
bool answer_request(ServeSession& session, std::string_view line, bool overlong, int err_fd,
                    std::optional<Request>& request, Response& answer) {
  const json::Value no_id;
  auto fail = [&](const json::Value& id, const RpcError& error) {
    append_error_response(id, error, answer.text);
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

  auto checked = parse_request(std::move(parsed).value());
  if (!checked.ok()) return fail(checked.error().id, checked.error().error);

  Request& r = request.emplace(std::move(checked).value());
  RpcResult<Answer> result = dispatch(session, r.method, r.params);
  if (!r.id) {
    if (!result.ok()) {
      write_diagnostic(err_fd, "ivra-helper: notification " + r.method + " failed: " +
                                   result.error().text() + "\n");
    }
    return false;
  }
  if (!result.ok()) return fail(*r.id, result.error());
  answer.result = std::move(result).value();
  append_success_response(*r.id, answer.result, answer.text, answer.spills);
  session.output->reserve(answer.spills);  // so that writing the answer needs no memory
  return true;
}

// The answer to a request whose handling ran out of memory: -32000 with its id, or id null
// while the request was still being read. A notification gets a line on `err_fd` instead.
bool answer_out_of_memory(const std::optional<Request>& request, int err_fd, Response& answer) {
  if (!request) {
    answer.text = error_response(json::Value(), host_error("out of memory while reading the request"));
    return true;
  }
  RpcError error = host_error("out of memory while answering " + request->method);
  if (!request->id) {
    write_diagnostic(err_fd, "ivra-helper: notification " + request->method + " failed: " + error.text() + "\n");
    return false;
  }
  answer.text = error_response(*request->id, error);
  return true;
}

// answer_request, where running out of memory ends the request and not the helper: whatever
// the attempt held is released before the failure is answered.
bool answer_line(ServeSession& session, std::string_view line, bool overlong, int err_fd, Response& answer) {
  std::optional<Request> request;  // outlives the attempt: its id answers an allocation failure
  try {
    const bool respond = answer_request(session, line, overlong, err_fd, request, answer);
    if (respond) answer.text += '\n';  // in the text, so that a small answer is one write
    session.keep_changes();
    return respond;
  } catch (const std::bad_alloc&) {
  }
  session.undo_changes();
  answer = Response{};
  if (request) request->params = json::Value();
  std::string().swap(session.read_text);  // what the session keeps between requests, too
  release_free_memory();
  try {
    const bool respond = answer_out_of_memory(request, err_fd, answer);
    if (respond) answer.text += '\n';
    return respond;
  } catch (const std::bad_alloc&) {
    answer = Response{};
    answer.out_of_memory = true;
    return true;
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

}  // namespace

OsStatus serve(int in_fd, std::shared_ptr<OutputChannel> output, int err_fd) {
  ServeSession session(std::move(output), err_fd);
  IVRA_ASSIGN_OR_RETURN(LineBuffers buffers, make_line_buffers());
  std::string& pending = buffers.pending;  // the start of a line that spans reads
  std::size_t line_length = 0;             // bytes of the current line so far, kept or not
  bool overlong = false;                   // an over-long line is counted to its line feed, never kept

  // Answers one line; false once the reader of the output has gone.
  Response answer;
  auto finish_line = [&](std::string_view line) -> Expected<bool, OsError> {
    const bool respond = answer_line(session, line, overlong, err_fd, answer);
    pending.clear();
    line_length = 0;
    overlong = false;
    OsStatus written;
    if (respond) {
      written = answer.out_of_memory ? session.output->write_line(OUT_OF_MEMORY_LINE)
                                     : session.output->write_ended_line(answer.text, answer.spills);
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

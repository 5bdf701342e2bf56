// The protocol server: one request line's text in, its answer out. The envelope, dispatch, the
// response and notifications, and running out of memory, are handled here; reading and framing
// lines is serve's, so that this can be driven line by line.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_value.h"
#include "jsonrpc.h"
#include "methods.h"
#include "output.h"
#include "pieces.h"
#include "text.h"

namespace ivra {

// A request line may hold at most this many bytes, its line feed included.
inline constexpr std::size_t MAX_LINE_BYTES = 4194304;

// The answer when even the answer to an allocation failure cannot be built.
inline constexpr std::string_view OUT_OF_MEMORY_LINE =
    R"({"error":{"code":-32000,"message":"out of memory"},"id":null,"jsonrpc":"2.0"})";

// One line as the transport framed it. `text` is trimmed and not empty, unless the line is
// refused for its form: over MAX_LINE_BYTES, or not UTF-8.
struct Line {
  std::string_view text;
  bool overlong = false;
  std::optional<text::Utf8Error> not_utf8;
};

// The answer to one line (its text ends in the line feed), with what its text leaves out: large
// pieces of the result, written from where they lie. One is kept for the whole loop, so that a line's text goes into
// the room of the one before: small requests then allocate less, which matters most under allocators where each
// allocation costs more (musl's).
struct Response {
  Answer result;  // owns the spilled pieces until the line is written (lent text lies in the session)
  std::string text;
  std::vector<Spill> spills;
  bool out_of_memory = false;  // write OUT_OF_MEMORY_LINE instead of `text`

  // Empty for the next line: the result goes (a listing holds an open directory), the text's
  // room stays unless it is over KEPT_TEXT_BYTES.
  void reset();

  // Room of an answer's text kept for the next line; a longer text's room is given back.
  static constexpr std::size_t KEPT_TEXT_BYTES = 64 * 1024;
};

class ProtocolServer {
 public:
  // Answers go to `output` (shared with the tick thread), which the server also reserves room
  // in; failed notifications and ticks are reported as one line on `err_fd`.
  ProtocolServer(std::shared_ptr<OutputChannel> output, int err_fd);

  // Fills `response`, which is empty, with the answer to `line`; false for a notification,
  // which gets none. Running out of memory ends the request, not the helper: whatever the
  // attempt held is released, and the failure is answered.
  bool answer(const Line& line, Response& response);

  OutputChannel& output() { return *session_.output; }

 private:
  ServeSession session_;
  int err_fd_;
};

}  // namespace ivra

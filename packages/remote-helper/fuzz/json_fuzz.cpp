// The JSON reader and writers on arbitrary bytes: every refusal names a message of the reader
// table with a position inside the text, and every accepted text survives a write and a read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "json_reader.h"
#include "json_writer.h"

namespace {

using ivra::fuzz::require;
namespace json = ivra::json;

constexpr std::string_view READER_MESSAGES[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

bool is_reader_message(std::string_view m) {
  for (std::string_view known : READER_MESSAGES) {
    if (m == known) return true;
  }
  return false;
}

// The decimal number that makes up all of `digits`, or nothing.
bool read_decimal(std::string_view digits, std::size_t& out) {
  if (digits.empty() || digits.size() > 19) return false;
  out = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::size_t>(c - '0');
  }
  return true;
}

void check_refusal(std::string_view input, const json::ParseError& error) {
  const std::string text = error.text();
  require(is_reader_message(error.message), "refusal message is in the reader table", text);
  // The text form is rebuilt from its parts, so the parts must be where the form puts them.
  const std::string_view t = text;
  const std::size_t at_line = t.rfind(" at line ");
  require(at_line == error.message.size(), "refusal reads \"{message} at line\"", text);
  const std::size_t at_column = t.rfind(" column ");
  require(at_column != std::string_view::npos && at_column > at_line, "refusal has a column", text);
  std::size_t line = 0, column = 0;
  require(read_decimal(t.substr(at_line + 9, at_column - at_line - 9), line) &&
              read_decimal(t.substr(at_column + 8), column),
          "line and column are decimal numbers", text);

  std::size_t line_feeds = 0;
  for (char c : input) line_feeds += c == '\n';
  require(line >= 1 && line <= line_feeds + 1, "line within the text", text);
  require(column <= input.size() + 1, "column within the text", text);
  // The empty text runs out before its first byte; its length, 0, is the column.
  if (line_feeds == 0) {
    require(line == 1, "one line without line feeds", text);
    require(column >= 1 || input.empty(), "column at least 1", text);
  }
}

void check_round_trip(const json::Value& value) {
  const std::string written = json::to_compact(value);
  auto again = json::parse(written);
  require(again.ok(), "compact text reads back", written + "\n" + (again.ok() ? "" : again.error().text()));
  require(again.value() == value, "compact text reads back to an equal value", written);
  require(json::to_compact(again.value()) == written, "second write equals the first", written);

  if (!value.is_object()) return;
  json::Record record(value.as_object().begin(), value.as_object().end());
  const std::string indented = json::to_indented(record);
  require(!indented.empty() && indented.back() == '\n', "indented record ends in a line feed", indented);
  auto from_indented = json::parse(indented);
  require(from_indented.ok() && from_indented.value() == value, "indented record reads back", indented);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(input);
  if (parsed.ok()) {
    check_round_trip(parsed.value());
  } else {
    check_refusal(input, parsed.error());
  }
  return 0;
}

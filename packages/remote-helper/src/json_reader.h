// The JSON reader: strict RFC 8259, with a nesting limit of 127, numbers read correctly
// rounded, and the first fault's message and position.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "expected.h"
#include "json_value.h"

namespace ivra::json {

// A refusal of the reader: its message from the reader table, and where it stopped.
struct ParseError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;  // 1-based byte position in the line; the text's length at its end

  // "{message} at line {line} column {column}"
  std::string text() const;
};

// Reads exactly one JSON value from `text`; whitespace may surround it. Fails with the message
// and position of the first fault. Bytes that are not UTF-8 pass through strings unchecked.
Expected<Value, ParseError> parse(std::string_view text);

}  // namespace ivra::json

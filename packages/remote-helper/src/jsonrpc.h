// JSON-RPC 2.0 envelope: request validation, response and notification texts, error codes, and
// the one place where the program's errors take their protocol form. Knows nothing about files,
// statistics or standard streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "expected.h"
#include "json_value.h"
#include "pieces.h"

namespace ivra {

namespace code {
inline constexpr std::int64_t PARSE_ERROR = -32700;
inline constexpr std::int64_t INVALID_REQUEST = -32600;
inline constexpr std::int64_t METHOD_NOT_FOUND = -32601;
inline constexpr std::int64_t INVALID_PARAMS = -32602;
inline constexpr std::int64_t HOST_FAILURE = -32000;
}  // namespace code

// An error as it goes on the wire.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::Value> data;  // only failed OS calls carry data

  // "[{code}] {message}", for diagnostics on standard error; data is never shown.
  std::string text() const;
};

template <typename T>
using RpcResult = Expected<T, RpcError>;

// An RpcError without data: code -32602 (bad params) or -32000 (a failure on the host).
RpcError params_error(std::string message);
RpcError host_error(std::string message);

// The protocol form of an error: a refusal is -32602 and a failure -32000, both with the
// error's message; a failed OS call carries data {"errno","op","path"}, errno null for a
// failure the OS never saw.
RpcError rpc_error(const Error& error);

struct Request {
  std::optional<json::Value> id;  // absent for a notification
  std::string method;
  json::Value params;  // null, an object or an array
};

// A request that failed validation, and the id its error response carries.
struct RequestRefusal {
  json::Value id;
  RpcError error;
};

// Validates one parsed request line; the first failing check of the envelope decides.
Expected<Request, RequestRefusal> parse_request(json::Value value);

// A method's result: a value, or text in pieces (a large answer written as it lies).
using Answer = std::variant<json::Value, Pieces>;

// One compact response line, without its line feed.
std::string success_response(const json::Value& id, const Answer& result);
std::string error_response(const json::Value& id, const RpcError& error);
// The same two lines appended to `out`, for a caller that keeps one buffer from line to line;
// the success line leaves the result's large pieces in `spills` (Pieces::write).
void append_success_response(const json::Value& id, const Answer& result, std::string& out, std::vector<Spill>& spills);
void append_error_response(const json::Value& id, const RpcError& error, std::string& out);

// A notification from the helper: {"jsonrpc":"2.0","method":...,"params":...}.
std::string notification(std::string_view method, const json::Value& params);

}  // namespace ivra

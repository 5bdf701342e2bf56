// JSON-RPC 2.0 envelope: request validation, response and notification texts, error codes and
// the io-failure error. Knows nothing about files, statistics or standard streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected.h"
#include "json.h"
#include "result.h"

namespace ivra {

namespace code {
inline constexpr std::int64_t PARSE_ERROR = -32700;
inline constexpr std::int64_t INVALID_REQUEST = -32600;
inline constexpr std::int64_t METHOD_NOT_FOUND = -32601;
inline constexpr std::int64_t INVALID_PARAMS = -32602;
inline constexpr std::int64_t HOST_FAILURE = -32000;
}  // namespace code

// A failed operating-system call: its errno, or none for failures the OS never saw (a path
// holding a NUL byte).
struct OsError {
  std::optional<int> errnum;

  static OsError from_errno(int e) { return OsError{e}; }
  static OsError nul_in_path() { return OsError{std::nullopt}; }

  // "{description} (os error {n})", or "file name contained an unexpected NUL byte".
  std::string text() const;
};

// An RpcError without data: code -32602 (bad params) or -32000 (a failure on the host).
RpcError params_error(std::string message);
RpcError host_error(std::string message);

// Code -32000, message "{op} {path}: {os text}", data {"errno","op","path"}. `path` is display
// text.
RpcError io_error(std::string_view op, std::string_view path, const OsError& error);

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

// One compact response line, without its line feed.
std::string success_response(const json::Value& id, const json::Value& result);
// The same with the result's large raw values left in `spills` (json::write_compact).
std::string success_response(const json::Value& id, const json::Value& result,
                             std::vector<json::Spill>& spills);
std::string error_response(const json::Value& id, const RpcError& error);

// A notification from the helper: {"jsonrpc":"2.0","method":...,"params":...}.
std::string notification(std::string_view method, const json::Value& params);

}  // namespace ivra

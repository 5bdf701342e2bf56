#include "jsonrpc.h"

#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

namespace ivra {
namespace {

#if defined(__linux__)

#include "linux_errno_texts.inc"

// On Linux the helper words errors itself, so that a static executable built against musl
// (whose texts differ: "Invalid seek", "Filename too long") says what glibc says.
std::string describe_errno(int e) {
  if (e >= 0 && static_cast<std::size_t>(e) < std::size(LINUX_ERRNO_TEXTS)) {
    return std::string(LINUX_ERRNO_TEXTS[e]);
  }
  return "Unknown error " + std::to_string(e);
}

#else

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer); overloads accept
// either, and neither touches shared state as plain strerror may.
[[maybe_unused]] const char* strerror_text(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* strerror_text(const char* result, const char*) { return result; }

std::string describe_errno(int e) {
  char buffer[256] = {};
  return strerror_text(strerror_r(e, buffer, sizeof buffer), buffer);
}

#endif

RpcError invalid_request(std::string message) {
  return RpcError{code::INVALID_REQUEST, std::move(message), std::nullopt};
}

// A success response up to its result.
std::string success_head(const json::Value& id) {
  std::string out = "{\"id\":";
  json::write_compact(id, out);
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  return out;
}

}  // namespace

std::string RpcError::text() const {
  std::string out(1, '[');
  out += std::to_string(code);
  out += "] ";
  out += message;
  return out;
}

std::string OsError::text() const {
  if (!errnum) return "file name contained an unexpected NUL byte";
  return describe_errno(*errnum) + " (os error " + std::to_string(*errnum) + ")";
}

RpcError params_error(std::string message) {
  return RpcError{code::INVALID_PARAMS, std::move(message), std::nullopt};
}

RpcError host_error(std::string message) {
  return RpcError{code::HOST_FAILURE, std::move(message), std::nullopt};
}

RpcError io_error(std::string_view op, std::string_view path, const OsError& error) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += error.text();
  json::Value errnum;  // null for a failure the OS never saw
  if (error.errnum) errnum = json::Value(*error.errnum);
  json::Object data;
  data.emplace("errno", std::move(errnum));
  data.emplace("op", json::Value(op));
  data.emplace("path", json::Value(path));
  RpcError failure{code::HOST_FAILURE, std::move(message), std::nullopt};
  failure.data.emplace(std::move(data));
  return failure;
}

Expected<Request, RequestRefusal> parse_request(json::Value value) {
  if (value.is_array()) {
    return RequestRefusal{
        {}, invalid_request("batch requests are not supported; send one request per line")};
  }
  if (!value.is_object()) return RequestRefusal{{}, invalid_request("request must be a JSON object")};
  json::Object& members = value.as_object();

  Request request;
  if (auto it = members.find("id"); it != members.end()) {
    const json::Value& id = it->second;
    if (!(id.is_null() || id.is_number() || id.is_string())) {
      return RequestRefusal{{}, invalid_request("id must be a string, a number, or null")};
    }
    request.id = std::move(it->second);
  }
  json::Value answer_id = request.id.value_or(json::Value());

  const json::Value* version = value.find("jsonrpc");
  if (version == nullptr || !version->is_string() || version->as_string() != "2.0") {
    return RequestRefusal{std::move(answer_id), invalid_request("jsonrpc must be the string \"2.0\"")};
  }
  auto method = members.find("method");
  if (method == members.end() || !method->second.is_string()) {
    return RequestRefusal{std::move(answer_id), invalid_request("method must be a string")};
  }
  request.method = std::move(method->second.as_string());

  if (auto params = members.find("params"); params != members.end()) {
    json::Value& p = params->second;
    if (!(p.is_null() || p.is_object() || p.is_array())) {
      return RequestRefusal{std::move(answer_id), params_error("params must be an object or an array")};
    }
    request.params = std::move(p);
  }
  return request;
}

std::string success_response(const json::Value& id, const json::Value& result) {
  std::string out = success_head(id);
  json::write_compact(result, out);
  out += '}';
  return out;
}

std::string success_response(const json::Value& id, const json::Value& result,
                             std::vector<json::Spill>& spills) {
  std::string out = success_head(id);
  json::write_compact(result, out, spills);
  out += '}';
  return out;
}

std::string error_response(const json::Value& id, const RpcError& error) {
  std::string out = "{\"error\":{\"code\":";
  out += std::to_string(error.code);
  if (error.data) {
    out += ",\"data\":";
    json::write_compact(*error.data, out);
  }
  out += ",\"message\":";
  json::write_string(error.message, out);
  out += "},\"id\":";
  json::write_compact(id, out);
  out += ",\"jsonrpc\":\"2.0\"}";
  return out;
}

std::string notification(std::string_view method, const json::Value& params) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"method\":";
  json::write_string(method, out);
  out += ",\"params\":";
  json::write_compact(params, out);
  out += '}';
  return out;
}

}  // namespace ivra

#include "jsonrpc.h"

#include <utility>

#include "json_writer.h"

namespace ivra {
namespace {

RpcError invalid_request(std::string message) {
  return RpcError{code::INVALID_REQUEST, std::move(message), std::nullopt};
}

// Room for a response line's envelope and a short id, so that most lines are written into one
// allocation rather than grown a few times.
constexpr std::size_t RESPONSE_ROOM = 128;

// Appends a success response up to its result, which the caller appends before it closes. With
// an integer id, the usual one, all of it goes into the text in one append.
void start_success(json::ObjectWriter& response, const json::Value& id) {
  response.member("id", id);
  response.text_member("jsonrpc", R"("2.0")");
  response.key("result");
}

}  // namespace

std::string RpcError::text() const {
  std::string out(1, '[');
  out += std::to_string(code);
  out += "] ";
  out += message;
  return out;
}

RpcError params_error(std::string message) { return RpcError{code::INVALID_PARAMS, std::move(message), std::nullopt}; }

RpcError host_error(std::string message) { return RpcError{code::HOST_FAILURE, std::move(message), std::nullopt}; }

// Only an error that holds an OS call gets data; any other leaves it unset, and
// append_error_response then omits the member instead of writing null.
RpcError rpc_error(const Error& error) {
  const std::int64_t code = error.kind() == Error::Kind::refused ? code::INVALID_PARAMS : code::HOST_FAILURE;
  RpcError failure{code, error.message(), std::nullopt};
  if (const std::optional<OsCallFailure>& call = error.call()) {
    json::Value errnum;  // null for a failure the OS never saw
    if (call->error.errnum) errnum = json::Value(*call->error.errnum);
    json::Object data;
    data.emplace("errno", std::move(errnum));
    data.emplace("op", json::Value(call->op));
    data.emplace("path", json::Value(call->path));
    failure.data.emplace(std::move(data));
  }
  return failure;
}

Expected<Request, RequestRefusal> parse_request(json::Value value) {
  if (value.is_array()) {
    return RequestRefusal{{}, invalid_request("batch requests are not supported; send one request per line")};
  }
  if (!value.is_object()) return RequestRefusal{{}, invalid_request("request must be a JSON object")};
  // Keys as string views: a C string would be measured (strlen) at every step of a lookup.
  json::Object& members = value.as_object();

  Request request;
  if (auto it = members.find(std::string_view("id")); it != members.end()) {
    const json::Value& id = it->second;
    if (!(id.is_null() || id.is_number() || id.is_string())) {
      return RequestRefusal{{}, invalid_request("id must be a string, a number, or null")};
    }
    request.id = std::move(it->second);
  }
  json::Value answer_id = request.id.value_or(json::Value());

  const json::Value* version = value.find("jsonrpc");
  const std::string* version_text = version == nullptr ? nullptr : version->get_string();
  if (version_text == nullptr || *version_text != "2.0") {
    return RequestRefusal{std::move(answer_id), invalid_request("jsonrpc must be the string \"2.0\"")};
  }
  auto method = members.find(std::string_view("method"));
  if (method == members.end() || !method->second.is_string()) {
    return RequestRefusal{std::move(answer_id), invalid_request("method must be a string")};
  }
  request.method = std::move(method->second.as_string());

  if (auto params = members.find(std::string_view("params")); params != members.end()) {
    json::Value& p = params->second;
    if (!(p.is_null() || p.is_object() || p.is_array())) {
      return RequestRefusal{std::move(answer_id), params_error("params must be an object or an array")};
    }
    request.params = std::move(p);
  }
  return request;
}

std::string success_response(const json::Value& id, const Answer& result) {
  std::string out;
  out.reserve(RESPONSE_ROOM);
  json::ObjectWriter response(out);
  start_success(response, id);
  if (const json::Value* value = std::get_if<json::Value>(&result)) {
    json::write_compact(*value, out);
  } else {
    std::get<Pieces>(result).write(out);
  }
  response.close();
  return out;
}

void append_success_response(const json::Value& id, const Answer& result, std::string& out,
                             std::vector<Spill>& spills) {
  out.reserve(out.size() + RESPONSE_ROOM);
  json::ObjectWriter response(out);
  start_success(response, id);
  if (const json::Value* value = std::get_if<json::Value>(&result)) {
    json::write_compact(*value, out);
  } else {
    std::get<Pieces>(result).write(out, spills);
  }
  response.close();
}

std::string error_response(const json::Value& id, const RpcError& error) {
  std::string out;
  append_error_response(id, error, out);
  return out;
}

void append_error_response(const json::Value& id, const RpcError& error, std::string& out) {
  out.reserve(out.size() + RESPONSE_ROOM + error.message.size());
  json::ObjectWriter response(out);
  json::ObjectWriter failure(response.key("error"));
  failure.member("code", error.code);
  if (error.data) failure.member("data", *error.data);
  failure.string_member("message", error.message);
  failure.close();
  response.member("id", id);
  response.text_member("jsonrpc", R"("2.0")");
  response.close();
}

std::string notification(std::string_view method, const json::Value& params) {
  std::string out;
  json::ObjectWriter line(out);
  line.text_member("jsonrpc", R"("2.0")");
  line.string_member("method", method);
  line.member("params", params);
  line.close();
  return out;
}

}  // namespace ivra

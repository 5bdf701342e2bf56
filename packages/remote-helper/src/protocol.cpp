#include "protocol.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <new>
#include <utility>

#include "json_reader.h"

namespace ivra {
namespace {

RpcError parse_error(std::string message) { return RpcError{code::PARSE_ERROR, std::move(message), std::nullopt}; }

// Hands memory that a failed request freed back to the system, so that a host short of memory
// gets it back at once and not only when the heap's top happens to be free. glibc keeps freed
// pages until asked; musl's allocator unmaps large blocks when they are freed and gives back
// the pages of emptied small-block groups by itself, so there is nothing to ask it.
void release_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// Fills `answer`, which is empty, with the response to one line; false for a notification,
// which gets none. The request is left in `request` once it is known, for the answer to an
// allocation failure.
bool answer_request(ServeSession& session, const Line& line, int err_fd, std::optional<Request>& request,
                    Response& answer) {
  const json::Value no_id;
  auto fail = [&](const json::Value& id, const RpcError& error) {
    append_error_response(id, error, answer.text);
    return true;
  };
  if (line.overlong) {
    return fail(no_id, parse_error("request line exceeds " + std::to_string(MAX_LINE_BYTES) + " bytes"));
  }
  if (line.not_utf8) return fail(no_id, parse_error("input is not valid UTF-8: " + line.not_utf8->message()));

  auto parsed = json::parse(line.text);
  if (!parsed.ok()) return fail(no_id, parse_error("invalid JSON: " + parsed.error().text()));

  auto checked = parse_request(std::move(parsed).value());
  if (!checked.ok()) return fail(checked.error().id, checked.error().error);

  Request& r = request.emplace(std::move(checked).value());
  RpcResult<Answer> result = dispatch(session, r.method, r.params);
  if (!r.id) {
    if (!result.ok()) {
      write_diagnostic(err_fd, "ivra-helper: notification " + r.method + " failed: " + result.error().text() + "\n");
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

}  // namespace

void Response::reset() {
  result = Answer();
  spills.clear();
  out_of_memory = false;
  if (text.capacity() > KEPT_TEXT_BYTES) {
    std::string().swap(text);
  } else {
    text.clear();
  }
}

ProtocolServer::ProtocolServer(std::shared_ptr<OutputChannel> output, int err_fd)
    : session_(std::move(output), err_fd), err_fd_(err_fd) {}

bool ProtocolServer::answer(const Line& line, Response& response) {
  std::optional<Request> request;  // outlives the attempt: its id answers an allocation failure
  try {
    const bool respond = answer_request(session_, line, err_fd_, request, response);
    if (respond) response.text += '\n';  // in the text, so that a small answer is one write
    session_.keep_changes();
    return respond;
  } catch (const std::bad_alloc&) {
  }
  session_.undo_changes();
  response = Response{};
  if (request) request->params = json::Value();
  std::string().swap(session_.read_text);  // what the session keeps between requests, too
  release_free_memory();
  try {
    const bool respond = answer_out_of_memory(request, err_fd_, response);
    if (respond) response.text += '\n';
    return respond;
  } catch (const std::bad_alloc&) {
    response = Response{};
    response.out_of_memory = true;
    return true;
  }
}

}  // namespace ivra

#include "methods.h"

#include <string>
#include <utility>

#include "fsops.h"
#include "hello.h"
#include "install.h"
#include "os.h"

namespace ivra {
namespace {

// A handler's own result as an answer: a value, or text in pieces.
template <typename T>
Result<Answer> answer(Result<T> result) {
  if (!result.ok()) return std::move(result).error();
  return Answer(std::move(result).value());
}

const Method METHODS[] = {
    {"hello", [](const json::Value&, ServeSession&) -> Result<Answer> { return Answer(hello(shim_installed())); },
     Change::nothing, ""},
    {"fs.list", [](const json::Value& p, ServeSession&) { return answer(list_dir(p)); }, Change::nothing,
     R"({"path":"~/src","hidden":true})"},
    {"fs.stat", [](const json::Value& p, ServeSession&) { return answer(stat_path(p)); }, Change::nothing,
     R"({"path":"~/src/latest"})"},
    {"fs.read", [](const json::Value& p, ServeSession& s) { return answer(read_file(p, s.read_text)); },
     Change::nothing, R"({"path":"~/notes.txt"})"},
    {"stats.get", [](const json::Value& p, ServeSession& s) { return answer(stats::stats_get(p, s.cpu_baseline)); },
     Change::nothing, R"({"path":"~"})"},
    {"stats.subscribe",
     [](const json::Value& p, ServeSession& s) { return answer(stats::stats_subscribe(p, s.subscription, s.ticks)); },
     Change::session, R"({"interval_ms":1000})"},
    {"uninstall.plan", [](const json::Value& p, ServeSession&) { return answer(uninstall_plan_method(p)); },
     Change::nothing, ""},
    {"uninstall.apply", [](const json::Value& p, ServeSession&) { return answer(uninstall_apply_method(p)); },
     Change::host, ""},
};

// The tick thread's samples as stats.tick notifications; a failed tick is a line on standard
// error.
class NotificationSink final : public stats::TickSink {
 public:
  NotificationSink(std::shared_ptr<OutputChannel> output, int err_fd) : output_(std::move(output)), err_fd_(err_fd) {}

  // False once a line could not be written; the channel keeps its first failure, so each later
  // sample gets false too.
  bool send(const stats::StatsSnapshot& snapshot) override {
    return output_->write_line(notification("stats.tick", stats::stats_to_json(snapshot))).ok();
  }

  void report(const Error& error) override {
    write_diagnostic(err_fd_, "ivra-helper: stats.tick failed: " + rpc_error(error).text() + "\n");
  }

  // The text is a literal, so reporting a lack of memory needs no allocation for it.
  void report_out_of_memory() override { write_diagnostic(err_fd_, "ivra-helper: stats.tick failed: out of memory\n"); }

 private:
  std::shared_ptr<OutputChannel> output_;
  int err_fd_;
};

}  // namespace

// `output` is declared before `ticks` and so is initialized first; the sink must copy the member,
// as `out` has already been moved from.
ServeSession::ServeSession(std::shared_ptr<OutputChannel> out, int err_fd)
    : output(std::move(out)), ticks(std::make_shared<NotificationSink>(output, err_fd)) {}

// Only the subscription is kept or undone; cpu_baseline and read_text stay as the handler left
// them.
void ServeSession::keep_changes() noexcept { stats::keep_change(subscription); }

void ServeSession::undo_changes() noexcept { stats::undo_change(subscription); }

std::span<const Method> method_table() { return METHODS; }

RpcResult<Answer> dispatch(ServeSession& session, std::string_view method, const json::Value& params) {
  if (params.is_array()) {
    return params_error("params must be an object; positional params are not supported");
  }
  for (const Method& m : METHODS) {
    if (m.name != method) continue;
    Result<Answer> result = m.handler(params, session);
    if (!result.ok()) return rpc_error(result.error());
    return std::move(result).value();
  }
  return RpcError{code::METHOD_NOT_FOUND, "unknown method: " + std::string(method), std::nullopt};
}

}  // namespace ivra

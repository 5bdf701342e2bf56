// The session of one serve run, the method table, dispatch, and the protocol edge: handlers
// answer with the program's errors, which take their JSON-RPC form here.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "json_value.h"
#include "jsonrpc.h"
#include "output.h"
#include "stats/sampler.h"
#include "stats/subscription.h"

namespace ivra {

// The state of one serve run, handed to every handler.
struct ServeSession {
  // `err_fd` receives the diagnostics of failed ticks.
  ServeSession(std::shared_ptr<OutputChannel> out, int err_fd);

  std::shared_ptr<OutputChannel> output;   // shared with the tick thread
  std::shared_ptr<stats::TickSink> ticks;  // stats.tick notifications on `output`
  stats::CpuBaseline cpu_baseline;         // stats.get's own; the tick thread keeps another
  stats::Subscription subscription;
  // fs.read's answer text, kept from one read to the next: a window's Base64 is over a
  // megabyte, which musl's allocator would unmap on free and every read would fault in again.
  // Bounded by the largest window; emptied when memory runs out (serve).
  std::string read_text;

  // A request's changes to the session stay once its answer is made (keep_changes); an answer
  // that ran out of memory says the request failed, and its changes go (undo_changes).
  void keep_changes() noexcept;
  void undo_changes() noexcept;
};

using Handler = Result<Answer> (*)(const json::Value& params, ServeSession& session);

// What a call may change beyond its answer.
enum class Change {
  nothing,
  session,  // the session's state (a subscription); taken back when the answer runs out of memory
  host,     // files on the host; what was done stays when the answer fails
};

// One row of the method table. The rows also tell the checks that sweep every method (bad input,
// failing allocations) what a method is, so a new method is swept as soon as it has its row.
struct Method {
  std::string_view name;
  Handler handler;
  Change change;
  // The params of a typical call, as JSON text ("" for none). Paths lie under "~": ~/notes.txt
  // (a file), ~/src (a folder) and ~/src/latest (a symbolic link to a file in it).
  std::string_view typical_params;
};

// The method table, in its order.
std::span<const Method> method_table();

// Refuses positional params, looks the method up and runs its handler: its result, its error in
// protocol form, or -32601 for a name not in the table.
RpcResult<Answer> dispatch(ServeSession& session, std::string_view method, const json::Value& params);

}  // namespace ivra

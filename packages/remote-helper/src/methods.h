// The session of one serve run, the method table and dispatch.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "json.h"
#include "output.h"
#include "result.h"
#include "stats/sampler.h"
#include "stats/subscription.h"

namespace ivra {

// The state of one serve run, handed to every handler.
struct ServeSession {
  explicit ServeSession(std::shared_ptr<OutputChannel> out) : output(std::move(out)) {}

  std::shared_ptr<OutputChannel> output;  // shared with the tick thread
  stats::CpuBaseline cpu_baseline;        // stats.get's own; the tick thread keeps another
  stats::Subscription subscription;
};

using Handler = Result<json::Value> (*)(const json::Value& params, ServeSession& session);

struct Method {
  std::string_view name;
  Handler handler;
};

// The names of the method table, in its order.
std::vector<std::string_view> method_names();

// Refuses positional params, looks the method up and runs its handler: its result or error,
// or -32601 for a name not in the table.
Result<json::Value> dispatch(ServeSession& session, std::string_view method, const json::Value& params);

}  // namespace ivra

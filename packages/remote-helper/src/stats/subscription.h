// stats.get and stats.subscribe, and the tick thread that sends stats.tick notifications.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "json.h"
#include "output.h"
#include "result.h"
#include "stats/sampler.h"

namespace ivra::stats {

// What the serve thread and the tick thread share: the interval (0: paused) and the path.
struct TickSettings {
  std::atomic<std::uint64_t> interval_ms{0};
  std::mutex lock;  // guards path
  std::optional<std::string> path;
};

// One serve run's subscription. The tick thread starts with the first non-zero interval and
// runs until a write to the output fails.
struct Subscription {
  std::shared_ptr<TickSettings> settings = std::make_shared<TickSettings>();
  bool thread_started = false;  // touched on the serve thread only
};

// stats.get: one snapshot for "path" (default: home), measured against `baseline`, which only
// stats.get uses. Refused params, or the sampler's failure.
Result<json::Value> stats_get(const json::Value& params, CpuBaseline& baseline);

// stats.subscribe: {"interval_ms","ok"} with the interval clamped (0 pauses), and the path for
// later ticks. Refused params, or -32000 when the tick thread cannot be started.
Result<json::Value> stats_subscribe(const json::Value& params, Subscription& subscription,
                                    const std::shared_ptr<OutputChannel>& output);

}  // namespace ivra::stats

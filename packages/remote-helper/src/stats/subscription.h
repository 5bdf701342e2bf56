// stats.get and stats.subscribe, and the tick thread that samples for the subscription.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error.h"
#include "json_value.h"
#include "stats/sampler.h"

namespace ivra::stats {

// Where the tick thread's samples go; the serve session turns them into protocol lines.
class TickSink {
 public:
  virtual ~TickSink() = default;
  // Sends one sample; false once the output has failed for good, which ends the thread.
  virtual bool send(const StatsSnapshot& snapshot) = 0;
  // Reports a tick whose sample failed with `error`.
  virtual void report(const Error& error) = 0;
  // Reports a tick that ran out of memory.
  virtual void report_out_of_memory() = 0;
};

// What the serve thread and the tick thread share: the interval (0: paused) and the path, and
// whether the thread may begin (it waits for the answer to the request that started it).
struct TickSettings {
  std::atomic<std::uint64_t> interval_ms{0};
  std::mutex lock;  // guards path and released
  std::optional<std::string> path;
  bool released = false;
  std::condition_variable release;  // signalled once released is set
};

// The settings that a stats.subscribe asks for.
struct SubscriptionChange {
  std::uint64_t interval_ms = 0;
  std::optional<std::string> path;
};

// One serve run's subscription. The tick thread starts with the first non-zero interval and
// runs until its sink refuses a sample.
struct Subscription {
  std::shared_ptr<TickSettings> settings = std::make_shared<TickSettings>();
  bool thread_started = false;  // touched on the serve thread only
  // The last stats.subscribe's change, held back until its answer is made: an answer that runs
  // out of memory tells the client the request failed, so the tick thread must never see it.
  std::optional<SubscriptionChange> pending;  // serve thread only
};

// The last stats.subscribe's answer was made: its change goes to the tick thread.
void keep_change(Subscription& subscription) noexcept;
// Drops the last stats.subscribe's change, whose answer could not be made. A tick thread it
// started stays, with the settings as they were (paused, as no interval was set before it).
void undo_change(Subscription& subscription) noexcept;

// stats.get: one snapshot for "path" (default: home), measured against `baseline`, which only
// stats.get uses. Refused params, or the sampler's failure.
Result<json::Value> stats_get(const json::Value& params, CpuBaseline& baseline);

// stats.subscribe: {"interval_ms","ok"} with the interval clamped (0 pauses), and the path for
// later ticks, whose samples go to `sink`. The change is held in `pending` for keep_change or
// undo_change, one of which must follow; a tick thread started here waits for it. Refused
// params, or a failure when the tick thread cannot be started, which changes nothing.
Result<json::Value> stats_subscribe(const json::Value& params, Subscription& subscription,
                                    const std::shared_ptr<TickSink>& sink);

}  // namespace ivra::stats

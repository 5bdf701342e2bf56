#include "stats/subscription.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

#include "json_value.h"
#include "os.h"
#include "params.h"
#include "stats/platform.h"

namespace ivra::stats {
namespace {

constexpr std::uint64_t DEFAULT_TICK_MS = 1000;
constexpr std::uint64_t MIN_TICK_MS = 250;
constexpr std::uint64_t MAX_TICK_MS = 3'600'000;
constexpr std::uint64_t PAUSED_POLL_MS = 200;

// One tick: a snapshot to the sink, or its failure. False once the sink refuses a sample.
bool tick(const Platform& platform, TickSettings& settings, CpuBaseline& baseline, TickSink& sink) {
  std::optional<std::string> path;
  {
    std::lock_guard<std::mutex> guard(settings.lock);
    path = settings.path;
  }
  Result<StatsSnapshot> snapshot = sample_stats(platform, path, baseline);
  if (!snapshot.ok()) {
    sink.report(snapshot.error());
    return true;
  }
  return sink.send(snapshot.value());
}

// The body of the tick thread: a tick every interval until the sink refuses a sample. Running
// out of memory costs one tick, not the thread.
void run_tick_loop(std::shared_ptr<TickSettings> settings, std::shared_ptr<TickSink> sink) {
  {
    // Until the answer to the request that started the thread is made, or known to have failed.
    std::unique_lock<std::mutex> guard(settings->lock);
    settings->release.wait(guard, [&] { return settings->released; });
  }
  const json::ReleaseKeptNodesAtEnd release_nodes;
  const Platform& platform = host_platform();
  CpuBaseline baseline;  // the thread's own, never shared with stats.get
  for (;;) {
    std::uint64_t interval = settings->interval_ms.load(std::memory_order_acquire);
    if (interval == 0) {
      sleep_fully(platform, PAUSED_POLL_MS);
      continue;
    }
    sleep_fully(platform, interval);
    if (settings->interval_ms.load(std::memory_order_acquire) == 0) continue;
    try {
      if (!tick(platform, *settings, baseline, *sink)) return;
    } catch (const std::bad_alloc&) {
      sink->report_out_of_memory();
    }
  }
}

// Starts the tick thread once: a failure when it cannot start, or std::bad_alloc.
Status start_tick_thread(Subscription& subscription, const std::shared_ptr<TickSink>& sink) {
  try {
    std::thread(run_tick_loop, subscription.settings, sink).detach();
  } catch (const std::system_error& e) {
    return Error::failure("cannot start the statistics thread: " + OsError::from_errno(e.code().value()).text());
  }
  subscription.thread_started = true;
  return {};
}

}  // namespace

Result<json::Value> stats_get(const json::Value& params, CpuBaseline& baseline) {
  IVRA_ASSIGN_OR_RETURN(std::optional<std::string> path, optional_path(params));
  IVRA_ASSIGN_OR_RETURN(StatsSnapshot snapshot, sample_stats(host_platform(), path, baseline));
  return stats_to_json(snapshot);
}

Result<json::Value> stats_subscribe(const json::Value& params, Subscription& subscription,
                                    const std::shared_ptr<TickSink>& sink) {
  IVRA_ASSIGN_OR_RETURN(std::uint64_t interval, optional_u64(params, "interval_ms", DEFAULT_TICK_MS));
  IVRA_ASSIGN_OR_RETURN(std::optional<std::string> path, optional_path(params));
  if (interval != 0) interval = std::clamp(interval, MIN_TICK_MS, MAX_TICK_MS);
  json::Object answer{{"interval_ms", interval}, {"ok", true}};
  SubscriptionChange change{interval, std::move(path)};
  subscription.pending.reset();
  if (interval != 0 && !subscription.thread_started) {
    // The thread waits for keep_change or undo_change, so it never samples with settings that
    // a failed answer took back.
    IVRA_RETURN_IF_ERROR(start_tick_thread(subscription, sink));
  }
  subscription.pending = std::move(change);  // moves the path: nothing to allocate
  return json::Value(std::move(answer));     // moves the members: nothing to allocate
}

namespace {

// Lets a tick thread that waits for its first answer begin.
void release_thread(TickSettings& settings) noexcept {
  {
    std::lock_guard<std::mutex> guard(settings.lock);
    if (settings.released) return;
    settings.released = true;
  }
  settings.release.notify_all();
}

}  // namespace

void keep_change(Subscription& subscription) noexcept {
  TickSettings& settings = *subscription.settings;
  if (subscription.pending) {
    {
      std::lock_guard<std::mutex> guard(settings.lock);
      settings.path = std::move(subscription.pending->path);
    }
    settings.interval_ms.store(subscription.pending->interval_ms, std::memory_order_release);
    subscription.pending.reset();
  }
  if (subscription.thread_started) release_thread(settings);
}

void undo_change(Subscription& subscription) noexcept {
  subscription.pending.reset();
  if (subscription.thread_started) release_thread(*subscription.settings);
}

}  // namespace ivra::stats

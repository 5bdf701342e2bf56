// The serve loop: line framing, the output channel, the method router, the parameter readers,
// hello and the statistics handlers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "expected.h"
#include "json.h"
#include "jsonrpc.h"
#include "result.h"
#include "stats/sampler.h"

namespace ivra {

// A request line may hold at most this many bytes, its line feed included.
inline constexpr std::size_t MAX_LINE_BYTES = 4194304;

// The single writer of protocol lines. Shared by the serve loop and the tick thread; the lock
// keeps every line whole.
class OutputChannel {
 public:
  explicit OutputChannel(int fd) : fd_(fd) {}
  OutputChannel(const OutputChannel&) = delete;
  OutputChannel& operator=(const OutputChannel&) = delete;

  // Writes `line` and a line feed, all of it, under the lock. The first write failure.
  // `spills` are raw values that belong inside the line (json::write_compact with spills).
  Expected<void, OsError> write_line(std::string_view line, std::span<const json::Spill> spills = {});

 private:
  std::mutex lock_;
  int fd_;
};

// The subscription's path, shared with the tick thread.
struct TickPath {
  std::mutex lock;
  std::optional<std::string> path;
};

// The state of one serve run, handed to every handler.
struct ServeSession {
  explicit ServeSession(std::shared_ptr<OutputChannel> out) : output(std::move(out)) {}

  std::shared_ptr<OutputChannel> output;
  stats::CpuBaseline cpu_baseline;  // stats.get's own; the tick thread keeps another
  std::shared_ptr<std::atomic<std::uint64_t>> tick_interval_ms =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<TickPath> tick_path = std::make_shared<TickPath>();
  bool tick_thread_started = false;  // touched on the serve thread only
};

using Handler = Result<json::Value> (*)(const json::Value& params, ServeSession& session);

struct Method {
  std::string_view name;
  Handler handler;
};

// Every method the helper answers, by exact name.
std::span<const Method> method_table();

// Refuses positional params, looks the method up and runs its handler.
Result<json::Value> dispatch(ServeSession& session, std::string_view method, const json::Value& params);

// Answers request lines from `in_fd` until the input ends or the reader of `output` goes away
// (success). Another read or write failure ends the loop with that failure. A failed
// notification is reported as one line on `err_fd`.
Expected<void, OsError> serve(int in_fd, std::shared_ptr<OutputChannel> output, int err_fd);

// Parameter readers: one named member of an object `params` (null means every member is absent).
// Each refusal is -32602 without data.
Result<std::string> require_path(const json::Value& params);
Result<std::optional<std::string>> optional_path(const json::Value& params);
Result<bool> optional_bool(const json::Value& params, std::string_view name);
Result<std::uint64_t> optional_u64(const json::Value& params, std::string_view name, std::uint64_t fallback);

// The host name from gethostname, or "unknown" when it is empty, unreadable or not UTF-8.
std::string read_hostname();

// The greeting: version, platform, capabilities, host name and addresses. Never fails.
json::Value hello();

// The text of an IPv6 address (16 bytes) in the canonical form of RFC 5952.
std::string ipv6_text(const unsigned char (&bytes)[16]);

// The handlers of stats.get and stats.subscribe.
Result<json::Value> stats_get(const json::Value& params, ServeSession& session);
Result<json::Value> stats_subscribe(const json::Value& params, ServeSession& session);

}  // namespace ivra

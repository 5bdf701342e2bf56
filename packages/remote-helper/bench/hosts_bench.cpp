// The helper on the host it runs on (hosts_bench.sh runs it inside network namespaces of many
// links or addresses), printed as "key value" lines:
//   hosts-bench ticks HELPER SECONDS: the helper's CPU time (all its threads, from the kernel's
//     clock of that process) per stats.tick at 250 ms, counted from the first tick on, so that
//     the first sample's set-up is left out; with the user and system shares from
//     /proc/PID/stat over the same span.
//   hosts-bench requests HELPER ROUNDS: hello and stats.get one after another, each answer
//     awaited: the wall time per request (median) and the helper's CPU time per request; stats.get
//     calls 150 ms apart, so that each finds its CPU baseline fresh and never waits.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "helper_process.h"

namespace {

double now_s(clockid_t clock) {
  struct timespec t = {};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class Helper {
 public:
  explicit Helper(const char* path)
      : process_({.program = path, .args = {"serve"}, .errors = ivra::client::Errors::Inherit}) {
    if (!process_.start_error().empty()) {
      std::fprintf(stderr, "%s\n", process_.start_error().c_str());
      std::exit(1);
    }
    if (clock_getcpuclockid(process_.pid(), &clock_) != 0) std::exit(1);
  }

  ~Helper() { process_.finish(); }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (process_.send(text) != text.size()) std::exit(1);
  }

  // The next line, or nothing within `seconds`.
  std::optional<std::string> line(double seconds) {
    const auto timeout =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::max(seconds, 0.0)));
    const std::optional<std::string_view> got = process_.read_line(timeout);
    if (!got) return std::nullopt;
    return std::string(*got);
  }

  std::string answer(const std::string& request) {
    send(request);
    std::optional<std::string> got = line(60);
    if (!got || got->find("\"result\"") == std::string::npos) {
      std::fprintf(stderr, "no result for %s: %s\n", request.c_str(), got ? got->c_str() : "(nothing)");
      std::exit(1);
    }
    return *got;
  }

  // CPU seconds of all the helper's threads so far.
  double cpu_s() const { return now_s(clock_); }

  // User and system clock ticks from /proc/PID/stat (fields 14 and 15).
  std::pair<double, double> user_system_s() const {
    std::ifstream file("/proc/" + std::to_string(process_.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) user = std::atof(field.c_str());
      if (i == 15) system = std::atof(field.c_str());
    }
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {user / hz, system / hz};
  }

 private:
  ivra::client::HelperProcess process_;
  clockid_t clock_{};
};

bool is_tick(const std::string& line) { return line.find("\"method\":\"stats.tick\"") != std::string::npos; }

void ticks(const char* path, double seconds) {
  Helper helper(path);
  helper.answer(R"({"jsonrpc":"2.0","id":1,"method":"stats.subscribe","params":{"interval_ms":250}})");
  std::optional<std::string> first;
  while ((first = helper.line(30)) && !is_tick(*first)) {
  }
  if (!first) std::exit(1);
  const double cpu0 = helper.cpu_s(), wall0 = now_s(CLOCK_MONOTONIC);
  const auto [user0, system0] = helper.user_system_s();
  int count = 0;
  double cpu = 0, wall = 0;
  for (;;) {
    const std::optional<std::string> got = helper.line(seconds + 2 - (now_s(CLOCK_MONOTONIC) - wall0));
    if (!got) break;
    if (!is_tick(*got)) continue;
    ++count;
    cpu = helper.cpu_s() - cpu0;  // up to the last tick written
    wall = now_s(CLOCK_MONOTONIC) - wall0;
    if (wall >= seconds) break;
  }
  const auto [user1, system1] = helper.user_system_s();
  std::printf("ticks %d\nwall_s %.3f\ncpu_s %.6f\ncpu_per_tick_us %.1f\ncore_percent %.4f\n", count, wall, cpu,
              count > 0 ? cpu / count * 1e6 : 0.0, wall > 0 ? cpu / wall * 100 : 0.0);
  const double ticked = (user1 - user0) + (system1 - system0);
  std::printf("system_share %.2f\n", ticked > 0 ? (system1 - system0) / ticked : 0.0);
}

// Per request: the wall time's median and the mean CPU time, both in microseconds.
void requests(const char* path, int rounds) {
  Helper helper(path);
  const auto measure = [&](const char* name, const std::string& request, double gap_s) {
    helper.answer(request);  // the first: pages touched, the CPU baseline filled
    std::vector<double> wall;
    double cpu = 0;
    for (int i = 0; i < rounds; ++i) {
      if (gap_s > 0) {
        const struct timespec gap = {0, static_cast<long>(gap_s * 1e9)};
        nanosleep(&gap, nullptr);
      }
      const double cpu0 = helper.cpu_s(), wall0 = now_s(CLOCK_MONOTONIC);
      const std::string got = helper.answer(request);
      wall.push_back((now_s(CLOCK_MONOTONIC) - wall0) * 1e6);
      cpu += helper.cpu_s() - cpu0;
      if (i == 0 && std::strcmp(name, "hello") == 0) {  // addresses are quoted texts without brackets
        const std::size_t from = got.find("\"addrs\":["), to = got.find(']', from);
        const auto quotes = std::count(got.begin() + static_cast<long>(from), got.begin() + static_cast<long>(to), '"');
        std::printf("hello_addrs %ld\n", static_cast<long>(quotes) / 2 - 1);
      }
    }
    std::printf("%s_wall_us %.1f\n%s_cpu_us %.1f\n", name, median(wall), name, cpu / rounds * 1e6);
  };
  measure("hello", R"({"jsonrpc":"2.0","id":1,"method":"hello"})", 0);
  measure("stats_get", R"({"jsonrpc":"2.0","id":2,"method":"stats.get"})", 0.15);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "ticks") == 0) {
    ticks(argv[2], std::atof(argv[3]));
  } else if (argc == 4 && std::strcmp(argv[1], "requests") == 0) {
    requests(argv[2], std::atoi(argv[3]));
  } else {
    std::fprintf(stderr, "usage: hosts-bench ticks HELPER SECONDS | requests HELPER ROUNDS\n");
    return 2;
  }
  return 0;
}

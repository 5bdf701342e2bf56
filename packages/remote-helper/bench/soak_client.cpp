// One client of the soak benchmark (soak_bench.sh): runs `ivra-helper serve` with HOME set to a
// directory of the script's, subscribes to ticks every 250 ms, and sends a mix of every method,
// one request at a time, for SECONDS. Prints, per method, "name requests slowest_ms over_1s";
// for stats.tick, the ticks seen, the longest gap between two ticks and how many gaps were
// over 1,250 ms (one second later than the interval). Lines come through the shared client,
// which parses nothing, so that it measures the helper. Exits 1 when the helper stops answering
// for 120 s.
// Usage: soak-client HELPER HOME SECONDS
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper_process.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

struct Figures {
  long count = 0;
  double slowest_ms = 0;
  long over_limit = 0;
  void add(double ms, double limit_ms) {
    ++count;
    slowest_ms = std::max(slowest_ms, ms);
    if (ms > limit_ms) ++over_limit;
  }
};

class Helper {
 public:
  Helper(const char* program, const char* home)
      : process_(
            {.program = program, .args = {"serve"}, .env = {{"HOME", home}}, .errors = ivra::client::Errors::Inherit}) {
    if (!process_.start_error().empty()) {
      std::fprintf(stderr, "soak-client: %s\n", process_.start_error().c_str());
      std::exit(2);
    }
  }
  ~Helper() {
    process_.close_output();
    process_.finish();
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (process_.send(text) != text.size()) std::exit(2);
  }

  // The next line, or false when none comes within `limit_ms` or the helper has gone.
  bool read_line(std::string& line, int limit_ms) {
    const std::optional<std::string_view> got = process_.read_line(std::chrono::milliseconds(limit_ms));
    if (!got) return false;
    line.assign(*got);
    return true;
  }

 private:
  ivra::client::HelperProcess process_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: soak-client HELPER HOME SECONDS\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string home = argv[2];
  const double seconds = std::atof(argv[3]);
  struct Method {
    const char* name;
    std::string params;
  };
  const std::vector<Method> mix = {
      {"hello", ""},
      {"fs.list", R"({"path":"~/tree","hidden":true})"},
      {"fs.stat", R"({"path":"~/tree/file"})"},
      {"fs.read", R"({"path":"~/tree/file","len":1048576})"},
      {"stats.get", ""},
      {"stats.subscribe", R"({"interval_ms":250})"},
      {"uninstall.plan", ""},
      {"uninstall.apply", ""},  // nothing is installed under this HOME: it removes nothing
  };
  Helper helper(argv[1], home.c_str());
  std::map<std::string, Figures> figures;
  Figures ticks;
  Clock::time_point last_tick = Clock::now();
  bool ticking = false;
  const Clock::time_point start = Clock::now();
  long id = 0;
  while (ms_since(start) < seconds * 1000) {
    for (const Method& method : mix) {
      const std::string params = method.params.empty() ? "" : R"(,"params":)" + method.params;
      helper.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + method.name + "\"" + params +
                  "}");
      const Clock::time_point sent = Clock::now();
      for (;;) {
        std::string line;
        if (!helper.read_line(line, 120000)) {
          std::fprintf(stderr, "soak-client: no answer to %s within 120 s\n", method.name);
          return 1;
        }
        if (line.find(R"("method":"stats.tick")") == std::string::npos) break;
        if (ticking) ticks.add(ms_since(last_tick), 1250);
        ticking = true;
        last_tick = Clock::now();
      }
      figures[method.name].add(ms_since(sent), 1000);
      ::usleep(20000);  // a person's pace, roughly: no method is asked more than every 0.2 s
    }
  }
  for (const Method& method : mix) {
    const Figures& f = figures[method.name];
    std::printf("%s %ld %.1f %ld\n", method.name, f.count, f.slowest_ms, f.over_limit);
  }
  std::printf("stats.tick %ld %.1f %ld\n", ticks.count, ticks.slowest_ms, ticks.over_limit);
  return 0;
}

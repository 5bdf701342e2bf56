// What statistics cost the helper, printed as figures:
//   1. the CPU time of one stats.get after the first (the stored CPU sample serves, no 120 ms
//      wait), handled in this process from request text to written response line;
//   2. the same for the built executable: its CPU time over many stats.get calls 130 ms apart,
//      less that of a run with one call, per call;
//   3. the built executable's CPU share (user + system over wall time) while it sends stats.tick
//      every 250 ms.
// Usage: stats-bench [subscription seconds, default 60]
//   IVRA_BENCH_HELPER=dist/ivra-helper-linux-x86_64 stats-bench   measures that executable in 2 and 3
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "helper_process.h"
#include "json_reader.h"
#include "jsonrpc.h"
#include "methods.h"

namespace {

double now_seconds(clockid_t clock) {
  struct timespec t = {};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

const char* const GET = R"({"jsonrpc":"2.0","id":1,"method":"stats.get"})";

// Figure 1: in this process, with the session's baseline aged 200 ms before each call.
void in_process(int rounds) {
  int null_fd = open("/dev/null", O_WRONLY);
  ivra::ServeSession session(std::make_shared<ivra::OutputChannel>(null_fd), STDERR_FILENO);
  auto handle = [&] {
    auto request = ivra::parse_request(ivra::json::parse(GET).value()).value();
    auto result = ivra::dispatch(session, request.method, request.params);
    if (!result.ok()) {
      std::fprintf(stderr, "stats.get failed: %s\n", result.error().text().c_str());
      std::exit(1);
    }
    (void)session.output->write_line(ivra::success_response(*request.id, result.value()));
  };
  handle();  // the first call fills the baseline (and waits 120 ms)
  std::vector<double> cpu_us, wall_us;
  for (int i = 0; i < rounds; ++i) {
    session.cpu_baseline->taken_at.seconds -= 1;  // as if the last call were a second ago
    double cpu0 = now_seconds(CLOCK_THREAD_CPUTIME_ID), wall0 = now_seconds(CLOCK_MONOTONIC);
    handle();
    cpu_us.push_back((now_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0) * 1e6);
    wall_us.push_back((now_seconds(CLOCK_MONOTONIC) - wall0) * 1e6);
  }
  std::printf(
      "stats.get after the first, in process (%d calls): CPU median %.1f us, p90 %.1f us, "
      "min %.1f us; wall median %.1f us\n",
      rounds, percentile(cpu_us, 0.5), percentile(cpu_us, 0.9), percentile(cpu_us, 0.0), percentile(wall_us, 0.5));
  close(null_fd);
}

using ivra::client::HelperProcess;

// `ivra-helper serve`: IVRA_BENCH_HELPER when set, else the one built beside this program.
ivra::client::StartOptions helper_serve() {
  const char* chosen = std::getenv("IVRA_BENCH_HELPER");
  const char* program = chosen != nullptr && *chosen != '\0' ? chosen : IVRA_HELPER_PATH;
  return {.program = program, .args = {"serve"}, .errors = ivra::client::Errors::Inherit};
}

void send_line(HelperProcess& h, const std::string& line) {
  const std::string text = line + "\n";
  if (h.send(text) != text.size()) std::exit(1);
}

// Reads what the helper writes until `seconds` have passed; the number of lines.
int drain(HelperProcess& h, double seconds) {
  int lines = 0;
  double end = now_seconds(CLOCK_MONOTONIC) + seconds;
  for (;;) {
    double left = end - now_seconds(CLOCK_MONOTONIC);
    if (left <= 0) return lines;
    if (h.read_line(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(left)))) {
      ++lines;
    } else if (h.output_ended()) {
      return lines;
    }
  }
}

// Ends the helper's input, waits for it; its user + system seconds.
double finish(HelperProcess& h) {
  h.close_input();
  drain(h, 0.5);
  struct rusage usage = {};
  h.finish(&usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Figure 2: the executable's CPU time for `calls` stats.get 130 ms apart.
double process_cpu_for_gets(int calls) {
  HelperProcess h(helper_serve());
  if (!h.start_error().empty()) std::exit(1);
  for (int i = 0; i < calls; ++i) {
    send_line(h, GET);
    drain(h, 0.13);
  }
  return finish(h);
}

// Figure 3.
void subscription(double seconds) {
  HelperProcess h(helper_serve());
  if (!h.start_error().empty()) std::exit(1);
  double start = now_seconds(CLOCK_MONOTONIC);
  send_line(h, R"({"jsonrpc":"2.0","id":1,"method":"stats.subscribe","params":{"interval_ms":250}})");
  int lines = drain(h, seconds);
  double cpu = finish(h);
  double wall = now_seconds(CLOCK_MONOTONIC) - start;
  std::printf(
      "subscription at 250 ms for %.0f s: %d ticks, helper CPU %.3f s over %.1f s wall = %.3f %% of "
      "one core (%.0f us per tick)\n",
      seconds, lines - 1, cpu, wall, cpu / wall * 100, cpu / std::max(lines - 1, 1) * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  std::printf("executable: %s\n", helper_serve().program.c_str());
  in_process(2000);
  const int calls = 41;
  double one = process_cpu_for_gets(1);
  double many = process_cpu_for_gets(calls);
  std::printf("stats.get after the first, built executable: (%.4f s - %.4f s) / %d = %.1f us CPU per call\n", many, one,
              calls - 1, (many - one) / (calls - 1) * 1e6);
  subscription(seconds);
  return 0;
}

// What statistics cost the helper, printed as figures:
//   1. the CPU time of one stats.get after the first (the stored CPU sample serves, no 120 ms
//      wait), handled in this process from request text to written response line;
//   2. the same for the built executable: its CPU time over many stats.get calls 130 ms apart,
//      less that of a run with one call, per call;
//   3. the built executable's CPU share (user + system over wall time) while it sends stats.tick
//      every 250 ms.
// Usage: stats-bench [subscription seconds, default 60]
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "json.h"
#include "jsonrpc.h"
#include "methods.h"

extern char** environ;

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
  std::printf("stats.get after the first, in process (%d calls): CPU median %.1f us, p90 %.1f us, "
              "min %.1f us; wall median %.1f us\n",
              rounds, percentile(cpu_us, 0.5), percentile(cpu_us, 0.9), percentile(cpu_us, 0.0),
              percentile(wall_us, 0.5));
  close(null_fd);
}

struct Helper {
  pid_t pid = -1;
  int in = -1, out = -1;
};

Helper spawn_helper() {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  char arg0[] = "ivra-helper", arg1[] = "serve";
  char* argv[] = {arg0, arg1, nullptr};
  Helper h;
  if (posix_spawn(&h.pid, IVRA_HELPER_PATH, &actions, nullptr, argv, environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  h.in = in[1];
  h.out = out[0];
  return h;
}

void send_line(const Helper& h, const std::string& line) {
  std::string text = line + "\n";
  if (write(h.in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(1);
}

// Reads what the helper writes until `seconds` have passed; the number of lines.
int drain(const Helper& h, double seconds) {
  int lines = 0;
  double end = now_seconds(CLOCK_MONOTONIC) + seconds;
  for (;;) {
    double left = end - now_seconds(CLOCK_MONOTONIC);
    if (left <= 0) return lines;
    struct pollfd p = {h.out, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char buffer[65536];
    ssize_t n = read(h.out, buffer, sizeof buffer);
    if (n <= 0) return lines;
    lines += static_cast<int>(std::count(buffer, buffer + n, '\n'));
  }
}

// Ends the helper's input, waits for it; its user + system seconds.
double finish(Helper& h) {
  close(h.in);
  drain(h, 0.5);
  int status = 0;
  struct rusage usage = {};
  wait4(h.pid, &status, 0, &usage);
  close(h.out);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Figure 2: the executable's CPU time for `calls` stats.get 130 ms apart.
double process_cpu_for_gets(int calls) {
  Helper h = spawn_helper();
  for (int i = 0; i < calls; ++i) {
    send_line(h, GET);
    drain(h, 0.13);
  }
  return finish(h);
}

// Figure 3.
void subscription(double seconds) {
  Helper h = spawn_helper();
  double start = now_seconds(CLOCK_MONOTONIC);
  send_line(h, R"({"jsonrpc":"2.0","id":1,"method":"stats.subscribe","params":{"interval_ms":250}})");
  int lines = drain(h, seconds);
  double cpu = finish(h);
  double wall = now_seconds(CLOCK_MONOTONIC) - start;
  std::printf("subscription at 250 ms for %.0f s: %d ticks, helper CPU %.3f s over %.1f s wall = %.3f %% of "
              "one core (%.0f us per tick)\n",
              seconds, lines - 1, cpu, wall, cpu / wall * 100, cpu / std::max(lines - 1, 1) * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  in_process(2000);
  const int calls = 41;
  double one = process_cpu_for_gets(1);
  double many = process_cpu_for_gets(calls);
  std::printf("stats.get after the first, built executable: (%.4f s - %.4f s) / %d = %.1f us CPU per call\n",
              many, one, calls - 1, (many - one) / (calls - 1) * 1e6);
  subscription(seconds);
  return 0;
}

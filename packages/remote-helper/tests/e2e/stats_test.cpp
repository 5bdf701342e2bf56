// stats.get and stats.subscribe end to end: the built executable over pipes, its figures against
// the kernel's own, and the tick thread's timing, pausing and ending. Timing checks are lower
// bounds or counts with room to spare.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_facts.h"
#include "json_reader.h"
#include "json_writer.h"
#include "network_namespace.h"
#include "os.h"
#include "support.h"

namespace ivra::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The message carries no id, so the helper sends no answer and a test can only watch for its
// effect. `params` is pasted in unchanged and must already be valid JSON. The line feed ends the
// message.
std::string notify(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + "}\n";
}

std::string subscribed(int id, int interval) {
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"interval_ms":)" + std::to_string(interval) +
         R"(,"ok":true}})";
}

// Searching backwards from position 0 can match only at the start of the line, so this is a prefix
// test. It also requires cpu_pct to be the first member of params.
bool is_tick(const std::string& line) {
  return line.rfind(R"({"jsonrpc":"2.0","method":"stats.tick","params":{"cpu_pct":)", 0) == 0;
}

// A line that does not parse marks the test as failed but does not stop it: the caller goes on
// with a default value.
json::Value parse(const std::string& line) {
  auto value = json::parse(line);
  EXPECT_TRUE(value.ok()) << line;
  return value.ok() ? value.value() : json::Value();
}

// Both members must exist, because the pointers that find returns are followed without a check.
std::uint64_t u64_at(const json::Value& object, const char* outer, const char* inner) {
  return object.find(outer)->find(inner)->as_u64();
}

// The cast drops fractions, so 119.9 ms counts as 119. A lower bound such as 120 therefore still
// demands 120 full milliseconds.
long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

using host::thread_count;

// Threads of a running helper once a request has been answered. Counts are only compared with
// each other: a sanitizer may start a thread of its own beside the first one the helper starts.
int settled_thread_count(ServeProcess& helper) {
  // Waiting for an answer makes sure the helper is up and serving before its threads are counted.
  // Id 0 stays clear of the tests' own ids, which start at 1.
  helper.send(request(0, "hello"));
  EXPECT_TRUE(helper.read_line());
  return thread_count(helper.pid());
}

// Waits until the process has `expected` threads; false when it does not within `limit`.
bool await_thread_count(pid_t pid, int expected, milliseconds limit) {
  auto start = Clock::now();
  // The count is looked at before the clock, so a process that already has the expected number
  // returns true without sleeping.
  while (thread_count(pid) != expected) {
    if (Clock::now() - start > limit) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

using host::net_totals;

// The values are unsigned, so the smaller is taken from the larger: 3 and 5 give 2, where 3 - 5
// would wrap to a huge number.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

TEST(StatsGet, ShapeFiguresAndTheBaselineWait) {
  const std::string home = std::getenv("HOME");
  auto net_before = net_totals();
  ServeProcess helper;
  auto start = Clock::now();
  helper.send(request(1, "stats.get"));
  auto line = helper.read_line();
  long first_ms = elapsed_ms(start);
  ASSERT_TRUE(line);
  EXPECT_GE(first_ms, 120) << "an empty baseline takes two samples 120 ms apart";

  const std::regex shape(
      R"(\{"id":1,"jsonrpc":"2\.0","result":\{"cpu_pct":\d+\.\d,"disk":\{"mount":"[^"]+","total":\d+,"used":\d+\},)"
      R"("hostname":"[^"]+","load":\[[-+.e\d]+,[-+.e\d]+,[-+.e\d]+\],"mem":\{"total":\d+,"used":\d+\},)"
      R"("net":\{"rx_bytes":\d+,"tx_bytes":\d+\},"uptime_s":\d+\}\})");
  EXPECT_TRUE(std::regex_match(*line, shape)) << *line;

  json::Value result = *parse(*line).find("result");
  auto net_after = net_totals();
  const std::uint64_t slack = 256u << 20;
  const host::Memory memory = host::memory();
  EXPECT_EQ(u64_at(result, "mem", "total"), memory.total);
  EXPECT_LE(distance(u64_at(result, "mem", "used"), memory.used), slack);
  const auto disk = host::disk(home);
  ASSERT_TRUE(disk);
  EXPECT_EQ(u64_at(result, "disk", "total"), disk->total);
  EXPECT_LE(distance(u64_at(result, "disk", "used"), disk->used), slack);
  struct stat mount_status, home_status;
  ASSERT_EQ(::stat(result.find("disk")->find("mount")->as_string().c_str(), &mount_status), 0);
  ASSERT_EQ(::stat(home.c_str(), &home_status), 0);
  EXPECT_EQ(mount_status.st_dev, home_status.st_dev);
  const double uptime = host::uptime_seconds(), load = host::load_average();
  EXPECT_LE(std::fabs(static_cast<double>(result.find("uptime_s")->as_u64()) - uptime), 2.0);
  EXPECT_LE(std::fabs(result.find("load")->as_array()[0].as_double() - load), 1.0);
  EXPECT_GE(u64_at(result, "net", "rx_bytes"), net_before.first);
  EXPECT_LE(u64_at(result, "net", "rx_bytes"), net_after.first);
  EXPECT_GE(u64_at(result, "net", "tx_bytes"), net_before.second);
  EXPECT_LE(u64_at(result, "net", "tx_bytes"), net_after.second);
  char hostname[256] = {};
  ::gethostname(hostname, sizeof hostname - 1);
  EXPECT_EQ(result.find("hostname")->as_string(), hostname);

  // 200 ms on, the stored sample serves: no second wait. The quicker of two tries is compared,
  // so one unlucky scheduling delay does not decide.
  long quickest = 1000;
  for (int id = 2; id <= 3; ++id) {
    std::this_thread::sleep_for(milliseconds(200));
    start = Clock::now();
    helper.send(request(id, "stats.get"));
    ASSERT_TRUE(helper.read_line());
    quickest = std::min(quickest, elapsed_ms(start));
  }
  EXPECT_LT(quickest, 120);
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.err(), "");
}

// In a network namespace of its own, whose links' counters hold still (no IPv6; links with
// traffic then taken down, which still count), the network figures are exactly the kernel's
// sums over every link but the loopback one: at the first call, at later ones, and after links
// came and went.
TEST(StatsGet, NetworkFiguresAreTheLinksSums) {
  TempDir home;
  std::optional<std::string> skip;
  const std::optional<std::string> cannot = in_new_network_namespace([&] {
    if (!shell("for f in all default; do echo 1 > /proc/sys/net/ipv6/conf/$f/disable_ipv6; done 2>/dev/null;"
               "set -e; ip link set lo up; ip link add name va type veth peer name vb;"
               "ip addr add 10.79.0.1/24 dev va; ip link set va up; ip link set vb up;"
               "ip neigh replace 10.79.0.2 lladdr 02:00:00:00:00:02 dev va nud permanent")) {
      skip = "cannot make veth links here";
      return;
    }
    ASSERT_EQ(send_datagrams("10.79.0.2", 30), "");
    ASSERT_EQ(send_datagrams("127.0.0.1", 20), "");
    ASSERT_TRUE(shell("ip link set vb down"));
    ServeProcess helper(EnvChanges{{"HOME", home.path()}});  // started from this thread: in its namespace
    int id = 0;
    const auto expect_sums = [&](const char* step) {
      helper.send(request(++id, "stats.get"));
      const std::optional<std::string> line = helper.read_line();
      ASSERT_TRUE(line) << step;
      const json::Value response = parse(*line);
      const json::Value* result = response.find("result");
      ASSERT_NE(result, nullptr) << step << ": " << *line;
      const auto [rx, tx] = net_totals();
      EXPECT_GT(rx, 10u * 1200) << step;  // traffic that the figures must show
      EXPECT_EQ(u64_at(*result, "net", "rx_bytes"), rx) << step;
      EXPECT_EQ(u64_at(*result, "net", "tx_bytes"), tx) << step;
    };
    expect_sums("the first call");
    expect_sums("a later call");
    ASSERT_TRUE(
        shell("set -e; ip link add name vc type veth peer name vd; ip addr add 10.80.0.1/24 dev vc;"
              "ip link set vc up; ip link set vd up;"
              "ip neigh replace 10.80.0.2 lladdr 02:00:00:00:00:02 dev vc nud permanent"));
    ASSERT_EQ(send_datagrams("10.80.0.2", 10), "");
    ASSERT_TRUE(shell("ip link set vd down"));
    expect_sums("links added");
    expect_sums("a later call");
    ASSERT_TRUE(shell("ip link del va"));
    expect_sums("links removed");
    expect_sums("a later call");
    EXPECT_EQ(helper.finish(), 0);
    EXPECT_EQ(helper.err(), "");
  });
  if (cannot) GTEST_SKIP() << *cannot;
  if (skip) GTEST_SKIP() << *skip;
}

// Links whose counters hold still (no IPv6; links with traffic then taken down, which still
// count), with lopsided traffic: vb receives what va sends, and the bridge dm, which has no
// ports, only sends; the loopback link, which does not count, has traffic and an address of its
// own. Received and sent figures that were swapped or mixed would show. Why it could not, or
// nothing.
std::optional<std::string> make_lopsided_links() {
  if (!shell("for f in all default; do echo 1 > /proc/sys/net/ipv6/conf/$f/disable_ipv6; done 2>/dev/null;"
             "set -e; ip link set lo up; ip addr add 198.51.100.7/32 dev lo;"
             "ip link add name va type veth peer name vb; ip addr add 10.81.0.1/24 dev va;"
             "ip link set va up; ip link set vb up;"
             "ip neigh replace 10.81.0.2 lladdr 02:00:00:00:00:02 dev va nud permanent;"
             "ip link add name dm type bridge; ip addr add 10.82.0.1/24 dev dm; ip link set dm up;"
             "ip neigh replace 10.82.0.2 lladdr 02:00:00:00:00:03 dev dm nud permanent")) {
    return "cannot make veth and bridge links here";
  }
  for (const auto& [address, count] : {std::pair{"10.81.0.2", 20}, {"10.82.0.2", 30}, {"198.51.100.7", 10}}) {
    if (std::string failed = send_datagrams(address, count); !failed.empty()) return failed;
  }
  if (!shell("ip link set vb down; ip link set dm down")) return "cannot take links down";
  const auto [rx, tx] = net_totals();
  EXPECT_GE(rx, 20u * 1200);
  EXPECT_GE(tx, rx + 30u * 1200) << "the bridge's traffic is sent only";
  return std::nullopt;
}

// Two stats.get calls (the first takes the links' description, the second their statistics)
// and two ticks of `helper`, each with network figures equal to /proc/net/dev's sums without
// the loopback link. Takes ids from 2.
void expect_figures_of_proc_net_dev(ServeProcess& helper) {
  const auto [rx, tx] = net_totals();
  const auto expect_sums = [&](const json::Value& figures, const std::string& step) {
    ASSERT_NE(figures.find("net"), nullptr) << step;
    EXPECT_EQ(u64_at(figures, "net", "rx_bytes"), rx) << step;
    EXPECT_EQ(u64_at(figures, "net", "tx_bytes"), tx) << step;
  };
  for (int id = 2; id <= 3; ++id) {
    helper.send(request(id, "stats.get"));
    const std::optional<std::string> line = helper.read_line();
    ASSERT_TRUE(line);
    const json::Value response = parse(*line);
    const json::Value* result = response.find("result");
    ASSERT_NE(result, nullptr) << *line;
    expect_sums(*result, "stats.get " + std::to_string(id));
  }
  helper.send(request(4, "stats.subscribe", R"({"interval_ms":250})"));
  ASSERT_EQ(helper.read_line(), subscribed(4, 250));
  for (int ticks = 0; ticks < 2;) {
    const std::optional<std::string> line = helper.read_line(milliseconds(10000));
    ASSERT_TRUE(line) << "no tick";
    ASSERT_TRUE(is_tick(*line)) << *line;
    const json::Value tick = parse(*line);
    expect_sums(*tick.find("params"), "tick " + std::to_string(++ticks));
  }
}

// 300 alternative names of 127 bytes make a link's description some 40 KB, more than a read of
// a dump holds unless the kernel is asked to size it: on the loopback link (the first) and on the
// last link. Every answer still has every link: the figures of stats.get and of the ticks equal
// /proc/net/dev's, and hello leaves the loopback link's address out.
TEST(StatsGet, LinksWithLongDescriptionsAreCountedWhole) {
  TempDir home;
  std::optional<std::string> skip;
  const std::optional<std::string> cannot = in_new_network_namespace([&] {
    if ((skip = make_lopsided_links())) return;
    if (!shell("i=0; while [ $i -lt 300 ]; do printf 'link property add dev lo altname lo%03d%0122d\\n"
               "link property add dev dm altname dm%03d%0122d\\n' $i 0 $i 0; i=$((i+1)); done |"
               " ip -batch - 2>/dev/null")) {
      skip = "cannot give links alternative names here (Linux 5.5)";
      return;
    }
    ServeProcess helper(EnvChanges{{"HOME", home.path()}});  // started from this thread: in its namespace
    helper.send(request(1, "hello"));
    const std::optional<std::string> hello = helper.read_line();
    ASSERT_TRUE(hello);
    const json::Value greeting = parse(*hello);
    EXPECT_EQ(*greeting.find("result")->find("addrs"), json::Value(json::Array{"10.81.0.1", "10.82.0.1"})) << *hello;
    expect_figures_of_proc_net_dev(helper);
    EXPECT_EQ(helper.finish(), 0);
    EXPECT_EQ(helper.err(), "");
  });
  if (cannot) GTEST_SKIP() << *cannot;
  if (skip) GTEST_SKIP() << *skip;
}

#ifdef __linux__
// A kernel that refuses the statistics-only dump (RTM_GETSTATS, type 94: before Linux 4.7, and
// some emulators and sandboxes) is asked once; every reading then takes the links' whole
// description, with the same figures.
TEST(StatsGet, ARefusedStatisticsDumpGivesTheSameFigures) {
  TempDir home;
  std::optional<std::string> skip;
  const std::string log = home / "faults.log";
  const std::optional<std::string> cannot = in_new_network_namespace([&] {
    if ((skip = make_lopsided_links())) return;
    const char* asan = std::getenv("ASAN_OPTIONS");
    ServeProcess helper(EnvChanges{{"HOME", home.path()},
                                   {"LD_PRELOAD", IVRA_FAULT_LIB},
                                   {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
                                   {"IVRA_FAULTS", "netlink94:*:95"},
                                   {"IVRA_FAULT_LOG", log}});
    helper.send(request(1, "hello"));
    ASSERT_TRUE(helper.read_line());
    expect_figures_of_proc_net_dev(helper);
    EXPECT_EQ(helper.finish(), 0);
    EXPECT_EQ(helper.err(), "");
    std::ifstream file(log);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str().find("netlink type-94 95\n"), text.str().rfind("netlink type-94 95\n")) << text.str();
    EXPECT_NE(text.str().find("netlink type-94 95\n"), std::string::npos) << text.str();
  });
  if (cannot) GTEST_SKIP() << *cannot;
  if (skip) GTEST_SKIP() << *skip;
}
#endif

TEST(StatsGet, Params) {
  struct Case {
    const char* label;
    std::string params;
    std::string error;  // the error object, or empty for a result with the home directory's disk
  };
  const Case cases[] = {
      {"no params", "", ""},
      {"empty object", "{}", ""},
      {"null path", R"({"path":null})", ""},
      {"tilde", R"({"path":"~"})", ""},
      {"other keys are ignored", R"({"interval_ms":"x","hidden":1})", ""},
      {"number path", R"({"path":5})", R"({"code":-32602,"message":"path must be a string"})"},
      {"empty path", R"({"path":""})", R"({"code":-32602,"message":"path must not be empty"})"},
      {"missing path", R"({"path":"/nonexistent-ivra/x"})",
       R"({"code":-32000,"data":{"errno":2,"op":"statvfs","path":"/nonexistent-ivra/x"},)"
       R"x("message":"statvfs /nonexistent-ivra/x: No such file or directory (os error 2)"})x"},
      {"interior NUL", R"({"path":"/tmp\u0000x"})",
       R"({"code":-32602,"message":"path contains an interior NUL byte"})"},
  };
  std::string input;
  int id = 0;
  // All requests go in as one input, and the loop over the output relies on the answers coming
  // back in the same order.
  for (const Case& c : cases) input += request(++id, "stats.get", c.params);
  RunResult r = run({"serve"}, {.input = input});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::istringstream lines(r.out);
  std::string line;
  std::optional<json::Value> home_disk;
  for (const Case& c : cases) {
    ASSERT_TRUE(std::getline(lines, line)) << c.label;
    json::Value response = parse(line);
    // The whole error object is compared as compact text, so its code, message and any data must
    // all match.
    if (!c.error.empty()) {
      ASSERT_NE(response.find("error"), nullptr) << c.label << ": " << line;
      EXPECT_EQ(json::to_compact(*response.find("error")), c.error) << c.label;
      continue;
    }
    ASSERT_NE(response.find("result"), nullptr) << c.label << ": " << line;
    json::Object disk = response.find("result")->find("disk")->as_object();
    disk.erase("used");  // the one figure that may move between two calls
    // The first case, without params, sets the reference. An empty object, a null path, "~" and
    // unknown keys must then all give the same disk, the home directory's.
    if (!home_disk) home_disk = json::Value(disk);
    EXPECT_EQ(json::Value(disk), *home_disk) << c.label;
  }
}

// A home directory whose name is not UTF-8 exists under its own bytes: its disk is measured, not
// reported missing under its display text.
TEST(StatsGet, HomeThatIsNotUtf8) {
  TempDir tmp;
  // In UTF-8 the byte 0xE9 opens a three-byte sequence. Here it ends the name, so the name is not
  // valid UTF-8.
  const std::string home = tmp / "caf\xe9";
  IVRA_MAKE_FIXTURE(::mkdir(home.c_str(), 0700));
  RunResult r = run({"serve"}, {.input = request(1, "stats.get") + request(2, "stats.get", R"({"path":"~"})"),
                                .env = {{"HOME", home}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::istringstream lines(r.out);
  std::string line;
  // Id 1 reaches the home directory by default and id 2 through "~"; both ways must keep the raw
  // bytes.
  for (int id = 1; id <= 2; ++id) {
    ASSERT_TRUE(std::getline(lines, line)) << id;
    json::Value response = parse(line);
    ASSERT_NE(response.find("result"), nullptr) << line;
    EXPECT_GT(u64_at(*response.find("result"), "disk", "total"), 0u) << line;
  }
}

TEST(ThreadedSubscribe, ResultsAndClamping) {
  struct Case {
    const char* label;
    std::string params;
    std::string response;  // with id 0, replaced by the request's id
  };
  const auto error = [](const std::string& message) {
    return R"({"error":{"code":-32602,"message":")" + message + R"("},"id":0,"jsonrpc":"2.0"})";
  };
  // The order matters: the first case must run before any tick thread exists, and the second must
  // be the one that starts it. 1000.0 and 1e3 are whole in value but refused for their spelling.
  // An interval of 0 is accepted even with a relative path.
  const Case cases[] = {
      {"0 before any thread", R"({"interval_ms":0})", subscribed(0, 0)},
      {"1 becomes 250", R"({"interval_ms":1})", subscribed(0, 250)},
      {"250 stays", R"({"interval_ms":250})", subscribed(0, 250)},
      {"above an hour becomes an hour", R"({"interval_ms":3600001})", subscribed(0, 3600000)},
      {"null means 1000", R"({"interval_ms":null})", subscribed(0, 1000)},
      {"no params mean 1000", "", subscribed(0, 1000)},
      {"a fraction", R"({"interval_ms":1000.0})", error("interval_ms must be a non-negative integer")},
      {"an exponent", R"({"interval_ms":1e3})", error("interval_ms must be a non-negative integer")},
      {"negative", R"({"interval_ms":-5})", error("interval_ms must be a non-negative integer")},
      {"a string", R"({"interval_ms":"1000"})", error("interval_ms must be a number")},
      {"a boolean", R"({"interval_ms":true})", error("interval_ms must be a number")},
      {"both wrong: the interval's error", R"({"interval_ms":-1,"path":5})",
       error("interval_ms must be a non-negative integer")},
      {"path not a string", R"({"path":5})", error("path must be a string")},
      {"pause with any path", R"({"interval_ms":0,"path":"rel"})", subscribed(0, 0)},
  };
  ServeProcess helper;
  const int base = settled_thread_count(helper);
  int started = 0;
  int id = 0;
  for (const Case& c : cases) {
    helper.send(request(++id, "stats.subscribe", c.params));
    std::string expected = c.response;
    // The six characters "id":0 are swapped for the real id, so case 7 expects "id":7. The search
    // cannot hit "interval_ms":0, as the key's name is part of it.
    expected.replace(expected.find(R"("id":0)"), 6, R"("id":)" + std::to_string(id));
    std::optional<std::string> line;
    // Earlier cases leave a subscription running, so ticks may come before the answer and are
    // skipped. A missing line ends the loop and shows up as "(none)".
    do line = helper.read_line();
    while (line && is_tick(*line));
    EXPECT_EQ(line.value_or("(none)"), expected) << c.label;
    if (id == 1) {
      EXPECT_EQ(thread_count(helper.pid()), base) << "a pause before any thread starts none";
    }
    if (id == 2) started = thread_count(helper.pid());
  }
  EXPECT_GT(started, base);
  EXPECT_EQ(thread_count(helper.pid()), started) << "one tick thread for many subscribes";
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.err(), "");
}

TEST(ThreadedSubscribe, TicksArriveBetweenAnswers) {
  ServeProcess helper;
  auto start = Clock::now();
  helper.send(request(1, "stats.subscribe", R"({"interval_ms":250})"));
  ASSERT_EQ(helper.read_line(), subscribed(1, 250));
  std::vector<long> ticks_ms;  // since the subscribe was sent
  int sent = 1, answered = 1;
  auto next_send = Clock::now();
  auto sending = [&] { return Clock::now() - start < milliseconds(1300); };
  while (sending() || answered < sent) {
    if (Clock::now() >= next_send && sending()) {
      helper.send(request(++sent, "stats.get"));  // samples on the serve thread beside the ticks
      next_send += milliseconds(100);
    }
    // Until the next request is due; once all are sent, as long as the last answers take.
    auto wait = sending() ? std::chrono::ceil<milliseconds>(next_send - Clock::now()) : milliseconds(10000);
    auto line = helper.read_line(std::max(wait, milliseconds(0)));
    if (!line) {
      // Only a guard against a hang: a sanitizer build on a busy machine answers slowly.
      ASSERT_LT(elapsed_ms(start), 60000) << "answers stopped";
      continue;
    }
    json::Value message = parse(*line);
    if (is_tick(*line)) {
      ticks_ms.push_back(elapsed_ms(start));
      const json::Value* params = message.find("params");
      ASSERT_NE(params, nullptr) << *line;
      EXPECT_EQ(params->as_object().size(), 7u) << *line;
      EXPECT_EQ(message.find("id"), nullptr) << *line;
    } else {
      ASSERT_NE(message.find("id"), nullptr) << *line;
      EXPECT_EQ(message.find("id")->as_u64(), static_cast<std::uint64_t>(++answered)) << *line;
      EXPECT_NE(message.find("result"), nullptr) << *line;
    }
  }
  ASSERT_GE(ticks_ms.size(), 3u);
  EXPECT_GE(ticks_ms[0], 370) << "one interval plus the first sample's 120 ms";
  // Seen from the client, so scheduling delays blur the 250 ms spacing; a tick loop gone wild
  // would still show.
  for (std::size_t i = 1; i < ticks_ms.size(); ++i) EXPECT_GE(ticks_ms[i] - ticks_ms[i - 1], 100) << i;
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.err(), "");
}

TEST(ThreadedSubscribe, PauseAndResumeOnTheSameThread) {
  ServeProcess helper;
  helper.send(notify("stats.subscribe", R"({"interval_ms":250})"));  // takes effect unanswered
  // A notification gets no answer, so the first line to arrive must already be a tick.
  auto first = helper.read_line(milliseconds(3000));
  ASSERT_TRUE(first && is_tick(*first)) << first.value_or("(none)");
  const int running = thread_count(helper.pid());

  helper.send(request(1, "stats.subscribe", R"({"interval_ms":0})"));
  std::optional<std::string> line;
  do line = helper.read_line();
  while (line && is_tick(*line));
  ASSERT_EQ(line, subscribed(1, 0));
  int late_ticks = 0;
  auto paused = Clock::now();
  // 600 ms covers two full intervals of 250 ms, so a thread that ignored the pause would normally
  // deliver more than the one late tick allowed.
  while (Clock::now() - paused < milliseconds(600)) {
    if (auto l = helper.read_line(milliseconds(50)); l && is_tick(*l)) ++late_ticks;
  }
  EXPECT_LE(late_ticks, 1) << "only a sample already being taken may still arrive";

  helper.send(request(2, "stats.subscribe", R"({"interval_ms":250})"));
  do line = helper.read_line();
  while (line && is_tick(*line));
  ASSERT_EQ(line, subscribed(2, 250));
  auto resumed = helper.read_line(milliseconds(3000));
  EXPECT_TRUE(resumed && is_tick(*resumed)) << resumed.value_or("(none)");
  // An unchanged count means the paused thread stayed alive and resuming did not start a second
  // one.
  EXPECT_EQ(thread_count(helper.pid()), running);
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.err(), "");
}

TEST(ThreadedSubscribe, UnusablePathFailsEachTickUntilCleared) {
  ServeProcess helper;
  helper.send(request(1, "stats.subscribe", R"({"interval_ms":250,"path":"rel"})"));
  // The relative path is not refused here: the subscribe succeeds, and the path is judged only
  // when a sample is taken.
  ASSERT_EQ(helper.read_line(), subscribed(1, 250));
  // Silence is the expected outcome. The 900 ms give the 250 ms interval time for at least the two
  // failures that the check on standard error asks for.
  auto tick = helper.read_line(milliseconds(900));
  EXPECT_FALSE(tick) << *tick;
  helper.send(request(2, "stats.subscribe", R"({"interval_ms":250})"));  // back to the home directory
  ASSERT_EQ(helper.read_line(), subscribed(2, 250));
  tick = helper.read_line(milliseconds(3000));
  EXPECT_TRUE(tick && is_tick(*tick)) << tick.value_or("(none)");
  EXPECT_EQ(helper.finish(), 0);

  const std::string failure =
      "ivra-helper: stats.tick failed: [-32602] path \"rel\" must be absolute or start with ~/\n";
  const std::string& err = helper.err();
  ASSERT_GE(err.size(), 2 * failure.size()) << err;
  // Standard error must be nothing but repeats of this one message. Stepping by its length makes
  // any other text, or a cut-off last copy, fail the comparison.
  for (std::size_t at = 0; at < err.size(); at += failure.size()) {
    EXPECT_EQ(err.substr(at, failure.size()), failure) << err;
  }
}

// A subscription's path stays with it through the requests that follow: each request's answer
// lets its own changes take effect, and none but a stats.subscribe's may touch the ticks' path.
TEST(ThreadedSubscribe, RequestsAfterASubscriptionWithAPathKeepItsTicks) {
  ServeProcess helper;
  helper.send(request(1, "stats.subscribe", R"({"interval_ms":250,"path":"/"})"));
  ASSERT_EQ(helper.read_line(), subscribed(1, 250));
  const char* const requests[] = {"hello", "stats.get", "nope"};
  int id = 1;
  bool ticking = true;  // until a tick fails to come; standard error then tells why
  for (const char* method : requests) {
    helper.send(request(++id, method));
    std::optional<std::string> line;
    do line = helper.read_line(milliseconds(10000));
    while (line && is_tick(*line));
    ASSERT_TRUE(line) << method << ": no answer";
    EXPECT_NE(line->find(R"("id":)" + std::to_string(id) + ","), std::string::npos) << *line;
    for (int ticks = 0; ticking && ticks < 2; ++ticks) {
      auto tick = helper.read_line(milliseconds(3000));
      ticking = tick && is_tick(*tick);
      EXPECT_TRUE(ticking) << "after " << method << ": " << tick.value_or("(no tick)");
    }
    if (!ticking) break;
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.err(), "");
}

TEST(ThreadedSubscribe, FailedWriteEndsTheThreadForGood) {
  ServeProcess helper;
  helper.send(request(1, "stats.subscribe", R"({"interval_ms":250})"));
  ASSERT_EQ(helper.read_line(), subscribed(1, 250));
  const int running = thread_count(helper.pid());
  // With no reader left on the pipe, the next tick's write fails, and that is what ends the
  // thread.
  helper.close_output_reader();
  // Exactly one thread fewer means that the tick thread has gone while the process itself lives
  // on.
  EXPECT_TRUE(await_thread_count(helper.pid(), running - 1, milliseconds(3000))) << "the tick's write fails";
  // Sent as a notification because no answer could be read any more. The 500 ms that follow give a
  // wrongly restarted thread time to show up in the count.
  helper.send(notify("stats.subscribe", R"({"interval_ms":250})"));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(thread_count(helper.pid()), running - 1) << "no thread runs again";
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.err(), "");
}

}  // namespace
}  // namespace ivra::testing

// The sampler against a scripted platform: order of steps, failures, the baseline rule, clamps
// and fallbacks. The fake's clocks and sleep are counters, so nothing here really waits.
#include <errno.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "jsonrpc.h"
#include "paths.h"
#include "stats/counters.h"
#include "stats/platform.h"
#include "stats/sampler.h"

namespace ivra::stats {
namespace {

// Each test scripts a FakePlatform by assigning its members, then hands it to the code under test
// and checks the results. Most go through sample_stats, which takes the platform, an optional path
// and a CpuBaseline slot and gives a snapshot or an error; the fake's call log and sleeps show
// what it did on the way. The slot is the state that carries from one call to the next, so table
// tests make a new fake and slot for each case, while the baseline tests keep one pair through
// several calls. The later tests call smaller pieces directly: the percentage, the network sums,
// the tick totals, the choice of counters and the JSON form.
constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();

// Answers every operation from its members and logs the calls in order.
class FakePlatform final : public Platform {
 public:
  // Block size, fragment size, blocks, free blocks: 1000 blocks less 400 free give 600 * 4096
  // bytes used.
  Expected<FsSize, OsError> fs = FsSize{4096, 4096, 1000, 400};
  std::optional<std::string> mount = "/data";
  Result<std::int64_t> boot = std::int64_t{1000};
  WallTime wall{5000, 0};
  Result<LoadAverages> load = LoadAverages{{1.5, 2.0, 0.25}};
  // Samples are user, system, idle, nice. Mutable, like the log and the clock, because the const
  // platform calls consume or change them.
  mutable std::deque<Result<CpuTicks>> cpu{CpuTicks{10, 5, 80, 5}};  // the last one repeats
  // Total bytes, used pages, page size: 128 pages of 16384 bytes are 2 MiB used out of 1 GiB.
  Result<MemoryFigures> memory_figures = MemoryFigures{std::uint64_t{1} << 30, 128, 16384};
  Result<std::vector<InterfaceAddress>> interface_list =
      std::vector<InterfaceAddress>{{false, AddressFamily::link, LinkCounters{700, 300}}};
  mutable int interruptions = 0;  // nanosleep calls to interrupt before one completes

  // Starts at 100 s rather than 0 so that a test can set the clock back a few seconds and still
  // have a positive time.
  mutable MonoTime mono{100, 0};
  mutable std::vector<std::string> calls;
  mutable std::vector<SleepTime> sleeps;

  // Goes through total nanoseconds so that the fraction carries into the seconds: 100 s plus 1250
  // ms becomes 101 s and 250,000,000 ns. A negative argument sets the clock back, as BaselineRule
  // does; the result must not fall below zero, since the division would then leave negative
  // nanoseconds.
  void advance_ms(std::int64_t ms) const {
    std::int64_t ns = mono.seconds * 1'000'000'000 + mono.nanoseconds + ms * 1'000'000;
    mono = MonoTime{ns / 1'000'000'000, ns % 1'000'000'000};
  }

  Expected<FsSize, OsError> file_system(const std::string& path) const override {
    calls.push_back("statvfs " + path);
    return fs;
  }
  std::optional<std::string> mount_point(const std::string& path) const override {
    calls.push_back("statfs " + path);
    return mount;
  }
  Result<std::int64_t> boot_time() const override {
    calls.push_back("boot time");
    return boot;
  }
  WallTime wall_clock() const override {
    calls.push_back("wall");
    return wall;
  }
  MonoTime monotonic_clock() const override {
    calls.push_back("monotonic");
    return mono;
  }
  Result<LoadAverages> load_averages() const override {
    calls.push_back("load");
    return load;
  }
  // Hands out the scripted samples in turn. The last one is kept, so the deque must hold at least
  // one entry, and a script with a single entry answers any further reading with unmoved counters.
  Result<CpuTicks> cpu_ticks() const override {
    calls.push_back("cpu");
    Result<CpuTicks> t = cpu.front();
    if (cpu.size() > 1) cpu.pop_front();
    return t;
  }
  Result<MemoryFigures> memory() const override {
    calls.push_back("memory");
    return memory_figures;
  }
  Result<std::vector<InterfaceAddress>> interfaces() const override {
    calls.push_back("interfaces");
    return interface_list;
  }
  // While interruptions remain, 50 ms pass and the call reports EINTR with the time still to
  // sleep. The remainder is taken from the nanosecond part alone, so an interrupted request needs
  // at least 50 ms there, as one of 120 ms has.
  SleepResult nanosleep(SleepTime d) const override {
    calls.push_back("nanosleep");
    sleeps.push_back(d);
    if (interruptions > 0) {
      --interruptions;
      advance_ms(50);
      return SleepResult{EINTR, SleepTime{d.seconds, d.nanoseconds - 50'000'000}};
    }
    // A completed sleep moves the fake clock by the time asked for, in whole milliseconds, so time
    // stamps read afterwards show it.
    advance_ms(d.seconds * 1000 + d.nanoseconds / 1'000'000);
    return SleepResult{};
  }
};

const std::optional<std::string> PATH = std::string("/data/x");

TEST(StatsSampler, StepsInOrder) {
  FakePlatform fake;
  CpuBaseline slot;
  auto snapshot = sample_stats(fake, PATH, slot);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message();
  const std::vector<std::string> expected = {
      "statvfs /data/x", "statfs /data/x", "boot time", "wall",      "load", "cpu",
      "monotonic",       "nanosleep",      "cpu",       "monotonic",  // an empty slot: two samples 120 ms apart
      "memory",          "interfaces"};
  // The order decides what a failed call leaves behind: the CPU step comes before memory and
  // interfaces, so a failure in those two finds the slot already filled.
  EXPECT_EQ(fake.calls, expected);
  const StatsSnapshot& s = snapshot.value();
  // Wall clock 5000 less boot time 1000.
  EXPECT_EQ(s.uptime_s, 4000u);
  EXPECT_EQ(s.disk.mount, "/data");
  EXPECT_EQ(s.disk.total, 1000u * 4096);
  EXPECT_EQ(s.disk.used, 600u * 4096);
  EXPECT_EQ(s.mem.total, std::uint64_t{1} << 30);
  EXPECT_EQ(s.mem.used, 128u * 16384);
  EXPECT_EQ(s.net.rx_bytes, 700u);
  EXPECT_EQ(s.net.tx_bytes, 300u);
  EXPECT_EQ(s.load[1], 2.0);
}

TEST(StatsSampler, NoPathMeansTheHomeDirectory) {
  FakePlatform fake;
  CpuBaseline slot;
  ASSERT_TRUE(sample_stats(fake, std::nullopt, slot).ok());
  // The expected path comes from home_dir() too, so the test holds on any machine where that gives
  // a value.
  EXPECT_EQ(fake.calls.front(), "statvfs " + display_path(home_dir().value()));
}

// A path that is not UTF-8 exists under its own bytes; its display text is only for errors.
TEST(StatsSampler, DiskCallsGetThePathsOwnBytes) {
  FakePlatform fake;
  CpuBaseline slot;
  // The byte E9 at the end begins a multi-byte UTF-8 sequence that never continues, so the path is
  // not valid UTF-8.
  const std::string raw = "/home/caf\xe9";
  ASSERT_TRUE(sample_stats(fake, raw, slot).ok());
  ASSERT_GE(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[0], "statvfs " + raw);
  EXPECT_EQ(fake.calls[1], "statfs " + raw);
  // Fails the first step of a second call, to see how the error shows the same path.
  fake.fs = OsError::from_errno(ENOENT);
  auto failed = sample_stats(fake, raw, slot);
  ASSERT_FALSE(failed.ok());
  // The three bytes EF BF BD are U+FFFD, the replacement character, standing for the one bad byte
  // in both the message and the JSON data.
  EXPECT_EQ(failed.error().message(), "statvfs /home/caf\xef\xbf\xbd: No such file or directory (os error 2)");
  EXPECT_EQ(json::to_compact(*rpc_error(failed.error()).data),
            "{\"errno\":2,\"op\":\"statvfs\",\"path\":\"/home/caf\xef\xbf\xbd\"}");
}

TEST(StatsSampler, FailuresEndTheCallWithTheirStepsError) {
  struct Case {
    const char* label;
    std::function<void(FakePlatform&)> script;
    std::optional<std::string> path;
    std::int64_t code;
    std::string message;
    // Empty where the error does not come from an operating system call; the reply must then carry
    // no data at all.
    std::optional<std::string> data;  // compact JSON of the io-failure data
    // Whether the CPU step had finished when the call failed. It is true for the memory and
    // interface failures, which come after it.
    bool slot_filled;
  };
  auto none = [](FakePlatform&) {};
  // The errors are scripted, so messages of macOS calls are checked on whatever system runs the
  // test. The NUL case passes its length, 4, because a string built from the bare literal would
  // end at "/a".
  const std::vector<Case> cases = {
      {"empty path", none, "", -32602, "path must not be empty", {}, false},
      {"relative path", none, "rel", -32602, "path \"rel\" must be absolute or start with ~/", {}, false},
      {"interior NUL", none, std::string("/a\0b", 4), -32602, "path contains an interior NUL byte", {}, false},
      {"statvfs fails", [](FakePlatform& f) { f.fs = OsError::from_errno(ENOENT); }, PATH, -32000,
       "statvfs /data/x: No such file or directory (os error 2)", R"({"errno":2,"op":"statvfs","path":"/data/x"})",
       false},
      {"boot time unreadable",
       [](FakePlatform& f) { f.boot = Error::os_call("sysctl", "kern.boottime", OsError::from_errno(EPERM)); }, PATH,
       -32000, "sysctl kern.boottime: Operation not permitted (os error 1)",
       R"({"errno":1,"op":"sysctl","path":"kern.boottime"})", false},
      {"boot time of another size",
       [](FakePlatform& f) { f.boot = Error::failure("sysctl kern.boottime: returned 8 bytes, expected 16"); },
       PATH,
       -32000,
       "sysctl kern.boottime: returned 8 bytes, expected 16",
       {},
       false},
      {"clock before 1970",
       [](FakePlatform& f) {
         // One second before 1970 plus 500 ns is still before 1970: the positive nanoseconds must
         // not hide the negative seconds.
         f.wall = {-1, 500};
       },
       PATH,
       -32000,
       "system clock is before 1970",
       {},
       false},
      {"two load averages",
       [](FakePlatform& f) { f.load = Error::failure("getloadavg returned fewer than 3 samples"); },
       PATH,
       -32000,
       "getloadavg returned fewer than 3 samples",
       {},
       false},
      {"sysinfo fails", [](FakePlatform& f) { f.load = Error::os_call("sysinfo", "", OsError::from_errno(EFAULT)); },
       PATH, -32000, "sysinfo : Bad address (os error 14)", R"({"errno":14,"op":"sysinfo","path":""})", false},
      {"first CPU read fails",
       [](FakePlatform& f) { f.cpu = {Error::failure("host_statistics(HOST_CPU_LOAD_INFO) failed: kern_return 5")}; },
       PATH,
       -32000,
       "host_statistics(HOST_CPU_LOAD_INFO) failed: kern_return 5",
       {},
       false},
      {"second CPU read fails",
       [](FakePlatform& f) {
         // The first reading succeeds and the second, after the sleep, fails. The slot must stay
         // empty: a lone first sample is not kept.
         f.cpu = {CpuTicks{1, 1, 1, 1}, Error::failure("host_statistics(HOST_CPU_LOAD_INFO) failed: kern_return -308")};
       },
       PATH,
       -32000,
       "host_statistics(HOST_CPU_LOAD_INFO) failed: kern_return -308",
       {},
       false},
      {"memory size unreadable",
       [](FakePlatform& f) { f.memory_figures = Error::os_call("sysctl", "hw.memsize", OsError::from_errno(ENOENT)); },
       PATH, -32000, "sysctl hw.memsize: No such file or directory (os error 2)",
       R"({"errno":2,"op":"sysctl","path":"hw.memsize"})", true},
      {"memory size of another size",
       [](FakePlatform& f) { f.memory_figures = Error::failure("sysctl hw.memsize: returned 4 bytes, expected 8"); },
       PATH,
       -32000,
       "sysctl hw.memsize: returned 4 bytes, expected 8",
       {},
       true},
      {"VM counts fail",
       [](FakePlatform& f) {
         f.memory_figures = Error::failure("host_statistics64(HOST_VM_INFO64) failed: kern_return 2");
       },
       PATH,
       -32000,
       "host_statistics64(HOST_VM_INFO64) failed: kern_return 2",
       {},
       true},
      {"getifaddrs fails",
       [](FakePlatform& f) { f.interface_list = Error::os_call("getifaddrs", "", OsError::from_errno(EMFILE)); }, PATH,
       -32000, "getifaddrs : Too many open files (os error 24)", R"({"errno":24,"op":"getifaddrs","path":""})", true},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    c.script(fake);
    // A new slot for each case, so that a filled one can only be the work of this call.
    CpuBaseline slot;
    auto result = sample_stats(fake, c.path, slot);
    ASSERT_FALSE(result.ok()) << c.label;
    // The error in the form the protocol edge gives it.
    const RpcError error = rpc_error(result.error());
    EXPECT_EQ(error.code, c.code) << c.label;
    EXPECT_EQ(error.message, c.message) << c.label;
    EXPECT_EQ(error.data ? std::optional(json::to_compact(*error.data)) : std::nullopt, c.data) << c.label;
    EXPECT_EQ(slot.has_value(), c.slot_filled) << c.label;
  }
}

TEST(StatsSampler, BaselineRule) {
  struct Step {
    const char* label;
    // May be negative, for a clock that has gone backwards.
    std::int64_t advance_ms;  // on the monotonic clock before the call
    // The readings the step should consume. With one entry a second reading would repeat it, so
    // the sleeps flag is what shows that a single sample was enough.
    std::vector<CpuTicks> ticks;
    bool sleeps;
    double cpu_pct;
  };
  // From a to b the total goes from 100 to 140 and idle from 90 to 120, so 10 of 40 ticks were
  // busy: 25%. From b to c idle grows by 10 of 40: 75%. The next two pairs repeat this pattern.
  const CpuTicks a{10, 0, 90, 0};   // total 100, idle 90
  const CpuTicks b{20, 0, 120, 0};  // each next one: 40 ticks more, 10 or 30 of them busy
  const CpuTicks c{50, 0, 130, 0};
  const CpuTicks d{60, 0, 160, 0};
  const CpuTicks e{90, 0, 170, 0};
  // The rows depend on their order, each starting from the sample the row before stored. The
  // percentages show which baseline was used: in the backwards row the slot holds d with total
  // 220, and 25.0 comes from the new pair a and b, as d to b would give 0.0. In the 30 s row the
  // slot holds b; measured from it, c would have served at once with 75.0, but the pair c and d
  // gives 25.0. In the last row the counters have not moved, and a clock 5 s behind must not pass
  // for 120 ms gone by, so the call sleeps.
  const std::vector<Step> steps = {
      {"an empty slot takes two samples", 0, {a, b}, true, 25.0},
      {"unmoved and under 120 ms: sleeps again", 10, {b, c}, true, 75.0},
      {"unmoved 200 ms later: the stored sample serves", 200, {c}, false, 0.0},
      {"moved counters serve at once", 1, {d}, false, 25.0},
      {"a total gone backwards under 120 ms sleeps", 1, {a, b}, true, 25.0},
      {"a baseline 30 s old is ignored", 30'000, {c, d}, true, 25.0},
      {"a clock behind the baseline counts as no time", -5'000, {e}, false, 75.0},
      {"...and never as 120 ms", -5'000, {e, e}, true, 0.0},
  };
  FakePlatform fake;
  CpuBaseline slot;
  for (const Step& step : steps) {
    fake.advance_ms(step.advance_ms);
    // Replaces the sample left over from the step before, which would otherwise be read first.
    fake.cpu.assign(step.ticks.begin(), step.ticks.end());
    fake.sleeps.clear();
    auto result = sample_stats(fake, PATH, slot);
    ASSERT_TRUE(result.ok()) << step.label;
    EXPECT_EQ(!fake.sleeps.empty(), step.sleeps) << step.label;
    EXPECT_EQ(result.value().cpu_pct, step.cpu_pct) << step.label;
    ASSERT_TRUE(slot.has_value()) << step.label;
    // User plus idle is the whole total here, since system and nice are 0 in a to e.
    EXPECT_EQ(slot->total_ticks, step.ticks.back().user + step.ticks.back().idle) << step.label;
    // The fake clock moves only in sleeps and advance_ms, so a stamp taken before the sleep would
    // be 120 ms behind it here.
    EXPECT_EQ(slot->taken_at.seconds, fake.mono.seconds) << step.label;  // read after the samples
    EXPECT_EQ(slot->taken_at.nanoseconds, fake.mono.nanoseconds) << step.label;
  }
}

TEST(StatsSampler, FailureAfterTheCpuStepStillUpdatesTheSlot) {
  FakePlatform fake;
  CpuBaseline slot;
  ASSERT_TRUE(sample_stats(fake, PATH, slot).ok());
  fake.advance_ms(200);
  // Total 150, idle 120: the counters have moved since the first call, so this one sample is
  // enough, and it is stored before the interfaces fail.
  fake.cpu = {CpuTicks{30, 0, 120, 0}};
  fake.interface_list = Error::os_call("getifaddrs", "", OsError::from_errno(EMFILE));
  ASSERT_FALSE(sample_stats(fake, PATH, slot).ok());
  EXPECT_EQ(slot->total_ticks, 150u);
  fake.interface_list = std::vector<InterfaceAddress>{};
  fake.advance_ms(200);
  fake.cpu = {CpuTicks{40, 0, 130, 0}};
  auto next = sample_stats(fake, PATH, slot);
  ASSERT_TRUE(next.ok());
  // From total 150 and idle 120 to 170 and 130, 10 of 20 ticks were busy. Had the slot kept the
  // first call's sample, total 100 and idle 80, the answer would be 20 of 70, or 28.6.
  EXPECT_EQ(next.value().cpu_pct, 50.0);  // measured from the failed call's sample
}

TEST(StatsSampler, SleepResumesAfterSignals) {
  FakePlatform fake;
  fake.interruptions = 2;
  sleep_fully(fake, 120);
  ASSERT_EQ(fake.sleeps.size(), 3u);
  // Each new sleep asks for what the interrupted one left: 120 ms, then 70, then 20, which
  // completes. Asking for the full 120 ms again would stretch the wait with each signal.
  const std::int64_t expected_ns[] = {120'000'000, 70'000'000, 20'000'000};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(fake.sleeps[i].seconds, 0);
    EXPECT_EQ(fake.sleeps[i].nanoseconds, expected_ns[i]);
  }
  fake.sleeps.clear();
  sleep_fully(fake, 3'600'000);
  EXPECT_EQ(fake.sleeps[0].seconds, 3600);
  EXPECT_EQ(fake.sleeps[0].nanoseconds, 0);
  fake.sleeps.clear();
  // Whole seconds must be split off, because nanosleep refuses a nanosecond part of 1,000,000,000
  // or more.
  sleep_fully(fake, 1250);
  EXPECT_EQ(fake.sleeps[0].seconds, 1);
  EXPECT_EQ(fake.sleeps[0].nanoseconds, 250'000'000);
}

TEST(StatsSampler, CpuPercent) {
  struct Case {
    const char* label;
    // Total ticks, then idle ticks; the time stamp is left at its default, as the percentage does
    // not depend on it here.
    CpuSample baseline, current;
    double expected;
  };
  // The busy share is the growth of the total less the growth of idle, kept within 0 and 100. 1 of
  // 16 is exactly 6.25, a true tie that binary holds exactly, so it shows the rounding rule: half
  // to even would give 6.2. An unmoved total gives 0.0 even though idle fell, which also keeps a
  // zero out of the division. Idle going backwards counts as no idle time, hence 100.0.
  const Case cases[] = {
      {"1 of 16 rounds half up", {0, 0}, {16, 15}, 6.3},
      {"1 of 3", {0, 0}, {3, 2}, 33.3},
      {"2 of 3", {0, 0}, {3, 1}, 66.7},
      {"total backwards", {100, 50}, {90, 40}, 0.0},
      {"total unmoved", {100, 50}, {100, 40}, 0.0},
      {"idle backwards", {100, 50}, {120, 40}, 100.0},
      {"all idle", {100, 50}, {120, 70}, 0.0},
      {"all busy", {100, 50}, {120, 50}, 100.0},
      {"idle grew more than total", {100, 50}, {110, 80}, 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(cpu_percent(c.baseline, c.current), c.expected) << c.label;
}

TEST(StatsSampler, MemoryUsed) {
  struct Case {
    const char* label;
    std::uint64_t used_pages;
    std::uint64_t page;
    std::uint64_t total, used;
  };
  // In the capped row, 2^20 pages of 16 KiB are 16 GiB, cut to the 1 GiB total. In the saturating
  // row the total is the largest value too, so the cap cannot hide a wrap: a wrapped product would
  // show as 2^64 - 4096.
  const Case cases[] = {
      // Pages of the size the platform counts them in: under Rosetta the 16 KiB pages of the
      // kernel, not the 4 KiB an x86-64 process is told of, which would show a quarter.
      {"pages of the size they are counted in", 6, 16384, 1 << 30, 6 * 16384},
      {"page size unknown falls back to 4096", 6, 0, 1 << 30, 6 * 4096},
      {"capped at the total", 1u << 20, 16384, 1 << 30, 1 << 30},
      {"the product saturates", MAX_U64, 4096, MAX_U64, MAX_U64},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    // The order differs from that of the Case: total, used pages, page size.
    fake.memory_figures = MemoryFigures{c.total, c.used_pages, c.page};
    CpuBaseline slot;
    auto s = sample_stats(fake, PATH, slot);
    ASSERT_TRUE(s.ok()) << c.label;
    EXPECT_EQ(s.value().mem.used, c.used) << c.label;
  }
}

TEST(StatsSampler, DiskFiguresAndMountFallback) {
  struct Case {
    const char* label;
    FsSize fs;
    std::optional<std::string> mount;
    std::string expected_mount;
    std::uint64_t total, used;
  };
  // 1101 bytes with the slash, so the cut to 1024 keeps the slash and 1023 letters.
  const std::string long_name = "/" + std::string(1100, 'm');
  // Sizes are blocks times the fragment size, or the block size when the fragment size is 0: 100 *
  // 512 = 51200 in total, and 60 * 512 = 30720 used. More free than total gives 0 used, not a
  // wrapped difference. A mount name that is absent, empty or not UTF-8 becomes "/" and does not
  // fail the call.
  const Case cases[] = {
      {"fragment size wins", {65536, 512, 100, 40}, "/v", "/v", 51200, 30720},
      {"fragment size 0 uses block size", {4096, 0, 100, 40}, "/v", "/v", 409600, 245760},
      {"more free than total", {4096, 4096, 100, 140}, "/v", "/v", 409600, 0},
      {"products saturate", {0, 1u << 20, MAX_U64 / 2, 0}, "/v", "/v", MAX_U64, MAX_U64},
      {"statfs fails", {4096, 4096, 1, 1}, std::nullopt, "/", 4096, 0},
      {"empty mount name", {4096, 4096, 1, 1}, "", "/", 4096, 0},
      {"mount name not UTF-8", {4096, 4096, 1, 1}, "/vol\xff", "/", 4096, 0},
      {"mount name ends at its NUL", {4096, 4096, 1, 1}, std::string("/mnt\0junk", 9), "/mnt", 4096, 0},
      {"mount name cut at 1024 bytes", {4096, 4096, 1, 1}, long_name, long_name.substr(0, 1024), 4096, 0},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    fake.fs = c.fs;
    fake.mount = c.mount;
    CpuBaseline slot;
    auto s = sample_stats(fake, PATH, slot);
    ASSERT_TRUE(s.ok()) << c.label;
    EXPECT_EQ(s.value().disk.mount, c.expected_mount) << c.label;
    EXPECT_EQ(s.value().disk.total, c.total) << c.label;
    EXPECT_EQ(s.value().disk.used, c.used) << c.label;
  }
}

TEST(StatsSampler, Uptime) {
  struct Case {
    const char* label;
    std::int64_t boot, wall;
    std::uint64_t expected;
  };
  // The widest pair differs by exactly 2^64 - 1, which fits the unsigned result but overflows a
  // signed 64-bit subtraction. A boot time after the clock gives 0, not a huge unsigned number.
  const Case cases[] = {
      {"seconds since boot", 1000, 5000, 4000},
      {"boot after the clock", 6000, 5000, 0},
      {"boot at the clock", 5000, 5000, 0},
      {"wide difference", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), MAX_U64},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    fake.boot = c.boot;
    // Nearly a full extra second, which must be dropped: the first case expects 4000, not 4001.
    fake.wall = {c.wall, 999'999'999};
    CpuBaseline slot;
    auto s = sample_stats(fake, PATH, slot);
    ASSERT_TRUE(s.ok()) << c.label;
    EXPECT_EQ(s.value().uptime_s, c.expected) << c.label;
  }
}

TEST(StatsSampler, NetworkTotals) {
  using E = InterfaceAddress;
  const auto link = AddressFamily::link;
  const auto other = AddressFamily::other;
  struct Case {
    const char* label;
    std::vector<InterfaceAddress> entries;
    std::uint64_t rx, tx;
  };
  // An entry counts when it is not loopback, its address family is link and it has counters. In
  // the mixed row the first and last pass: 1 + 10 received and 2 + 20 sent. In the saturating row
  // received bytes stop at the maximum, where a wrap would give 3, and sent bytes still add up to
  // 6 on their own.
  const Case cases[] = {
      {"no interfaces", {}, 0, 0},
      {"only loopback", {E{true, link, LinkCounters{5, 6}}}, 0, 0},
      {"link entries add up; others are skipped",
       {E{false, link, LinkCounters{1, 2}}, E{true, link, LinkCounters{100, 100}},
        E{false, other, LinkCounters{100, 100}}, E{false, std::nullopt, LinkCounters{100, 100}},
        E{false, link, std::nullopt}, E{false, link, LinkCounters{10, 20}}},
       11,
       22},
      {"sums saturate", {E{false, link, LinkCounters{MAX_U64 - 1, 1}}, E{false, link, LinkCounters{5, 5}}}, MAX_U64, 6},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    fake.interface_list = c.entries;
    auto totals = read_network_totals(fake);
    ASSERT_TRUE(totals.ok()) << c.label;
    EXPECT_EQ(totals.value().first, c.rx) << c.label;
    EXPECT_EQ(totals.value().second, c.tx) << c.label;
  }
}

// Per-processor counters are 32 bits: one that wraps between two samples still counts its growth.
TEST(TickTotals, AWrapCountsItsGrowth) {
  // 16 below 2^32, so a counter starting here wraps after 16 ticks.
  constexpr std::uint32_t NEAR_WRAP = 0xffff'fff0;
  // Keeps the last reading of each processor between calls, so the order of the add calls below
  // matters.
  TickTotals totals;
  const ProcessorTicks first[] = {{NEAR_WRAP, 100, 1000, 0}, {50, 50, NEAR_WRAP, 5}};
  const CpuTicks a = totals.add(first);
  // The first reading counts in full. The sum is already past 2^32, so the totals must be 64 bits
  // wide.
  EXPECT_EQ(a.user, std::uint64_t{NEAR_WRAP} + 50);
  EXPECT_EQ(a.idle, std::uint64_t{NEAR_WRAP} + 1000);
  // The first processor's user count and the second's idle count wrap: 0x20 and 0x10 ticks later.
  const ProcessorTicks second[] = {{0x10, 110, 1010, 0}, {60, 50, 0x0, 5}};
  const CpuTicks b = totals.add(second);
  // From 0xfffffff0 to 0x10 is 0x20 ticks, modulo 2^32; the second processor adds 60 - 50 = 10.
  EXPECT_EQ(b.user - a.user, 0x20u + 10);
  EXPECT_EQ(b.system - a.system, 10u);
  EXPECT_EQ(b.idle - a.idle, 10u + 0x10);
  EXPECT_EQ(b.nice, 5u);
  // 52 busy of 78 ticks: the percentage a sampler gets from the two totals (0.0 had they fallen).
  const auto sample = [](const CpuTicks& t) { return CpuSample{t.user + t.system + t.idle + t.nice, t.idle, {}}; };
  EXPECT_EQ(cpu_percent(sample(a), sample(b)), 66.7);
  // A processor that appears later adds its whole count; one that is gone adds nothing.
  const ProcessorTicks third[] = {{0x10, 110, 1010, 0}, {60, 50, 0, 5}, {7, 0, 0, 0}};
  EXPECT_EQ(totals.add(third).user - b.user, 7u);
  const ProcessorTicks fourth[] = {{0x11, 110, 1010, 0}};
  // The 7 of the third processor stay in the total though it is gone, and the first one moved from
  // 0x10 to 0x11: 7 + 1. Taking the departed counts out would make the total fall.
  EXPECT_EQ(totals.add(fourth).user - b.user, 8u);
}

// The tick thread and stats.get each sample the counters, then add them; when they add in the
// other order, the older sample comes second. It adds nothing, rather than every counter that
// moved wrapping to some 2^32 ticks, and the next sample counts from the newer one.
TEST(TickTotals, AnOlderSampleAddsNothing) {
  TickTotals totals;
  const ProcessorTicks start[] = {{1000, 500, 9000, 0}, {0xffff'fff0, 10, 20, 0}};
  const CpuTicks a = totals.add(start);
  const ProcessorTicks newer[] = {{1100, 520, 9100, 0}, {0x8, 15, 40, 0}};  // the second's user wraps
  // Taken between start and newer: the first processor's counts lie between the two, and the
  // second's user count has not wrapped yet.
  const ProcessorTicks older[] = {{1050, 510, 9050, 0}, {0xffff'fff8, 12, 30, 0}};
  const CpuTicks b = totals.add(newer);
  // 1100 - 1000 on the first processor, and 0x18 on the second, from 0xfffffff0 across the wrap to
  // 0x8.
  EXPECT_EQ(b.user - a.user, 100u + 0x18);
  const CpuTicks c = totals.add(older);
  // Taken as a wrap, 1050 after 1100 would add 4,294,967,246 ticks to user alone.
  EXPECT_EQ(c.user, b.user);
  EXPECT_EQ(c.system, b.system);
  EXPECT_EQ(c.idle, b.idle);
  EXPECT_EQ(c.nice, b.nice);
  const ProcessorTicks later[] = {{1110, 521, 9101, 1}, {0x9, 15, 41, 0}};
  const CpuTicks d = totals.add(later);
  // 10 and 1 ticks since the newer sample. Had the older one become the new reference, the
  // difference would be 60 + 17 and would count the same ticks twice.
  EXPECT_EQ(d.user - b.user, 11u);
  EXPECT_EQ(d.system - b.system, 1u);
  EXPECT_EQ(d.idle - b.idle, 2u);
  EXPECT_EQ(d.nice - b.nice, 1u);
}

TEST(CountersOf, TheRowServesOnlyItsOwnInterface) {
  // Row and listed figures differ, so the received bytes alone tell which of the two was chosen.
  // The row's are also too large for 32 bits.
  const LinkCounters row{1'000'000'000'000, 2'000'000'000'000};
  const LinkCounters listed{5, 6};
  struct Case {
    const char* label;
    std::optional<CounterRow> row;
    std::uint64_t rx;
  };
  // The row is used when its name equals the entry's name in full. On any mismatch, an empty name
  // or no row, the listed counters serve instead.
  const Case cases[] = {
      {"the entry's own row", CounterRow{"en0", row}, row.rx_bytes},
      {"an index reused by another interface", CounterRow{"utun3", row}, listed.rx_bytes},
      {"a name that only starts the same", CounterRow{"en01", row}, listed.rx_bytes},
      {"a row zero-filled while detaching", CounterRow{"", row}, listed.rx_bytes},
      {"no row", std::nullopt, listed.rx_bytes},
  };
  for (const Case& c : cases) EXPECT_EQ(counters_of("en0", c.row, listed).rx_bytes, c.rx) << c.label;
}

TEST(StatsSnapshotJson, KeysAndNumberForms) {
  // NaN has no JSON form and must come out as null. The largest 64-bit count must keep all its
  // digits, which a trip through a double would lose.
  StatsSnapshot s{"box",
                  86400,
                  {std::nan(""), 2.0, 1.5966796875},
                  0.0,
                  {17179869184, 9663676416},
                  {"/", 494384795648, 251658240000},
                  {MAX_U64, 0}};
  // Keys come out in alphabetical order, not in the order of the struct, and whole floating-point
  // values keep their ".0" while byte counts are plain integers.
  EXPECT_EQ(json::to_compact(stats_to_json(s)),
            R"({"cpu_pct":0.0,"disk":{"mount":"/","total":494384795648,"used":251658240000},)"
            R"("hostname":"box","load":[null,2.0,1.5966796875],"mem":{"total":17179869184,"used":9663676416},)"
            R"("net":{"rx_bytes":18446744073709551615,"tx_bytes":0},"uptime_s":86400})");
}

}  // namespace
}  // namespace ivra::stats

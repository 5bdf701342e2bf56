// Every allocation may fail: a sweep over one request of each method, and over a tick, with a
// build of the helper whose N-th allocation of that request or tick fails (tests/faults/
// fail_allocation.cpp), for N from 1 until the request completes without reaching it. At every N
// the request gets the out-of-memory error (a failed tick, its line on standard error), the next
// request is answered as usual, no descriptor stays open, and the sanitizer's leak check at exit
// finds nothing. The figures printed are the allocations each one makes.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json_reader.h"
#include "methods.h"
#include "support.h"

#ifdef IVRA_ALLOC_FAULTS_HELPER
namespace ivra {
// A row of the method table by its name, in the sweep's messages.
static void PrintTo(const Method& method, std::ostream* out) { *out << method.name; }
}  // namespace ivra
#endif

namespace ivra::testing {
namespace {

#ifdef IVRA_ALLOC_FAULTS_HELPER

using std::chrono::milliseconds;

// The helper's open descriptors, with the inode of a pipe or socket left out.
std::set<std::string> open_descriptors(pid_t pid) {
  std::set<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return out;
  while (const struct dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    char target[4096];
    const ssize_t n = ::readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
    std::string text = n < 0 ? "?" : std::string(target, static_cast<std::size_t>(n));
    text = text.substr(0, text.find(":["));
    out.insert(name + " " + text);
  }
  ::closedir(listing);
  return out;
}

// Descriptors that a tick holds while it reads /proc and /sys may be caught open; a leaked one
// stays. Asks again, a few times, while any is there.
std::set<std::string> settled_descriptors(pid_t pid) {
  std::set<std::string> fds;
  for (int tries = 0; tries < 20; ++tries) {
    fds = open_descriptors(pid);
    if (std::none_of(fds.begin(), fds.end(), [](const std::string& fd) {
          return fd.find(" /proc/") != std::string::npos || fd.find(" /sys/") != std::string::npos;
        })) {
      break;
    }
    ::usleep(50000);
  }
  return fds;
}

std::string with_id(const std::string& line, int id) {
  const std::size_t end = line.find(',');
  return R"({"id":)" + std::to_string(id) + line.substr(end);
}

std::string out_of_memory(const std::string& id, const std::string& what) {
  return R"({"error":{"code":-32000,"message":"out of memory while )" + what + R"("},"id":)" + id +
         R"(,"jsonrpc":"2.0"})";
}

// Whether `answer` is request `id`'s failure for want of memory: the out-of-memory error, or the
// error of a system call whose own allocation failed, -32000 with its errno: ENOMEM (opendir),
// or EAGAIN from pthread_create, which reports a failed allocation so.
bool failed_for_memory(const std::optional<std::string>& answer, const std::string& method, int id = 2) {
  if (!answer) return false;
  if (*answer == out_of_memory(std::to_string(id), "answering " + method) ||
      *answer == out_of_memory("null", "reading the request")) {
    return true;
  }
  const std::string head = R"({"error":{"code":-32000,)";
  const std::string tail = R"(},"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0"})";
  const bool system_error = answer->size() > head.size() + tail.size() && answer->rfind(head, 0) == 0 &&
                            answer->compare(answer->size() - tail.size(), tail.size(), tail) == 0;
  return system_error && (answer->find("(os error 12)\"") != std::string::npos ||
                          (method == "stats.subscribe" && answer->find("(os error 11)\"") != std::string::npos));
}

// `line` with every number as #: statistics differ from one sample to the next.
std::string figures_masked(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const bool figure = (line[i] >= '0' && line[i] <= '9') || line[i] == '.' || line[i] == '-';
    if (!figure) {
      out += line[i];
    } else if (out.empty() || out.back() != '#') {
      out += '#';
    }
  }
  return out;
}

// Whether every descriptor in `fds` is one of `allowed`: the helper keeps a few open on purpose
// once it has used them (/proc files it reads again), which a failed request may not have got to.
bool within(const std::set<std::string>& fds, const std::set<std::string>& allowed) {
  return std::includes(allowed.begin(), allowed.end(), fds.begin(), fds.end());
}

// The next line that is not a tick.
std::optional<std::string> next_answer(ServeProcess& helper) {
  for (;;) {
    std::optional<std::string> line = helper.read_line(milliseconds(30000));
    if (!line || line->find(R"("method":"stats.tick")") == std::string::npos) return line;
  }
}

class AllocationFailure : public ::testing::Test {
 protected:
  AllocationFailure() { fresh_home(); }

  // A home with what the method table's typical params name, the one before it gone: a call
  // that changes the host sees the same host at every attempt.
  void fresh_home() {
    std::filesystem::remove_all(home());
    std::filesystem::create_directory(home());
    make_typical_home(home());
  }

  // The helper installed into the home, so that uninstall.apply has files to remove.
  void install_into_home() {
    const RunResult installed = run({"install", "--from", helper_path()}, {.env = {{"HOME", home()}}});
    ASSERT_EQ(installed.status, 0) << installed.err;
  }

  std::string home() const { return tmp_ / "home"; }

  void SetUp() override {
    // The sweep runs its own build of the helper, whichever one the other tests run: once, in
    // the run against the helper built beside the tests (IVRA_TEST_HELPER unset or empty).
    if (helper_path() != std::string_view(IVRA_HELPER_PATH)) GTEST_SKIP() << "the sweep ran with the sanitizer build";
  }

  ServeOptions options(const std::string& failure) const {
    ServeOptions o{.env = {{"HOME", home()}}, .program = IVRA_ALLOC_FAULTS_HELPER};
    if (!failure.empty()) o.env["IVRA_FAIL_ALLOCATION"] = failure;
    return o;
  }

  // Sweeps the allocations of a typical call of `row` (a request with id 2, sent between two
  // hello requests); returns how many it makes. A call that changes the host gets a fresh home,
  // with the helper installed, at every attempt.
  int sweep_request(const Method& row) {
    const std::string method(row.name);
    const std::string line = request(2, method, std::string(row.typical_params));
    auto prepare = [&] {
      if (row.change != Change::host) return;
      fresh_home();
      install_into_home();
    };
    // Without a failure: the answers every run must give.
    prepare();
    ServeProcess clean(options(""));
    clean.send(request(1, "hello"));
    const std::optional<std::string> greeting = clean.read_line();
    clean.send(line);
    const std::optional<std::string> expected = next_answer(clean);
    clean.send(request(3, "hello"));
    // After an uninstall the greeting no longer offers the shim.
    const std::optional<std::string> greeting_after = next_answer(clean);
    const std::set<std::string> fds = settled_descriptors(clean.pid());
    EXPECT_EQ(clean.finish(), 0);
    EXPECT_EQ(clean.err(), "");
    if (!greeting || !expected || expected->find(R"("result")") == std::string::npos) {
      ADD_FAILURE() << "the request fails without a fault: " << expected.value_or("(nothing)");
      return -1;
    }

    for (int n = 1; n < 100000; ++n) {
      SCOPED_TRACE(method + ", allocation " + std::to_string(n));
      prepare();
      if (::testing::Test::HasFatalFailure()) return -1;
      ServeProcess helper(options("request:2:" + std::to_string(n)));
      helper.send(request(1, "hello"));
      EXPECT_EQ(helper.read_line(), *greeting);
      helper.send(line);
      const std::optional<std::string> answer = next_answer(helper);
      helper.send(request(3, "hello"));
      const std::optional<std::string> third = next_answer(helper);
      EXPECT_TRUE(third == with_id(*greeting, 3) || third == greeting_after) << third.value_or("(nothing)");
      const std::set<std::string> open = settled_descriptors(helper.pid());
      EXPECT_TRUE(within(open, fds)) << ::testing::PrintToString(open) << " beside " << ::testing::PrintToString(fds);
      EXPECT_EQ(helper.finish(), 0) << helper.err();
      const std::string failed = "ivra-alloc-faults: failed allocation " + std::to_string(n) + " of request 2\n";
      if (helper.err().empty()) {
        if (method == "stats.get") {
          EXPECT_EQ(figures_masked(answer.value_or("")), figures_masked(*expected));
        } else {
          EXPECT_EQ(answer, *expected);
        }
        return n - 1;
      }
      EXPECT_EQ(helper.err(), failed);
      EXPECT_TRUE(failed_for_memory(answer, method)) << answer.value_or("(nothing)");
      if (::testing::Test::HasFailure()) return -1;  // one N's report is enough to act on
    }
    return -1;
  }

  // Sweeps the allocations of the `k`-th tick (a tick whose N-th allocation fails reports itself
  // on standard error; the next tick and the next request go out as usual); returns how many it
  // makes, or -1 after a failure.
  int sweep_tick(int k) {
    const std::string subscribed = result_line(1, R"({"interval_ms":250,"ok":true})");
    const std::string tick_start = R"({"jsonrpc":"2.0","method":"stats.tick","params":{)";
    ServeProcess clean(options(""));
    clean.send(request(1, "hello"));
    const std::optional<std::string> greeting = clean.read_line();
    if (!greeting) {
      ADD_FAILURE() << "no greeting";
      return -1;
    }
    clean.send(request(2, "stats.subscribe", R"({"interval_ms":250})"));
    clean.read_line();
    for (int seen = 0; seen < k; ++seen) clean.read_line(milliseconds(30000));  // ticks
    const std::set<std::string> clean_fds = settled_descriptors(clean.pid());
    EXPECT_EQ(clean.finish(), 0);

    for (int n = 1; n < 100000; ++n) {
      SCOPED_TRACE("tick " + std::to_string(k) + ", allocation " + std::to_string(n));
      ServeProcess helper(options("tick:" + std::to_string(k) + ":" + std::to_string(n)));
      helper.send(request(1, "stats.subscribe", R"({"interval_ms":250})"));
      EXPECT_EQ(helper.read_line(), subscribed);
      // The k-th tick that goes out: tick k, or after its failure tick k + 1.
      for (int seen = 0; seen < k; ++seen) {
        const std::optional<std::string> tick = helper.read_line(milliseconds(30000));
        if (!tick) {
          ADD_FAILURE() << "no tick";
          return -1;
        }
        EXPECT_EQ(tick->substr(0, tick_start.size()), tick_start);
        EXPECT_TRUE(json::parse(*tick).ok()) << *tick;
      }
      const std::set<std::string> fds = settled_descriptors(helper.pid());
      helper.send(request(2, "hello"));
      EXPECT_EQ(next_answer(helper), with_id(*greeting, 2));
      EXPECT_EQ(helper.finish(), 0) << helper.err();
      EXPECT_TRUE(within(fds, clean_fds))
          << ::testing::PrintToString(fds) << " beside " << ::testing::PrintToString(clean_fds);
      if (helper.err().empty()) return n - 1;
      EXPECT_EQ(helper.err(), "ivra-alloc-faults: failed allocation " + std::to_string(n) + " of tick " +
                                  std::to_string(k) + "\nivra-helper: stats.tick failed: out of memory\n");
      if (::testing::Test::HasFailure()) return -1;
    }
    return -1;
  }

  TempDir tmp_;
};

class AllocationFailureSweep : public AllocationFailure, public ::testing::WithParamInterface<Method> {};

// Every method of the table, with its typical params: a new method is swept once it has its row.
TEST_P(AllocationFailureSweep, EveryAllocationOfATypicalCall) {
  const int allocations = sweep_request(GetParam());
  if (allocations >= 0) std::cout << GetParam().name << ": " << allocations << " allocations\n";
}

INSTANTIATE_TEST_SUITE_P(Methods, AllocationFailureSweep,
                         ::testing::ValuesIn(method_table().begin(), method_table().end()),
                         [](const ::testing::TestParamInfo<Method>& info) {
                           std::string name(info.param.name);
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

// A stats.subscribe that is told it failed for want of memory changes nothing: no tick comes,
// though the tick thread may have started before the answer ran out of memory. Sent first, so
// that the answer's own allocations, which no earlier answer made, come after the thread started.
TEST_F(AllocationFailure, ASubscriptionThatFailsChangesNothing) {
  for (int n = 1; n < 100000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    ServeProcess helper(options("request:1:" + std::to_string(n)));
    helper.send(request(1, "stats.subscribe", R"({"interval_ms":250})"));
    const std::optional<std::string> answer = helper.read_line();
    const bool subscribed = answer == result_line(1, R"({"interval_ms":250,"ok":true})");
    if (subscribed) {
      const std::optional<std::string> tick = helper.read_line(milliseconds(30000));
      EXPECT_NE(tick.value_or("").find(R"("method":"stats.tick")"), std::string::npos) << tick.value_or("(nothing)");
    } else {
      EXPECT_TRUE(failed_for_memory(answer, "stats.subscribe", 1)) << answer.value_or("(nothing)");
      // Four ticks' time (a guard, not a timing check: no tick may come at all), also after a
      // request that succeeds.
      EXPECT_FALSE(helper.read_line(milliseconds(1000)).has_value());
      helper.send(request(2, "hello"));
      EXPECT_TRUE(helper.read_line().has_value());
      const std::optional<std::string> line = helper.read_line(milliseconds(1000));
      EXPECT_FALSE(line.has_value()) << *line;
    }
    helper.send(request(3, "stats.subscribe", R"({"interval_ms":0})"));
    EXPECT_EQ(next_answer(helper), result_line(3, R"({"interval_ms":0,"ok":true})"));
    EXPECT_EQ(helper.finish(), 0) << helper.err();
    if (subscribed || ::testing::Test::HasFailure()) return;
  }
}

// With the tick thread running (paused), a stats.subscribe whose answer runs out of memory, slowly
// (the failing allocation waits 600 ms, more than the thread's pause poll and one interval), is
// never seen by the thread: no tick with its interval, no failed tick with its unusable path,
// then or after the next request. Its id is long, so that its answer needs memory that no answer
// before it did, after the handler made its change.
TEST_F(AllocationFailure, ARefusedChangeNeverReachesTheRunningThread) {
  const std::string id = "\"" + std::string(20000, 'i') + "\"";
  const std::string change = R"({"jsonrpc":"2.0","id":)" + id +
                             R"(,"method":"stats.subscribe","params":{"interval_ms":250,"path":"not/absolute"}})"
                             "\n";
  bool changed_then_failed = false;  // an allocation after the handler's change did fail
  for (int n = 1; n < 100000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    ServeProcess helper(options("request:3:" + std::to_string(n) + ":600"));
    helper.send(request(1, "stats.subscribe", R"({"interval_ms":250})"));
    ASSERT_EQ(helper.read_line(), result_line(1, R"({"interval_ms":250,"ok":true})"));
    ASSERT_NE(helper.read_line(milliseconds(30000)).value_or("").find(R"("method":"stats.tick")"), std::string::npos);
    helper.send(request(2, "stats.subscribe", R"({"interval_ms":0})"));
    ASSERT_EQ(next_answer(helper), result_line(2, R"({"interval_ms":0,"ok":true})"));
    helper.read_line(milliseconds(400));  // a tick whose sample had begun
    helper.send(change);
    const std::optional<std::string> answer = helper.read_line();
    if (answer && answer->find(R"("result":{"interval_ms":250,"ok":true})") != std::string::npos) {
      EXPECT_EQ(helper.finish(), 0);
      EXPECT_TRUE(changed_then_failed) << "no allocation failed after the change was made";
      return;
    }
    const bool answering =
        answer.value_or("").find("out of memory while answering stats.subscribe") != std::string::npos;
    changed_then_failed = changed_then_failed || answering;
    EXPECT_TRUE(answering || answer.value_or("").find("out of memory while reading") != std::string::npos)
        << answer.value_or("(nothing)").substr(0, 200);
    EXPECT_FALSE(helper.read_line(milliseconds(1000)).has_value()) << "a tick after the refused change";
    helper.send(request(4, "hello"));
    EXPECT_TRUE(helper.read_line().has_value());
    const std::optional<std::string> line = helper.read_line(milliseconds(1000));
    EXPECT_FALSE(line.has_value()) << *line;
    EXPECT_EQ(helper.finish(), 0);
    EXPECT_EQ(helper.err(), "ivra-alloc-faults: failed allocation " + std::to_string(n) + " of request 3\n")
        << "the thread sampled the refused path";
    if (::testing::Test::HasFailure()) return;
  }
}

// A tick whose N-th allocation fails reports itself on standard error; the next tick and the
// next request go out as usual. The first tick takes the links' whole description and keeps each
// link's flag; the second asks only for their counters, as every later one does.
TEST_F(AllocationFailure, EveryAllocationOfATick) {
  const int first = sweep_tick(1);
  if (first >= 0) std::cout << "the first tick: " << first << " allocations\n";
  const int later = sweep_tick(2);
  if (later >= 0) std::cout << "a later tick: " << later << " allocations\n";
}

#else

TEST(AllocationFailure, NeedsTheFailingBuild) {
  GTEST_SKIP() << "ivra-helper-alloc-faults is built with the GNU linker's --wrap (Linux only), "
                  "and the sweep needs LeakSanitizer";
}

#endif  // IVRA_ALLOC_FAULTS_HELPER

}  // namespace
}  // namespace ivra::testing

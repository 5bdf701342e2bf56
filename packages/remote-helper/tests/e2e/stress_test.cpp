// One serve under load while a subscription ticks every 250 ms: a long mixed stream of requests,
// blank lines and notifications must be answered once each, in order, every line whole; and a
// client that stops reading for a while must lose nothing, while the helper waits without
// spinning. IVRA_STRESS_REQUESTS sets the length of the mixed stream (default 200,000; 20,000
// in sanitizer builds, where the helper runs many times slower).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json_reader.h"
#include "json_writer.h"
#include "support.h"
#include "text.h"

namespace ivra::testing {
namespace {

using Clock = std::chrono::steady_clock;

// `ivra-helper serve` with HOME set to `home`, standard input and output on pipes and standard
// error into a file, so that diagnostics can never fill a pipe nobody reads.
ServeOptions stress_serve(const std::string& home, const std::string& err_path) {
  return {.env = {{"HOME", home}}, .error_path = err_path};
}

// Calls `on_line` with each whole output line until the output ends; the bytes after the last
// line feed.
std::string read_lines(ServeProcess& helper, const std::function<void(std::string_view)>& on_line) {
  while (const std::optional<std::string> line = helper.read_line(std::nullopt)) on_line(*line);
  return std::string(helper.unread());
}

// What a line of the mixed stream calls for: no response, a result, or an error with a code.
enum class Answer { None, Result, Error };

struct Line {
  const char* label;
  const char* method;  // nullptr: `raw` is the whole line
  const char* params;  // nullptr: no params member
  Answer answer;
  std::int64_t code = 0;
  bool notification = false;
  bool fails_on_stderr = false;  // a notification whose failure goes to standard error
  const char* raw = nullptr;
  bool answered_with_null_id = false;
};

// Every method with good and bad params, and the loop's own cases.
const Line MIX[] = {
    {"hello", "hello", nullptr, Answer::Result},
    {"hello ignoring params", "hello", R"({"any":[1,2]})", Answer::Result},
    {"list home", "fs.list", R"({"path":"~"})", Answer::Result},
    {"list hidden", "fs.list", R"({"path":"~/d","hidden":true})", Answer::Result},
    {"list relative", "fs.list", R"({"path":"d"})", Answer::Error, -32602},
    {"list hidden not bool", "fs.list", R"({"path":"~","hidden":"yes"})", Answer::Error, -32602},
    {"list missing", "fs.list", R"({"path":"~/missing"})", Answer::Error, -32000},
    {"stat file", "fs.stat", R"({"path":"~/a.txt"})", Answer::Result},
    {"stat link", "fs.stat", R"({"path":"~/link"})", Answer::Result},
    {"stat no path", "fs.stat", nullptr, Answer::Error, -32602},
    {"stat NUL", "fs.stat", R"({"path":"~/a\u0000"})", Answer::Error, -32000},
    {"read file", "fs.read", R"({"path":"~/a.txt"})", Answer::Result},
    {"read window", "fs.read", R"({"path":"~/a.txt","offset":3,"len":4})", Answer::Result},
    {"read offset string", "fs.read", R"({"path":"~/a.txt","offset":"3"})", Answer::Error, -32602},
    {"read len negative", "fs.read", R"({"path":"~/a.txt","len":-1})", Answer::Error, -32602},
    {"read directory", "fs.read", R"({"path":"~/d"})", Answer::Error, -32000},
    {"stats.get path number", "stats.get", R"({"path":5})", Answer::Error, -32602},
    {"subscribe again", "stats.subscribe", R"({"interval_ms":250})", Answer::Result},
    {"subscribe clamped", "stats.subscribe", R"({"interval_ms":1})", Answer::Result},
    {"subscribe bad interval", "stats.subscribe", R"({"interval_ms":-5})", Answer::Error, -32602},
    {"subscribe bad path", "stats.subscribe", R"({"path":true})", Answer::Error, -32602},
    {"uninstall.plan", "uninstall.plan", nullptr, Answer::Result},
    {"uninstall.apply", "uninstall.apply", R"({})", Answer::Result},
    {"unknown method", "nope", nullptr, Answer::Error, -32601},
    {"positional params", "hello", "[1]", Answer::Error, -32602},
    {"params not structured", "hello", "5", Answer::Error, -32602},
    {"notification", "fs.stat", R"({"path":"~/a.txt"})", Answer::None, 0, true},
    {"failed notification", "nope", nullptr, Answer::None, 0, true, true},
    {"blank", nullptr, nullptr, Answer::None, 0, false, false, "  \t \r"},
    {"empty", nullptr, nullptr, Answer::None, 0, false, false, ""},
    {"invalid JSON", nullptr, nullptr, Answer::Error, -32700, false, false, R"({"jsonrpc":)", true},
    {"not UTF-8", nullptr, nullptr, Answer::Error, -32700, false, false, "\"\xff\"", true},
    {"bad envelope", nullptr, nullptr, Answer::Error, -32600, false, false, R"({"jsonrpc":"1.0","method":"hello"})",
     true},
    {"batch", nullptr, nullptr, Answer::Error, -32600, false, false, R"([{"jsonrpc":"2.0"}])", true},
};

// A sample taken again within 120 ms, before the CPU counters have moved, waits 120 ms for a
// fresh baseline, so a good stats.get stands in for a line of the mix only now and then.
const Line STATS_GET = {"stats.get", "stats.get", R"({"path":"~"})", Answer::Result};
constexpr std::size_t STATS_GET_EVERY = 4096;

const Line& line_at(std::size_t i) {
  return i % STATS_GET_EVERY == STATS_GET_EVERY - 1 ? STATS_GET : MIX[i % std::size(MIX)];
}

// The expected answer to one line: its id text ("null" for the loop's refusals) and kind.
struct Expect {
  std::string id;
  const Line* line;
};

// Line `i` of the mixed stream, and what it calls for. Ids alternate between numbers and
// strings so both come back.
std::string mixed_line(std::size_t i, std::optional<Expect>& expect) {
  const Line& l = line_at(i);
  std::string id = i % 2 == 0 ? std::to_string(i) : "\"s" + std::to_string(i) + "\"";
  std::string text;
  if (l.raw != nullptr) {
    text = l.raw;
  } else {
    text = R"({"jsonrpc":"2.0",)";
    if (!l.notification) text += R"("id":)" + id + ",";
    text += R"("method":")" + std::string(l.method) + '"';
    if (l.params != nullptr) text += R"(,"params":)" + std::string(l.params);
    text += '}';
  }
  expect.reset();
  if (l.answer != Answer::None) expect = Expect{l.answered_with_null_id ? "null" : id, &l};
  return text + "\n";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t DEFAULT_STRESS_REQUESTS = 20000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t DEFAULT_STRESS_REQUESTS = 20000;
#else
constexpr std::size_t DEFAULT_STRESS_REQUESTS = 200000;
#endif
#else
constexpr std::size_t DEFAULT_STRESS_REQUESTS = 200000;
#endif

std::size_t stress_requests() {
  const char* n = std::getenv("IVRA_STRESS_REQUESTS");
  return n != nullptr ? std::strtoull(n, nullptr, 10) : DEFAULT_STRESS_REQUESTS;
}

double cpu_seconds(int who) {
  struct rusage usage;
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A home directory with a small tree for the file methods.
void fill_home(const TempDir& home) {
  write_file(home / "a.txt", "hello, world\n");
  ::mkdir((home / "d").c_str(), 0755);
  write_file(home / "d/x", "x");
  write_file(home / "d/.hidden", "h");
  ::symlink("a.txt", (home / "link").c_str());
}

// Checks a stats.tick line: whole, compact, a notification with a snapshot.
void expect_tick(std::string_view line) {
  auto value = json::parse(line);
  ASSERT_TRUE(value.ok()) << line;
  EXPECT_EQ(json::to_compact(value.value()), line);
  const json::Value* params = value.value().find("params");
  ASSERT_NE(params, nullptr) << line;
  EXPECT_EQ(value.value().as_object().size(), 3u) << line;
  EXPECT_NE(params->find("cpu_pct"), nullptr) << line;
  EXPECT_NE(params->find("uptime_s"), nullptr) << line;
}

bool is_tick(std::string_view line) { return line.rfind(R"({"jsonrpc":"2.0","method":"stats.tick")", 0) == 0; }

const char SUBSCRIBE[] = R"({"jsonrpc":"2.0","id":"sub","method":"stats.subscribe","params":{"interval_ms":250}})"
                         "\n";
const char SUBSCRIBED[] = R"({"id":"sub","jsonrpc":"2.0","result":{"interval_ms":250,"ok":true}})";

// The client's side of the mixed stream: compares each response with the line it answers.
class MixedChecker {
 public:
  explicit MixedChecker(std::size_t count) {
    expected_.reserve(count);
    stream_.reserve(count * 64);
    for (std::size_t i = 0; i < count; ++i) {
      std::optional<Expect> e;
      stream_ += mixed_line(i, e);
      if (e) expected_.push_back(std::move(*e));
      failed_notifications_ += line_at(i).fails_on_stderr;
    }
  }
  const std::string& stream() const { return stream_; }
  std::size_t failed_notifications() const { return failed_notifications_; }
  std::size_t answered() const { return next_; }
  std::size_t expected() const { return expected_.size(); }
  int ticks() const { return ticks_.load(); }

  void on_line(std::string_view line) {
    if (stopped_) return;
    stopped_ = true;  // stays set when a check below fails: every later line would repeat it
    check(line);
    stopped_ = false;
  }

 private:
  void check(std::string_view line) {
    if (is_tick(line)) {
      expect_tick(line);
      ++ticks_;
      return;
    }
    if (!subscribed_) {
      EXPECT_EQ(line, SUBSCRIBED);
      subscribed_ = true;
      return;
    }
    ASSERT_LT(next_, expected_.size()) << "a response no line called for: " << line;
    const Expect& e = expected_[next_++];
    auto value = json::parse(line);
    ASSERT_TRUE(value.ok()) << line;
    const json::Value& v = value.value();
    ASSERT_TRUE(v.is_object()) << line;
    const json::Value* id = v.find("id");
    ASSERT_NE(id, nullptr) << line;
    ASSERT_EQ(json::to_compact(*id), e.id) << e.line->label << ": " << line;
    if (e.line->answer == Answer::Result) {
      ASSERT_NE(v.find("result"), nullptr) << e.line->label << ": " << line;
    } else {
      const json::Value* error = v.find("error");
      ASSERT_NE(error, nullptr) << e.line->label << ": " << line;
      ASSERT_EQ(error->find("code")->as_i64(), e.line->code) << e.line->label << ": " << line;
    }
  }

  std::string stream_;
  std::vector<Expect> expected_;
  std::size_t failed_notifications_ = 0;
  std::size_t next_ = 0;
  bool subscribed_ = false;
  bool stopped_ = false;
  std::atomic<int> ticks_{0};
};

std::size_t count_lines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

TEST(ThreadedStress, MixedRequestsWhileTicking) {
  TempDir home, logs;
  fill_home(home);
  const std::size_t count = stress_requests();
  MixedChecker checker(count);
  const double children_before = cpu_seconds(RUSAGE_CHILDREN), self_before = cpu_seconds(RUSAGE_SELF);
  ServeProcess helper(stress_serve(home.path(), logs / "err"));
  const auto start = Clock::now();

  std::thread writer([&] {
    helper.send(SUBSCRIBE);
    const std::string& s = checker.stream();
    for (std::size_t at = 0; at < s.size(); at += 1 << 16) {
      if (!helper.send(std::string_view(s).substr(at, 1 << 16))) return;
    }
    // Keep the stream open until ticks were seen, so they are known to interleave.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (checker.ticks() < 2 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    helper.close_input();
  });
  const std::string rest = read_lines(helper, [&](std::string_view line) { checker.on_line(line); });
  writer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  EXPECT_EQ(rest, "") << "a last line without its line feed";
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(checker.answered(), checker.expected()) << "responses missing";
  EXPECT_GE(checker.ticks(), 2);
  // Each failed notification is one whole diagnostic line; no tick sample failed.
  const std::string err = read_file_text(logs / "err");
  EXPECT_EQ(count_lines(err), checker.failed_notifications());
  EXPECT_EQ(err.find("stats.tick failed"), std::string::npos);
  std::printf("[ stress   ] %zu lines, %zu responses, %d ticks in %.2f s; CPU: helper %.2f s, test %.2f s\n", count,
              checker.answered(), checker.ticks(), seconds, cpu_seconds(RUSAGE_CHILDREN) - children_before,
              cpu_seconds(RUSAGE_SELF) - self_before);
}

TEST(ThreadedStress, ClientThatStopsReadingLosesNothing) {
  TempDir home, logs;
  std::string content;
  for (int i = 0; content.size() < 65536; ++i) content += static_cast<char>(i * 7 + i / 256);
  content.resize(65536);
  write_file(home / "big", content);
  const std::string data = text::base64(content);
  constexpr int READS = 100;  // about 8.7 MB of responses, far beyond what a pipe holds

  ServeProcess helper(stress_serve(home.path(), logs / "err"));
  std::thread writer([&] {
    helper.send(SUBSCRIBE);
    for (int i = 1; i <= READS; ++i) {
      if (!helper.send(request(i, "fs.read", R"({"path":"~/big"})"))) return;
    }
    helper.close_input();
  });

  // Stop reading: the helper fills the pipe and must then wait for it, not spin. The rest of the
  // test holds wherever the CPU time cannot be read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (const auto why = host::cpu_time_unreliable()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::printf("[ skipped  ] the CPU-time check: %s\n", why->c_str());
  } else {
    const auto before = host::cpu_time(helper.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto after = host::cpu_time(helper.pid());
    ASSERT_TRUE(before && after);
    EXPECT_LT(*after - *before, std::chrono::milliseconds(250)) << "CPU time used while the client was not reading";
  }

  int next = 1, ticks = 0;
  bool subscribed = false;
  const std::string expected_result = R"(,"jsonrpc":"2.0","result":{"data":")" + data + R"(","eof":true}})";
  const std::string rest = read_lines(helper, [&](std::string_view line) {
    if (is_tick(line)) {
      expect_tick(line);
      ++ticks;
    } else if (!subscribed) {
      EXPECT_EQ(line, SUBSCRIBED);
      subscribed = true;
    } else {
      ASSERT_EQ(line, R"({"id":)" + std::to_string(next) + expected_result) << "response " << next;
      ++next;
    }
  });
  writer.join();
  EXPECT_EQ(rest, "");
  EXPECT_EQ(next, READS + 1) << "responses missing";
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(read_file_text(logs / "err"), "");
  std::printf("[ stress   ] %d responses of %zu bytes, %d ticks\n", READS, expected_result.size() + 8, ticks);
}

}  // namespace
}  // namespace ivra::testing

// Running out of memory ends one request, never the helper: the helper runs with its address
// space capped a few megabytes above what it uses idle, while requests that need far more (a
// large listing, a long line of numbers) get the out-of-memory error and everything around them
// is answered as usual. Sanitizer builds reserve terabytes of address space and cannot run under
// such a cap, so this runs against an executable built without them (IVRA_TEST_HELPER).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "json_value.h"
#include "serve.h"
#include "support.h"
#include "text.h"

namespace ivra::testing {
namespace {

#if defined(__linux__)

using std::chrono::milliseconds;

// The helper's address space now, from /proc/<pid>/status.
std::uint64_t address_space_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// A directory of `count` empty files with names of 100 bytes: ten megabytes of names at 100,000.
void make_wide_directory(const std::string& path, int count) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  for (int i = 0; i < count; ++i) {
    std::string name = path + "/" + std::string(90, 'n') + std::to_string(1000000000 + i);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
}

// The next line that is not a stats.tick notification; counts the ticks passed over.
std::optional<std::string> next_answer(ServeProcess& helper, int& ticks) {
  for (;;) {
    std::optional<std::string> line = helper.read_line(milliseconds(60000));
    if (!line || line->find(R"("method":"stats.tick")") == std::string::npos) return line;
    ++ticks;
  }
}

// `line`, a response that starts with {"id":N, with another id.
std::string with_id(const std::string& line, int id) {
  const std::size_t end = line.find(',');
  return R"({"id":)" + std::to_string(id) + line.substr(end);
}

// Standard error without the lines of failed ticks: a tick that ran short of memory while a large
// request held it reports itself and goes on.
std::string without_tick_failures(const std::string& err) {
  std::string kept;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(at, 32, "ivra-helper: stats.tick failed: ") != 0) kept += err.substr(at, end - at);
    at = end;
  }
  return kept;
}

std::string out_of_memory(const std::string& id, const std::string& what) {
  return R"({"error":{"code":-32000,"message":"out of memory while )" + what + R"("},"id":)" + id +
         R"(,"jsonrpc":"2.0"})";
}

TEST(OutOfMemory, FailsTheRequestAndTheHelperGoesOn) {
  if (helper_has_sanitizers()) GTEST_SKIP() << "set IVRA_TEST_HELPER to a build without sanitizers";
  TempDir dir;
  const std::string wide = dir / "wide";
  make_wide_directory(wide, 100000);
  const std::string window(1 << 20, 'w');
  write_file(dir / "window", window);

  ServeProcess helper;
  int ticks = 0;
  // The tick thread's stack and heap are taken before the cap, as in a long-running serve.
  helper.send(request(1, "stats.subscribe", R"({"interval_ms":250})"));
  ASSERT_EQ(next_answer(helper, ticks), result_line(1, R"({"interval_ms":250,"ok":true})"));
  helper.send(request(2, "hello"));
  const std::optional<std::string> greeting = next_answer(helper, ticks);
  ASSERT_TRUE(greeting && greeting->find(R"("result")") != std::string::npos);

  const std::uint64_t cap = address_space_bytes(helper.pid()) + (8u << 20);
  const struct rlimit limit = {cap, cap};
  ASSERT_EQ(::prlimit(helper.pid(), RLIMIT_AS, &limit, nullptr), 0);

  const std::string list = request(3, "fs.list", R"({"path":)" + js(wide) + "}");
  helper.send(list + request(4, "hello"));
  EXPECT_EQ(next_answer(helper, ticks), out_of_memory("3", "answering fs.list"));
  EXPECT_EQ(next_answer(helper, ticks), with_id(*greeting, 4));

  // A notification has no answer to carry the failure: standard error does.
  helper.send(R"({"jsonrpc":"2.0","method":"fs.list","params":{"path":)" + js(wide) + "}}\n");

  // Four megabytes of one-digit numbers take far more memory as values than as text.
  std::string numbers = R"({"jsonrpc":"2.0","id":5,"method":"hello","params":{"n":[1)";
  while (numbers.size() < MAX_LINE_BYTES - 8) numbers += ",1";
  helper.send(numbers + "]}}\n" + request(6, "hello"));
  EXPECT_EQ(next_answer(helper, ticks), out_of_memory("null", "reading the request"));
  EXPECT_EQ(next_answer(helper, ticks), with_id(*greeting, 6));

  // Windows of a megabyte in one burst fit: each one's memory is back before the next.
  std::string burst;
  for (int id = 7; id <= 14; ++id) burst += request(id, "fs.read", R"({"path":)" + js(dir / "window") + "}");
  helper.send(burst + request(15, "hello"));
  const std::string data = result_line(0, R"({"data":)" + js(text::base64(window)) + R"(,"eof":true})");
  for (int id = 7; id <= 14; ++id) {
    EXPECT_EQ(next_answer(helper, ticks), with_id(data, id)) << id;
  }
  EXPECT_EQ(next_answer(helper, ticks), with_id(*greeting, 15));

  // The tick thread is still there.
  std::optional<std::string> tick = helper.read_line(milliseconds(5000));
  ASSERT_TRUE(tick.has_value());
  EXPECT_NE(tick->find(R"("method":"stats.tick")"), std::string::npos) << *tick;

  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(without_tick_failures(helper.err()),
            "ivra-helper: notification fs.list failed: [-32000] out of memory while answering fs.list\n");
}

#else

TEST(OutOfMemory, FailsTheRequestAndTheHelperGoesOn) {
  GTEST_SKIP() << "needs prlimit to cap another process's address space, and a kernel that enforces "
                  "RLIMIT_AS (Linux only)";
}

#endif

}  // namespace
}  // namespace ivra::testing

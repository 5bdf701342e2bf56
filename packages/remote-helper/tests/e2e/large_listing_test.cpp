// Listings far larger than one chunk of output: the text is the same whether it is gathered whole
// or sent in chunks, no tick lands inside a listing line, and a reader that goes away in the
// middle of one ends the helper cleanly.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fsops.h"
#include "json_reader.h"
#include "json_writer.h"
#include "support.h"

namespace ivra::testing {
namespace {

// A directory of `count` files with names of 1 to 240 bytes and a few sizes, and one link with a
// long target: about 200 bytes of answer per entry, many chunks in all.
struct LargeDir {
  explicit LargeDir(int count) {
    for (int i = 0; i < count; ++i) {
      std::string name = "n" + std::to_string(i * 7919 % count);
      name += std::string(static_cast<std::size_t>(i * 37 % 240), static_cast<char>('a' + i % 26));
      write_file(dir / name, std::string(static_cast<std::size_t>(i % 5), 'x'));
      names.push_back(name);
    }
    const std::string target = "../" + std::string(3000, 't') + "/\xff-not-utf-8";
    if (::symlink(target.c_str(), (dir / "link").c_str()) != 0) {
      const int error = errno;
      refused = host::refused_fixture(error);
      EXPECT_TRUE(refused) << "symlink: " << os_error_text(error);
    }
    names.push_back("link");
    std::sort(names.begin(), names.end());
  }

  // The answer's "entries" text, from each entry's own status.
  std::string expected_entries() const {
    std::string out = "[";
    for (const std::string& name : names) {
      struct stat s {};
      EXPECT_EQ(::lstat((dir / name).c_str(), &s), 0);
      if (out.size() > 1) out += ',';
      const bool link = S_ISLNK(s.st_mode);
      out += std::string(R"({"kind":")") + (link ? "symlink" : "file") + R"(","mode":)" +
             std::to_string(s.st_mode & 07777) + R"(,"mtime":)" + std::to_string(s.st_mtime) + R"(,"name":)" +
             js(name) + R"(,"size":)" + std::to_string(s.st_size);
      if (link) out += R"(,"target":)" + js("../" + std::string(3000, 't') + "/\xef\xbf\xbd-not-utf-8");
      out += '}';
    }
    return out + "]";
  }

  TempDir dir;
  std::vector<std::string> names;
  // Why this system refuses the long link by design, for the tests to skip with.
  std::optional<std::string> refused;
};

std::string list_request(int id, const LargeDir& large) {
  return request(id, "fs.list", R"({"path":)" + js(large.dir.path()) + "}");
}

bool is_tick(const std::string& line) { return line.rfind(R"({"jsonrpc":"2.0","method":"stats.tick")", 0) == 0; }

TEST(LargeListing, GatheredWholeIsTheTextSentInChunks) {
  LargeDir large(3000);
  if (large.refused) GTEST_SKIP() << *large.refused;
  const std::string entries = large.expected_entries();
  ASSERT_GT(entries.size(), 8u * 64 * 1024);

  auto listed = list_dir(json::Object{{"path", large.dir.path()}});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(to_compact(listed.value()), R"({"entries":)" + entries + "}");

  RunResult r = run({"serve"}, {.input = list_request(1, large)});
  EXPECT_EQ(r.out, result_line(1, R"({"entries":)" + entries + "}") + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// The client stops reading while listings are queued: the helper blocks inside a listing line
// with a full pipe, and ticks fall due while it waits there.
TEST(ThreadedLargeListing, TicksNeverLandInsideAListing) {
  LargeDir large(3000);
  if (large.refused) GTEST_SKIP() << *large.refused;
  const std::string expected = R"(,"jsonrpc":"2.0","result":{"entries":)" + large.expected_entries() + "}}";
  constexpr int LISTINGS = 6;
  ServeProcess helper;
  helper.send(request(0, "stats.subscribe", R"({"interval_ms":250})"));
  for (int i = 1; i <= LISTINGS; ++i) helper.send(list_request(i, large));

  int next = 1, ticks = 0;
  while (next <= LISTINGS) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto line = helper.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(line) << "answer " << next << " missing";
    ASSERT_TRUE(json::parse(*line).ok()) << line->substr(0, 200);
    if (is_tick(*line)) {
      ++ticks;
    } else if (line->rfind(R"({"id":0,)", 0) != 0) {
      ASSERT_EQ(*line, R"({"id":)" + std::to_string(next) + expected) << "answer " << next;
      ++next;
    }
  }
  EXPECT_GE(ticks, 2);
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.err(), "");
}

TEST(LargeListing, ReaderGoneMidListingIsACleanEnd) {
  LargeDir large(3000);
  if (large.refused) GTEST_SKIP() << *large.refused;
  ServeProcess helper;
  helper.send(list_request(1, large));
  // The first chunks fill the pipe and the helper waits inside the line; then the reader goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  helper.close_output_reader();
  helper.send(request(2, "hello"));
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.err(), "");
}

}  // namespace
}  // namespace ivra::testing

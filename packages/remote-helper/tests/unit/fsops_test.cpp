// The entries fs.list and fs.stat describe: the time rule, link texts and the JSON form; the
// buffer fs.read lends its answer from.
#include "fsops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "json_reader.h"
#include "json_writer.h"
#include "pieces.h"
#include "support.h"
#include "text.h"

namespace ivra::testing {
namespace {

constexpr std::int64_t T = 1700000000;

TEST(MtimeSeconds, Table) {
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* label;
    std::int64_t seconds, nanoseconds, expected;
  };
  const Case cases[] = {
      {"epoch", 0, 0, 0},
      {"after 1970, fraction dropped", T, 999999999, T},
      {"one second before", -1, 0, -1},
      {"half a second before", -1, 500000000, 0},
      {"one and a half before", -2, 500000000, -1},
      {"negative nanoseconds borrow a second", 0, -500000000, 0},
      {"borrow before 1970", -1, -500000000, -1},
      {"nanoseconds of a full second", 0, 1000000000, 0},
      {"minus a full second is invalid", 0, -1000000000, 0},
      {"negative nanoseconds after 1970", 5, -1, 0},
      {"smallest seconds", MIN, 0, MIN},
      {"smallest seconds with a fraction", MIN, 1, MIN + 1},
      {"smallest seconds cannot borrow", MIN, -1, 0},
      {"largest", MAX, 999999999, MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(mtime_seconds(c.seconds, c.nanoseconds), c.expected) << c.label;
}

TEST(EntryInfo, LinkTextAndJson) {
  TempDir dir;
  const std::string long_target(300, 'x');
  ASSERT_EQ(::symlink(long_target.c_str(), (dir / "long").c_str()), 0);
  IVRA_MAKE_FIXTURE(::symlink("t\xff", (dir / "odd").c_str()));
  struct stat status = lstat_of(dir / "long");
  status.st_size = 0;  // as /proc reports links: the buffer has to grow from its first guess
  EXPECT_EQ(entry_info("long", dir / "long", status).target, long_target);
  EXPECT_EQ(entry_info("odd", dir / "odd", lstat_of(dir / "odd")).target, "t\xef\xbf\xbd");
  EXPECT_EQ(entry_info("gone", dir / "gone", status).target, std::nullopt) << "unreadable link";
  EXPECT_EQ(entry_info("plain", dir / "long", lstat_of(dir.path())).target, std::nullopt) << "not a link";

  EntryInfo entry{"n", "symlink", 3, -1, 0777, "abc"};
  EXPECT_EQ(entry_json(entry, true), entry_object("symlink", 0777, -1, "n", 3, "abc"));
  entry.target.reset();
  EXPECT_EQ(entry_json(entry, false), entry_object("symlink", 0777, -1, std::nullopt, 3));
}

// fs.read lends its text from the caller's buffer, reused from read to read: each answer holds
// exactly its own window, whatever an earlier one left there, and a buffer far larger than a
// read needs is given back rather than kept.
TEST(ReadFile, ReusesTheBufferAndGivesBackWhatIsFarTooLarge) {
  TempDir dir;
  std::string content(1 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  write_file(dir / "data", content);
  struct Case {
    const char* label;
    std::uint64_t offset, len;
    bool same_room;  // the buffer of the read before is reused
  };
  const Case cases[] = {
      {"a full window", 0, 1 << 20, false},
      {"the same window again", 0, 1 << 20, true},
      {"a window over half as large", 1, 600000, true},
      {"a small window", 5, 4, false},
      {"nothing", 9, 0, true},
      {"the end of the file", (1 << 20) - 2, 1 << 20, false},
  };
  std::string text;
  for (const Case& c : cases) {
    const char* room = text.data();
    const std::string params = R"({"path":)" + js(dir / "data") + R"(,"offset":)" + std::to_string(c.offset) +
                               R"(,"len":)" + std::to_string(c.len) + "}";
    auto answer = read_file(json::parse(params).value(), text);
    ASSERT_TRUE(answer.ok()) << c.label;
    const std::string window = content.substr(c.offset, c.len);
    const bool eof = c.offset + c.len >= content.size();
    EXPECT_EQ(to_compact(answer.value()),
              R"({"data":)" + js(text::base64(window)) + R"(,"eof":)" + (eof ? "true" : "false") + "}")
        << c.label;
    std::vector<Spill> spills;
    std::string written;
    answer.value().write(written, spills);
    if (text.size() >= SPILL_BYTES) {
      ASSERT_EQ(spills.size(), 1u) << c.label;
      EXPECT_EQ(spills[0].text.data(), text.data()) << c.label << ": lent, not copied";
    }
    EXPECT_EQ(text.data() == room, c.same_room) << c.label;
    EXPECT_LE(text.capacity(), 2 * ((std::min<std::uint64_t>(c.len, 1 << 20) + 2) / 3 * 4 + 2) + 32) << c.label;
  }
}

}  // namespace
}  // namespace ivra::testing

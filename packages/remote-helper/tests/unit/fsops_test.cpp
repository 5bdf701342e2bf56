// The entries fs.list and fs.stat describe: the time rule, link texts and the JSON form.
#include "fsops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "json.h"
#include "support.h"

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
  ASSERT_EQ(::symlink("t\xff", (dir / "odd").c_str()), 0);
  struct stat status = lstat_of(dir / "long");
  status.st_size = 0;  // as /proc reports links: the buffer has to grow from its first guess
  EXPECT_EQ(entry_info("long", dir / "long", status).target, long_target);
  EXPECT_EQ(entry_info("odd", dir / "odd", lstat_of(dir / "odd")).target, "t\xef\xbf\xbd");
  EXPECT_EQ(entry_info("gone", dir / "gone", status).target, std::nullopt) << "unreadable link";
  EXPECT_EQ(entry_info("plain", dir / "long", lstat_of(dir.path())).target, std::nullopt) << "not a link";

  EntryInfo entry{"n", "symlink", 3, -1, 0777, "abc"};
  EXPECT_EQ(json::to_compact(entry_to_json(entry, true)), entry_object("symlink", 0777, -1, "n", 3, "abc"));
  entry.target.reset();
  EXPECT_EQ(json::to_compact(entry_to_json(entry, false)), entry_object("symlink", 0777, -1, std::nullopt, 3));
}

}  // namespace
}  // namespace ivra::testing

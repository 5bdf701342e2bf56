// The install layout, the timestamp and the manifest text.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "install.h"
#include "support.h"

namespace ivra::testing {
namespace {

// Both spellings of the home must give one directory, so a trailing slash may not turn into a
// double one. The uninstall plan has to name the three layout paths in the order helper, manifest,
// shim, because vectors compare element by element.
TEST(InstallLayout, ThreePathsInOrder) {
  for (const char* home : {"/Users/me", "/Users/me/"}) {
    SCOPED_TRACE(home);
    const std::string dir = install_dir(home);
    EXPECT_EQ(dir, "/Users/me/.local/share/ivra");
    InstallLayout layout = install_layout(dir);
    EXPECT_EQ(layout.helper, "/Users/me/.local/share/ivra/ivra-helper");
    EXPECT_EQ(layout.manifest, "/Users/me/.local/share/ivra/helper.json");
    EXPECT_EQ(layout.shim, "/Users/me/.local/share/ivra/bin/ivra");
    EXPECT_EQ(uninstall_plan(dir), (std::vector<std::string>{layout.helper, layout.manifest, layout.shim}));
  }
}

TEST(UtcTimestamp, ClockReadings) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t seconds, nanoseconds;
    const char* text;
  };
  // The nanoseconds add to the seconds, and the sum is cut toward zero, not down: {-2, 500000000}
  // is -1.5 s, cut to -1, hence 23:59:59. Years follow the Gregorian rules backwards through a
  // year 0000. They are padded to four characters with the sign counted, so the year before 0000
  // is -001, and they grow past four where needed.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1, 999999999, "1970-01-01T00:00:01Z"},
      {951868799, 0, "2000-02-29T23:59:59Z"},
      {951868800, 0, "2000-03-01T00:00:00Z"},
      {4107542399, 0, "2100-02-28T23:59:59Z"},  // 2100 is no leap year
      {4107542400, 0, "2100-03-01T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {-1, 500000000, "1970-01-01T00:00:00Z"},  // half a second before the epoch
      {-2, 500000000, "1969-12-31T23:59:59Z"},  // one and a half seconds before
      {-86401, 0, "1969-12-30T23:59:59Z"},
      {-2208988800, 0, "1900-01-01T00:00:00Z"},
      {-12219292800, 0, "1582-10-15T00:00:00Z"},
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {-62167219200, 0, "0000-01-01T00:00:00Z"},
      {-62167219201, 0, "-001-12-31T23:59:59Z"},
      {253402300799, 0, "9999-12-31T23:59:59Z"},
      {253402300800, 0, "10000-01-01T00:00:00Z"},
      {MAX, 0, "292277026596-12-04T15:30:07Z"},
      {MIN, 0, "-292277022657-01-27T08:29:52Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utc_timestamp_at(c.seconds, c.nanoseconds), c.text) << c.seconds << " s " << c.nanoseconds << " ns";
  }
  // The current time can't be predicted, so just its shape is checked; regex_match must cover the
  // whole text.
  EXPECT_TRUE(std::regex_match(utc_timestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST(Manifest, FiveLinesInDeclarationOrder) {
  struct Case {
    std::string label, line4;
  };
  // Raw literals leave \x escapes undecoded, so the bytes expected unescaped stand in an ordinary
  // literal joined on behind.
  const Case cases[] = {
      {"unknown", R"(  "installed_by": "unknown")"},
      {"", R"(  "installed_by": "")"},
      {"a \"b\"\tc\xc3\xa9", R"(  "installed_by": "a \"b\"\tc)"
                             "\xc3\xa9\""},
      {"\\\x01\x7f", R"(  "installed_by": "\\\u0001)"
                     "\x7f\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        encode_manifest(Manifest{.version = "0.2.0", .installed_at = "2000-02-29T23:59:59Z", .installed_by = c.label}),
        "{\n"
        "  \"version\": \"0.2.0\",\n"
        "  \"installed_at\": \"2000-02-29T23:59:59Z\",\n" +
            c.line4 + "\n}\n");
  }
}

}  // namespace
}  // namespace ivra::testing

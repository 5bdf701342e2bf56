// The program's wording of operating-system errors.
#include "os.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace ivra {
namespace {

// On Linux the helper words errors itself, whatever C library it was linked with (the unit tests
// also run built against musl): musl's differing words ("Invalid seek", "Filename too long") must
// never come out, and against glibc the words must be glibc's for every number the kernel gives.
#if defined(__linux__)
TEST(OsErrorText, LinuxWordsAreGlibcs) {
  EXPECT_EQ(OsError::from_errno(29).text(), "Illegal seek (os error 29)");
  EXPECT_EQ(OsError::from_errno(36).text(), "File name too long (os error 36)");
  EXPECT_EQ(OsError::from_errno(133).text(), "Memory page has hardware error (os error 133)");
  EXPECT_EQ(OsError::from_errno(134).text(), "Unknown error 134 (os error 134)");
  EXPECT_EQ(OsError::from_errno(-1).text(), "Unknown error -1 (os error -1)");
#if defined(__GLIBC__)
  for (int e = 0; e <= 140; ++e) {
    char buffer[256] = {};
    const std::string expected =
        std::string(strerror_r(e, buffer, sizeof buffer)) + " (os error " + std::to_string(e) + ")";
    EXPECT_EQ(OsError::from_errno(e).text(), expected);
  }
#endif
}
#endif

}  // namespace
}  // namespace ivra

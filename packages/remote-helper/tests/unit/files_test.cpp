// Placing files: the rule for falling back from a full flush.
#include "files.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace ivra {
namespace {

// Only a file system that cannot flush through the drive's cache may fall back to fsync; a disk
// error must fail the install rather than be covered by a weaker flush that succeeds.
TEST(FullSync, FallsBackOnlyWhereTheFileSystemCannot) {
  struct Case {
    int errnum;
    bool fallback;
  };
  const Case cases[] = {{ENOTSUP, true}, {EOPNOTSUPP, true}, {ENOTTY, true}, {EINVAL, true}, {EIO, false},
                        {ENOSPC, false}, {EBADF, false},     {EINTR, false}, {0, false}};
  for (const Case& c : cases) EXPECT_EQ(full_sync_unsupported(c.errnum), c.fallback) << c.errnum;
}

}  // namespace
}  // namespace ivra

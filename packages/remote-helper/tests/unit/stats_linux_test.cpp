// The Linux statistics back end's mount points against an answer found another way: walking up
// from the real path while the parent is on the same mount.
#ifdef __linux__

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "linux_calls.h"
#include "stats/platform.h"
#include "support.h"

namespace ivra::testing {
namespace {

std::uint64_t mount_id_of(const std::string& path) {
  struct statx status {};
  if (linux_calls::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &status) != 0) return 0;
  return (status.stx_mask & STATX_MNT_ID) != 0 ? status.stx_mnt_id : 0;
}

// The top directory of the mount holding `path`; empty when the kernel gives no mount ids.
std::string mount_by_walking(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return {};
  std::string at = real.get();
  const std::uint64_t id = mount_id_of(at);
  if (id == 0) return {};
  while (at != "/") {
    const std::size_t slash = at.rfind('/');
    const std::string parent = slash == 0 ? "/" : at.substr(0, slash);
    if (mount_id_of(parent) != id) break;
    at = parent;
  }
  return at;
}

std::string platform_mount(const std::string& path) {
  const std::optional<std::string> mount = stats::host_platform().mount_point(path);
  return mount ? *mount : "(none)";
}

TEST(LinuxMountPoint, AgreesWithTheWalkUpTwiceInARow) {
  if (mount_by_walking("/").empty()) GTEST_SKIP() << "this kernel gives no mount ids";
  TempDir dir;
  ASSERT_EQ(::symlink("/proc/self", (dir / "to-proc").c_str()), 0);
  const std::vector<std::string> paths = {"/",         "/proc",           "/proc/self", "/dev",
                                          "/sys",      "/sys/fs/cgroup",  dir.path(),   dir / "to-proc",
                                          "/dev/shm/", std::getenv("HOME") ? std::getenv("HOME") : "/"};
  for (const std::string& path : paths) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    const std::string expected = mount_by_walking(path);
    EXPECT_EQ(platform_mount(path), expected) << path;
    EXPECT_EQ(platform_mount(path), expected) << path << ", asked again";
  }
  EXPECT_EQ(platform_mount(dir / "missing"), "(none)");
}

// Mount ids are reused after an unmount: an answer kept for an id must not outlive its mount.
TEST(LinuxMountPoint, FollowsAMountThatMovedToAnotherDirectory) {
  if (mount_by_walking("/").empty()) GTEST_SKIP() << "this kernel gives no mount ids";
  TempDir dir;
  const std::string first = dir / "first", second = dir / "second";
  ASSERT_EQ(::mkdir(first.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(second.c_str(), 0700), 0);
  if (::mount("none", first.c_str(), "tmpfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount here";
  EXPECT_EQ(platform_mount(first), first);
  const std::uint64_t first_id = mount_id_of(first);
  ASSERT_EQ(::umount(first.c_str()), 0);
  ASSERT_EQ(::mount("none", second.c_str(), "tmpfs", 0, nullptr), 0);
  const bool reused = mount_id_of(second) == first_id;
  EXPECT_EQ(platform_mount(second), second) << (reused ? "id reused" : "new id");
  EXPECT_EQ(platform_mount(first), mount_by_walking(first));
  ASSERT_EQ(::umount(second.c_str()), 0);
  EXPECT_EQ(platform_mount(second), mount_by_walking(second));
}

}  // namespace
}  // namespace ivra::testing

#endif

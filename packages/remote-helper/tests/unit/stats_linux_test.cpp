// The Linux statistics back end's mount points against an answer found another way: walking up
// from the real path while the parent is on the same mount. Its link counters from the
// statistics request against the links' whole description, in a network namespace of the test's
// own whose links change between readings, and against /proc/net/dev once descriptions are long.
#ifdef __linux__

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "host_facts.h"
#include "network_namespace.h"
#include "os.h"
#include "os_linux.h"
#include "stats/links_linux.h"
#include "stats/platform.h"
#include "stats/platform_linux.h"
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
  const std::vector<std::string> paths = {"/",          "/proc",
                                          "/proc/self", "/dev",
                                          "/sys",       "/sys/fs/cgroup",
                                          dir.path(),   dir / "to-proc",
                                          "/dev/shm/",  std::getenv("HOME") ? std::getenv("HOME") : "/"};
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

std::string mount_by_prefix(const std::string& path) {
  int error = 0;
  const std::optional<std::string> mount = stats::mount_point_by_prefix(path, error);
  return mount ? *mount : "(none)";
}

// Where the kernel gives no mount ids, the mount point comes from mountinfo and is kept for the
// path while the mount table stays as it was: asked again, and after mounts come and go, it
// agrees with the walk up.
TEST(LinuxMountPoint, ByPrefixAgreesWithTheWalkUpAcrossMounts) {
  if (mount_by_walking("/").empty()) GTEST_SKIP() << "this kernel gives no mount ids to check against";
  TempDir dir;
  const std::vector<std::string> paths = {"/", "/proc", "/proc/self", "/dev", "/sys", dir.path(), "/dev/shm/"};
  for (const std::string& path : paths) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    EXPECT_EQ(mount_by_prefix(path), mount_by_walking(path)) << path;
    EXPECT_EQ(mount_by_prefix(path), mount_by_walking(path)) << path << ", asked again";
  }
  EXPECT_EQ(mount_by_prefix(dir / "missing"), "(none)");
  const std::string first = dir / "first", second = dir / "second";
  ASSERT_EQ(::mkdir(first.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(second.c_str(), 0700), 0);
  const std::string outer = mount_by_walking(first);
  EXPECT_EQ(mount_by_prefix(first), outer);
  if (::mount("none", first.c_str(), "tmpfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount here";
  EXPECT_EQ(mount_by_prefix(first), first) << "mounted on";
  ASSERT_EQ(::umount(first.c_str()), 0);
  EXPECT_EQ(mount_by_prefix(first), outer) << "unmounted";
  ASSERT_EQ(::mount("none", second.c_str(), "tmpfs", 0, nullptr), 0);
  EXPECT_EQ(mount_by_prefix(second), second);
  EXPECT_EQ(mount_by_prefix(first), outer);
  ASSERT_EQ(::umount(second.c_str()), 0);
  EXPECT_EQ(mount_by_prefix(second), outer);
}

// A link as a reading gives it: loopback, has counters, received and sent bytes.
using LinkFigures = std::tuple<bool, bool, std::uint64_t, std::uint64_t>;

// The links of a reading in a fixed order, so two readings compare whatever order each came in.
std::vector<LinkFigures> figures_of(const Expected<std::vector<stats::InterfaceAddress>, OsError>& links) {
  std::vector<LinkFigures> out;
  if (!links.ok()) {
    ADD_FAILURE() << "the reading failed: " << links.error().text();
    return out;
  }
  for (const stats::InterfaceAddress& link : links.value()) {
    const stats::LinkCounters counters = link.counters.value_or(stats::LinkCounters{});
    out.emplace_back(link.loopback, link.counters.has_value(), counters.rx_bytes, counters.tx_bytes);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Received and sent bytes of the links that count: those that are not loopback and have counters.
std::pair<std::uint64_t, std::uint64_t> totals_of(const std::vector<LinkFigures>& links) {
  std::uint64_t rx = 0, tx = 0;
  for (const auto& [loopback, has_counters, link_rx, link_tx] : links) {
    if (loopback || !has_counters) continue;
    rx += link_rx;
    tx += link_tx;
  }
  return {rx, tx};
}

// The statistics request answers exactly what the whole description does: the same links with
// the same loopback flags and counters, so the same totals, also after links come and go. The
// links' counters hold still (no IPv6, links with traffic taken down) so that two readings can
// be compared. Where the kernel refuses the statistics request (an emulator, a kernel before
// 4.7), every reading is a description and the test says so.
TEST(LinuxLinks, StatisticsAnswerWhatTheDescriptionDoes) {
  std::optional<std::string> skip;
  bool refused = false;
  const std::optional<std::string> cannot = in_new_network_namespace([&] {
    if (!shell("for f in all default; do echo 1 > /proc/sys/net/ipv6/conf/$f/disable_ipv6; done 2>/dev/null;"
               "set -e; ip link set lo up; ip link add name va type veth peer name vb;"
               "ip addr add 10.77.0.1/24 dev va; ip link set va up; ip link set vb up;"
               "ip neigh replace 10.77.0.2 lladdr 02:00:00:00:00:02 dev va nud permanent;"
               "ip link add name br77 type bridge 2>/dev/null || true")) {
      skip = "cannot make veth links here";
      return;
    }
    ASSERT_EQ(send_datagrams("10.77.0.2", 40), "");  // out of va, into vb
    ASSERT_EQ(send_datagrams("127.0.0.1", 25), "");  // over the loopback link, which does not count
    ASSERT_TRUE(shell("ip link set vb down"));       // a link that is down still counts

    stats::LinkReader reader;
    // A reading as it comes, compared with a description taken at once; whether the reading
    // came from the statistics request.
    std::vector<LinkFigures> last;
    const auto compare = [&](const char* step) {
      const Expected<std::vector<stats::InterfaceAddress>, OsError> read = reader.read();
      const bool statistics = reader.statistics_served();
      last = figures_of(read);
      const std::vector<LinkFigures> described = figures_of(reader.read_described());
      EXPECT_EQ(last, described) << step;
      EXPECT_EQ(totals_of(last), totals_of(described)) << step;
      return statistics;
    };
    // Whether the statistics request served, where the kernel answers it at all.
    const auto expect_served = [&](const char* step, bool served) {
      const bool statistics = compare(step);
      if (!refused) {
        EXPECT_EQ(statistics, served) << step;
      }
    };
    EXPECT_FALSE(compare("the first reading, a description"));
    refused = !compare("the second reading");
    const auto [rx, tx] = totals_of(last);
    EXPECT_GT(rx, 40u * 1000) << "vb received what va sent";
    EXPECT_GT(tx, 40u * 1000);
    const auto loopback = [](const LinkFigures& l) { return std::get<0>(l); };
    ASSERT_EQ(std::count_if(last.begin(), last.end(), loopback), 1);
    EXPECT_GT(std::get<2>(*std::find_if(last.begin(), last.end(), loopback)), 25u * 1000)
        << "the loopback link has traffic of its own, left out of the totals";

    ASSERT_TRUE(shell("ip link add name vc type veth peer name vd"));
    expect_served("links added: a description", false);
    expect_served("after links were added", true);
    const std::string va = std::to_string(::if_nametoindex("va")), vb = std::to_string(::if_nametoindex("vb"));
    ASSERT_TRUE(shell("ip link del vc"));
    expect_served("links removed: a description", false);
    expect_served("after links were removed", true);
    // The same indexes for two new links: the set of links looks unchanged. Their counters start
    // again from zero, and the flag kept for each index is still the right one (only a
    // namespace's own loopback link has it, and that link never goes away).
    ASSERT_TRUE(shell("ip link del va && ip link add name ve index " + va + " type veth peer name vf index " + vb));
    expect_served("indexes taken again", true);
    // Descriptions of some 40 KB, more than one read of a dump holds unless the kernel sizes it:
    // 300 alternative names on the loopback link (the first) and on the last link. Both ways of
    // reading still have every link, by /proc/net/dev, not by another netlink reading.
    if (shell("i=0; while [ $i -lt 300 ]; do printf 'link property add dev lo altname lo%03d%0122d\\n"
              "link property add dev vf altname vf%03d%0122d\\n' $i 0 $i 0; i=$((i+1)); done |"
              " ip -batch - 2>/dev/null")) {
      expect_served("long descriptions", true);
      EXPECT_EQ(totals_of(last), host::net_totals()) << "the statistics reading";
      EXPECT_EQ(totals_of(figures_of(reader.read_described())), host::net_totals()) << "the description";
      std::ifstream dev("/proc/thread-self/net/dev");
      std::size_t links = 0;
      for (std::string line; std::getline(dev, line);) links += line.find(':') != std::string::npos;
      EXPECT_EQ(last.size(), links) << "links in /proc/net/dev";
    }
  });
  if (cannot) GTEST_SKIP() << *cannot;
  if (skip) GTEST_SKIP() << *skip;
  if (refused) GTEST_SKIP() << "the statistics request is refused here; only descriptions were compared";
}

}  // namespace
}  // namespace ivra::testing

#endif

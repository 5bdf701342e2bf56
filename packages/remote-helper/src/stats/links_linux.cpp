#include "stats/links_linux.h"

#include <errno.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>

#include "netlink_linux.h"
#include "os_linux.h"

namespace ivra::stats {
namespace {

using netlink::AnswerEnd;
using netlink::CloseUnlessWhole;
using netlink::dump_whole;
using netlink::for_each_attribute;
using netlink::read_answer;
using netlink::send_dump_request;

// The received and sent bytes of a struct rtnl_link_stats64 of `length` bytes; none when it is
// too short to hold them.
std::optional<LinkCounters> byte_counters(const char* stats, std::size_t length) {
  constexpr std::size_t tx_end = offsetof(struct rtnl_link_stats64, tx_bytes) + sizeof(std::uint64_t);
  if (length < tx_end) return std::nullopt;
  LinkCounters counters;
  std::memcpy(&counters.rx_bytes, stats + offsetof(struct rtnl_link_stats64, rx_bytes), 8);
  std::memcpy(&counters.tx_bytes, stats + offsetof(struct rtnl_link_stats64, tx_bytes), 8);
  return counters;
}

// One link of a description dump: its index, its flags and its 64-bit byte counters
// (IFLA_STATS64; a link without them is listed without counters).
struct DescribedLink {
  std::int32_t index = 0;
  InterfaceAddress entry;
};

DescribedLink described_link(const char* message, std::size_t length) {
  DescribedLink link;
  link.entry.family = AddressFamily::link;
  std::size_t at = NLMSG_HDRLEN;
  if (length < at + sizeof(struct ifinfomsg)) return link;
  struct ifinfomsg info;
  std::memcpy(&info, message + at, sizeof info);
  link.index = info.ifi_index;
  link.entry.loopback = (info.ifi_flags & IFF_LOOPBACK) != 0;
  for_each_attribute(message, length, at + NLMSG_ALIGN(sizeof info),
                     [&](unsigned short type, const char* payload, std::size_t size) {
                       if (type == IFLA_STATS64) link.entry.counters = byte_counters(payload, size);
                     });
  return link;
}

// Whether the statistics request's failure says that the kernel does not answer it at all
// (before Linux 4.7: EOPNOTSUPP; emulators and sandboxes: EOPNOTSUPP, EINVAL, EPERM and the
// like), rather than that it could not answer it this time.
bool is_refusal(int error) {
  return error != ENOMEM && error != ENOBUFS && error != EAGAIN && error != EBUSY && error != EINTR && error != EIO;
}

}  // namespace

LinkReader::~LinkReader() {
  if (fd_ >= 0) ::close(fd_);
}

int LinkReader::open_socket() {
  if (fd_ >= 0) return 0;
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  return fd_ < 0 ? errno : 0;
}

Expected<std::vector<InterfaceAddress>, OsError> LinkReader::read() {
  std::lock_guard<std::mutex> guard(lock_);
  statistics_served_ = false;
  if (described_ && !refused_ && open_socket() == 0) {
    std::vector<InterfaceAddress> links;
    links.reserve(known_.size());
    const Outcome outcome = read_statistics(links);
    if (outcome == Outcome::done) {
      statistics_served_ = true;
      return links;
    }
    if (outcome == Outcome::refused) refused_ = true;
  }
  return describe(&known_);
}

Expected<std::vector<InterfaceAddress>, OsError> LinkReader::read_described() {
  std::lock_guard<std::mutex> guard(lock_);
  return describe(nullptr);
}

bool LinkReader::statistics_served() {
  std::lock_guard<std::mutex> guard(lock_);
  return statistics_served_;
}

// The counters of every link, each with the flag of the same index in known_. Links that are
// not the known ones (one added, one gone: an index that went away may be another link's by the
// next description, so the set of indexes changes whenever the links do) and answers without
// the counters end in links_changed, after the whole answer was read.
LinkReader::Outcome LinkReader::read_statistics(std::vector<InterfaceAddress>& out) {
  linux_calls::StatsMessage request = {};
  request.family = AF_UNSPEC;
  request.filter_mask = linux_calls::IFLA_STATS_LINK_64_FILTER;
  const std::uint32_t sequence = ++sequence_;
  if (const int error = send_dump_request(fd_, linux_calls::RTM_GET_STATS, sequence, request); error != 0) {
    return is_refusal(error) ? Outcome::refused : Outcome::failed;
  }
  CloseUnlessWhole closer(fd_);
  std::size_t matched = 0;
  bool changed = false;
  const AnswerEnd end = read_answer(fd_, sequence, buffer_, [&](const char* message, const struct nlmsghdr& header) {
    if (header.nlmsg_type != linux_calls::RTM_NEW_STATS || changed) return;
    // NLM_F_DUMP_INTR: the links changed while the kernel was listing them.
    if (header.nlmsg_len < NLMSG_HDRLEN + sizeof(linux_calls::StatsMessage) ||
        (header.nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
      changed = true;
      return;
    }
    linux_calls::StatsMessage stats;
    std::memcpy(&stats, message + NLMSG_HDRLEN, sizeof stats);
    std::optional<LinkCounters> counters;
    for_each_attribute(message, header.nlmsg_len, NLMSG_HDRLEN + NLMSG_ALIGN(sizeof stats),
                       [&](unsigned short type, const char* payload, std::size_t size) {
                         if (type == linux_calls::IFLA_STATS_LINK_64_TYPE) counters = byte_counters(payload, size);
                       });
    const auto index = static_cast<std::int32_t>(stats.ifindex);
    auto link = std::lower_bound(known_.begin(), known_.end(), index,
                                 [](const KnownLink& known, std::int32_t i) { return known.index < i; });
    if (link == known_.end() || link->index != index || !counters) {
      changed = true;
      return;
    }
    ++matched;
    out.push_back(InterfaceAddress{link->loopback, AddressFamily::link, link->has_counters ? counters : std::nullopt});
  });
  if (!end.whole) return Outcome::failed;
  closer.set_whole();
  if (end.error != 0) return is_refusal(end.error) ? Outcome::refused : Outcome::failed;
  return changed || end.interrupted || matched != known_.size() ? Outcome::links_changed : Outcome::done;
}

// Every link from its whole description; with `known`, what later readings take the flags from
// is replaced by this description, only once it is whole.
Expected<std::vector<InterfaceAddress>, OsError> LinkReader::describe(std::vector<KnownLink>* known) {
  if (const int error = open_socket(); error != 0) return OsError::from_errno(error);
  CloseUnlessWhole closer(fd_);
  // Room for as many links as last time, or for a small host's, before the first.
  const std::size_t room = std::max(known_.size(), std::size_t{16});
  std::vector<InterfaceAddress> links;
  std::vector<KnownLink> found;
  links.reserve(room);
  if (known != nullptr) found.reserve(room);
  netlink::LinkDumpRequest request;
  request.mask = netlink::MASK_WITH_COUNTERS;
  const AnswerEnd end = dump_whole(
      fd_, sequence_, buffer_,
      [&](int fd, std::uint32_t sequence) { return send_dump_request(fd, RTM_GETLINK, sequence, request); },
      [&] {
        links.clear();
        found.clear();
      },
      [&](const char* message, const struct nlmsghdr& header) {
        if (header.nlmsg_type != RTM_NEWLINK) return;
        DescribedLink link = described_link(message, header.nlmsg_len);
        links.push_back(link.entry);
        if (known != nullptr) {
          found.push_back(KnownLink{link.index, link.entry.loopback, link.entry.counters.has_value()});
        }
      });
  if (end.whole) closer.set_whole();
  if (end.error != 0) return OsError::from_errno(end.error);
  if (known != nullptr) {
    std::sort(found.begin(), found.end(), [](const KnownLink& a, const KnownLink& b) { return a.index < b.index; });
    *known = std::move(found);
    described_ = true;
  }
  return links;
}

}  // namespace ivra::stats

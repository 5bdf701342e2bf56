// The host's addresses from route netlink: the links' flags from one dump, then the addresses
// from another, in the kernel's order, which is the order getifaddrs gives them in.
#include "host.h"

#ifndef __linux__
#error "host_linux.cpp is for Linux only"
#endif

#include <linux/if_addr.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "netlink_linux.h"

namespace ivra {
namespace {

// A link of the description dump: its index, and whether it is a loopback one.
struct LinkFlag {
  std::int32_t index = 0;
  bool loopback = false;
};

// Dumps with `body` as the request of `type` and reads the answer whole, asking again while the
// kernel marks it interrupted (after `restart()`), handing each message of `wanted` type to
// `visit(message, header)`; 0 or the errno.
template <typename Body, typename Restart, typename Visit>
int dump(int fd, std::uint32_t& sequence, netlink::AnswerBuffer& buffer, std::uint16_t type, const Body& body,
         std::uint16_t wanted, Restart restart, Visit visit) {
  const netlink::AnswerEnd end = netlink::dump_whole(
      fd, sequence, buffer,
      [&](int socket, std::uint32_t number) { return netlink::send_dump_request(socket, type, number, body); }, restart,
      [&](const char* message, const struct nlmsghdr& header) {
        if (header.nlmsg_type == wanted) visit(message, header);
      });
  return end.error;
}

// The address of an RTM_NEWADDR message: IFA_LOCAL where there is one (the peer of a
// point-to-point link is IFA_ADDRESS then), else IFA_ADDRESS; false for other families and
// messages without either.
bool address_of(const char* message, std::size_t length, HostAddress& out, std::int32_t& index) {
  struct ifaddrmsg info;
  if (length < NLMSG_HDRLEN + sizeof info) return false;
  std::memcpy(&info, message + NLMSG_HDRLEN, sizeof info);
  const std::size_t size = info.ifa_family == AF_INET ? 4 : info.ifa_family == AF_INET6 ? 16 : 0;
  if (size == 0) return false;
  bool local = false, found = false;
  netlink::for_each_attribute(message, length, NLMSG_HDRLEN + NLMSG_ALIGN(sizeof info),
                              [&](unsigned short type, const char* payload, std::size_t payload_size) {
                                if ((type != IFA_LOCAL && type != IFA_ADDRESS) || payload_size < size) return;
                                if (type == IFA_ADDRESS && local) return;
                                std::memcpy(out.bytes, payload, size);
                                local = type == IFA_LOCAL;
                                found = true;
                              });
  out.family = info.ifa_family;
  index = static_cast<std::int32_t>(info.ifa_index);
  return found;
}

}  // namespace

Expected<std::vector<HostAddress>, OsError> read_host_addresses() {
  const Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return OsError::last();
  // The socket is closed on every return, so an answer left unread does no harm here.
  return read_host_addresses(fd.get());
}

Expected<std::vector<HostAddress>, OsError> read_host_addresses(int fd) {
  netlink::AnswerBuffer buffer;
  std::uint32_t sequence = 0;
  std::vector<LinkFlag> links;
  netlink::LinkDumpRequest link_request;
  link_request.mask = netlink::MASK_WITHOUT_COUNTERS;  // only the flags are wanted
  int error = dump(
      fd, sequence, buffer, RTM_GETLINK, link_request, RTM_NEWLINK, [&] { links.clear(); },
      [&](const char* message, const struct nlmsghdr& header) {
        struct ifinfomsg info;
        if (header.nlmsg_len < NLMSG_HDRLEN + sizeof info) return;
        std::memcpy(&info, message + NLMSG_HDRLEN, sizeof info);
        links.push_back(LinkFlag{info.ifi_index, (info.ifi_flags & IFF_LOOPBACK) != 0});
      });
  if (error != 0) return OsError::from_errno(error);
  std::sort(links.begin(), links.end(), [](const LinkFlag& a, const LinkFlag& b) { return a.index < b.index; });
  std::vector<HostAddress> addresses;
  error = dump(
      fd, sequence, buffer, RTM_GETADDR, ifaddrmsg{}, RTM_NEWADDR, [&] { addresses.clear(); },
      [&](const char* message, const struct nlmsghdr& header) {
        HostAddress address;
        std::int32_t index = 0;
        if (!address_of(message, header.nlmsg_len, address, index)) return;
        // A link made since the first dump is not a loopback one: the only loopback link comes
        // with the network namespace.
        const auto link = std::lower_bound(links.begin(), links.end(), index,
                                           [](const LinkFlag& l, std::int32_t i) { return l.index < i; });
        address.loopback = link != links.end() && link->index == index && link->loopback;
        addresses.push_back(address);
      });
  if (error != 0) return OsError::from_errno(error);
  return addresses;
}

}  // namespace ivra

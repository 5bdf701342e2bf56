// What the host is called and its network interface list, for the greeting and the statistics.
#pragma once

#include <ifaddrs.h>

#include <memory>
#include <string>
#include <vector>

#include "os.h"

namespace ivra {

// The host name from gethostname, or "unknown" when it is empty, unreadable or not UTF-8.
std::string read_hostname();

struct InterfaceListFree {
  void operator()(struct ifaddrs* list) const { ::freeifaddrs(list); }
};

// The interface list as getifaddrs gives it, owned: freed on every way out of the scope that
// read it, an exception thrown while walking it included.
using InterfaceListPtr = std::unique_ptr<struct ifaddrs, InterfaceListFree>;

// The list (nullptr when the host has no interface at all), or getifaddrs' failure.
Expected<InterfaceListPtr, OsError> read_interface_list();

// An IPv4 or IPv6 address of one of the host's interfaces, and whether that interface is a
// loopback one.
struct HostAddress {
  int family = 0;                // AF_INET or AF_INET6
  unsigned char bytes[16] = {};  // the first 4 for AF_INET
  bool loopback = false;
};

// The IPv4 and IPv6 addresses of every interface, as getifaddrs lists them (in its order; a
// point-to-point link's own address, not its peer's), or the failure to list them. On Linux they come
// straight from route netlink: getifaddrs there allocates an entry for every link and address,
// which at thousands of addresses costs more than the kernel's own listing. Each listing is read
// whole and asked for again while the kernel marks it interrupted (EAGAIN when every try was).
Expected<std::vector<HostAddress>, OsError> read_host_addresses();

#ifdef __linux__
// The same over the route netlink socket `fd`, which it leaves open, perhaps with an answer left
// unread (the tests answer on it as the kernel would).
Expected<std::vector<HostAddress>, OsError> read_host_addresses(int fd);
#endif

}  // namespace ivra

// The host's addresses on macOS: getifaddrs' list, in its order.
#include "host.h"

#ifndef __APPLE__
#error "host_macos.cpp is the macOS half; build host_linux.cpp elsewhere"
#endif

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace ivra {

Expected<std::vector<HostAddress>, OsError> read_host_addresses() {
  Expected<InterfaceListPtr, OsError> list = read_interface_list();
  if (!list.ok()) return std::move(list.error());
  std::vector<HostAddress> addresses;
  for (const struct ifaddrs* entry = list.value().get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    HostAddress address;
    address.family = entry->ifa_addr->sa_family;
    address.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    if (address.family == AF_INET) {
      std::memcpy(address.bytes, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
    } else if (address.family == AF_INET6) {
      std::memcpy(address.bytes, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  return addresses;
}

}  // namespace ivra

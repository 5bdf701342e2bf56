/*
 * Reads the machine's name and interface addresses through libc, turning a failure into a fallback
 * name or an OsError. Off Linux, read_host_addresses walks the list that read_interface_list hands
 * over and copies each address out, so the result outlives the list.
 */
#include "host.h"

#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "text.h"

namespace ivra {

std::string read_hostname() {
  char name[256] = {};
  if (::gethostname(name, sizeof name) != 0) return "unknown";
  // POSIX leaves open whether a name cut to fit ends in a null byte, so the array's size bounds
  // the length.
  std::string_view bytes(name, ::strnlen(name, sizeof name));
  if (bytes.empty() || !text::is_utf8(bytes)) return "unknown";
  return std::string(bytes);
}

Expected<InterfaceListPtr, OsError> read_interface_list() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return OsError::last();
  return InterfaceListPtr(list);
}

#ifndef __linux__  // Linux reads route netlink (host_linux.cpp)
Expected<std::vector<HostAddress>, OsError> read_host_addresses() {
  Expected<InterfaceListPtr, OsError> list = read_interface_list();
  if (!list.ok()) return std::move(list.error());
  std::vector<HostAddress> addresses;
  for (const struct ifaddrs* entry = list.value().get(); entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may list an interface without an address; its family cannot be read then.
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
#endif

}  // namespace ivra

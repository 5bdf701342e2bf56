// The host's network interface list as getifaddrs gives it, owned: freed on every way out of the
// scope that read it, an exception thrown while walking it included.
#pragma once

#include <ifaddrs.h>

#include <memory>

namespace ivra {

struct InterfaceListFree {
  void operator()(struct ifaddrs* list) const { ::freeifaddrs(list); }
};

using InterfaceListPtr = std::unique_ptr<struct ifaddrs, InterfaceListFree>;

// The list, or nullptr with errno set when getifaddrs fails.
inline InterfaceListPtr read_interface_list() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return nullptr;
  return InterfaceListPtr(list);
}

}  // namespace ivra

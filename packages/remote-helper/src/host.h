// What the host is called and its network interface list, for the greeting and the statistics.
#pragma once

#include <ifaddrs.h>

#include <memory>
#include <string>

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

}  // namespace ivra

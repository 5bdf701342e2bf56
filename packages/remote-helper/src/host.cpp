// What both systems share of the host: its name and getifaddrs' list. The addresses are read in
// host_linux.cpp (route netlink) or host_macos.cpp (getifaddrs).
#include "host.h"

#include <string.h>
#include <unistd.h>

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

}  // namespace ivra

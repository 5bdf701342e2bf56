#include "hello.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

#include "host.h"
#include "version.h"

namespace ivra {
namespace {

std::string ipv4_text(const unsigned char* b) {  // 4 bytes
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(b[i]);
  }
  return out;
}

// The address text `hello` lists, or nothing for loopback, unspecified, multicast and IPv6
// link-local addresses.
std::optional<std::string> listed_address(const HostAddress& address) {
  const unsigned char* b = address.bytes;
  if (address.family == AF_INET) {
    if ((b[0] | b[1] | b[2] | b[3]) == 0 || b[0] == 127 || (b[0] >= 224 && b[0] <= 239)) {
      return std::nullopt;
    }
    return ipv4_text(address.bytes);
  }
  if (address.family == AF_INET6) {
    bool zero_prefix = std::all_of(b, b + 15, [](unsigned char c) { return c == 0; });
    if (zero_prefix && (b[15] == 0 || b[15] == 1)) return std::nullopt;  // :: and ::1
    if (b[0] == 0xff) return std::nullopt;                               // multicast
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return std::nullopt;      // fe80::/10
    return ipv6_text(address.bytes);
  }
  return std::nullopt;
}

// The platform this executable was built for.
constexpr std::string_view build_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

constexpr std::string_view build_arch() {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace

json::Array interface_addresses(const Expected<std::vector<HostAddress>, OsError>& list) {
  json::Array addrs;
  if (!list.ok()) {
    // Short of memory the list would look empty; the request fails as any allocation would.
    if (list.error().errnum == ENOMEM) throw std::bad_alloc();
    return addrs;
  }
  addrs.reserve(list.value().size());  // once: a host may have thousands
  for (const HostAddress& address : list.value()) {
    if (address.loopback) continue;
    std::optional<std::string> text = listed_address(address);
    if (text) addrs.emplace_back(std::move(*text));
  }
  drop_repeats(addrs);
  return addrs;
}

std::string ipv6_text(const unsigned char (&b)[16]) {
  static constexpr unsigned char MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, MAPPED_PREFIX, 12) == 0) {
    const unsigned char v4[4] = {b[12], b[13], b[14], b[15]};
    return "::ffff:" + ipv4_text(v4);
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // The longest run of two or more zero groups, the first of equally long ones.
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (groups[i] >> shift) & 0xf;
      if (digit != 0 || started || shift == 0) {
        out += HEX[digit];
        started = true;
      }
    }
  }
  return out;
}

void drop_repeats(json::Array& texts) {
  // Positions sorted by text, equal texts by position: each run of equal texts then starts with
  // the one to keep. Sorting, unlike searching the list for each text, stays quick for hosts
  // with thousands of addresses.
  std::vector<std::size_t> order(texts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int compared = texts[a].as_string().compare(texts[b].as_string());
    return compared < 0 || (compared == 0 && a < b);
  });
  std::vector<bool> repeated(texts.size());
  for (std::size_t i = 1; i < order.size(); ++i) {
    repeated[order[i]] = texts[order[i]].as_string() == texts[order[i - 1]].as_string();
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (repeated[i]) continue;
    if (kept != i) texts[kept] = std::move(texts[i]);
    ++kept;
  }
  texts.resize(kept);
}

json::Value hello(bool shim_installed) {
  json::Array caps{"stats", "fs"};
  if (shim_installed) caps.emplace_back("shim");
  json::Object result;
  result.emplace("addrs", interface_addresses(read_host_addresses()));
  result.emplace("arch", build_arch());
  result.emplace("caps", std::move(caps));
  result.emplace("hostname", read_hostname());
  result.emplace("os", build_os());
  result.emplace("version", VERSION);
  return result;
}

}  // namespace ivra

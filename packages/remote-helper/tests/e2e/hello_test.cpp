// hello end to end: its keys, capabilities and addresses from the built executable.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host.h"
#include "json_reader.h"
#include "json_writer.h"
#include "network_namespace.h"
#include "run_as.h"
#include "support.h"

namespace ivra::testing {
namespace {

std::string caps_of(const json::Value& hello_result) { return json::to_compact(*hello_result.find("caps")); }

// The arch hello should give for the executable at `path`: the helper under test may be built for
// another CPU and run under emulation (Linux), or under Rosetta (macOS).
#if defined(__linux__)
// From the ELF header's e_machine.
std::string executable_arch(const std::string& path) {
  const std::string header = read_file_text(path).substr(0, 20);
  if (header.size() < 20 || header.compare(0, 4,
                                           "\x7f"
                                           "ELF") != 0)
    return "not an ELF file";
  const unsigned machine = static_cast<unsigned char>(header[18]) | static_cast<unsigned char>(header[19]) << 8;
  switch (machine) {
    case 62: return "x86_64";                                 // EM_X86_64
    case 183: return "aarch64";                               // EM_AARCH64
    case 40: return "arm";                                    // EM_ARM
    case 243: return header[4] == 2 ? "riscv64" : "riscv32";  // EM_RISCV; EI_CLASS 2 is 64-bit
    default: return "machine " + std::to_string(machine);
  }
}
#elif defined(__APPLE__)
// From the 64-bit Mach-O header's cputype (little-endian on both CPUs).
std::string executable_arch(const std::string& path) {
  const std::string header = read_file_text(path).substr(0, 8);
  if (header.size() < 8 || header.compare(0, 4, "\xcf\xfa\xed\xfe") != 0) return "not a 64-bit Mach-O file";
  std::uint32_t cputype = 0;
  for (int i = 3; i >= 0; --i) cputype = cputype << 8 | static_cast<unsigned char>(header[4 + i]);
  switch (cputype) {
    case 0x01000007: return "x86_64";   // CPU_TYPE_X86_64
    case 0x0100000c: return "aarch64";  // CPU_TYPE_ARM64
    default: return "cputype " + std::to_string(cputype);
  }
}
#endif

TEST(Hello, WithoutHomeOrPasswdEntry) {
  uid_t uid = 54321;
  while (::getpwuid(uid) != nullptr) ++uid;
  std::optional<RunResult> r = serve_as(uid,
                                        R"({"jsonrpc":"2.0","id":1,"method":"hello"})"
                                        "\n",
                                        {{"HOME", std::nullopt}});
  if (!r) GTEST_SKIP() << "needs root and setpriv to run as a uid without a passwd entry";
  auto response = json::parse(r->out);
  ASSERT_TRUE(response.ok()) << r->out;
  EXPECT_EQ(caps_of(*response.value().find("result")), R"(["stats","fs"])");
}

TEST(Hello, AnswersEndToEnd) {
  TempDir home;
  RunResult r = run({"serve"}, {.input = R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{"x":[1]}})"
                                         "\n",
                                .env = {{"HOME", home.path()}}});
  EXPECT_EQ(r.err, "");
  auto response = json::parse(r.out);
  ASSERT_TRUE(response.ok()) << r.out;
  const json::Value& result = *response.value().find("result");
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"addrs", "arch", "caps", "hostname", "os", "version"}));
#if defined(__linux__)
  EXPECT_EQ(result.find("os")->as_string(), "linux");
#elif defined(__APPLE__)
  EXPECT_EQ(result.find("os")->as_string(), "macos");
#endif
  EXPECT_EQ(result.find("arch")->as_string(), executable_arch(helper_path()));
  EXPECT_EQ(result.find("version")->as_string(), "0.2.0");
  EXPECT_EQ(result.find("hostname")->as_string(), read_hostname());
  EXPECT_EQ(caps_of(result), R"(["stats","fs"])");
  std::vector<std::string> seen;
  for (const json::Value& address : result.find("addrs")->as_array()) {
    const std::string& text = address.as_string();
    unsigned char bytes[16];
    const bool v4 = ::inet_pton(AF_INET, text.c_str(), bytes) == 1;
    const bool v6 = !v4 && ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
    EXPECT_TRUE(v4 || v6) << text;
    EXPECT_FALSE(v4 && bytes[0] == 127) << text;
    EXPECT_FALSE(v6 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) << text;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << "duplicate " << text;
    seen.push_back(text);
  }
}

// The addresses of the calling thread's namespace as getifaddrs lists them, each text only where
// it first occurs, but for those of loopback links. The namespace holds no other address that
// hello leaves out.
json::Array addresses_in_order() {
  json::Array out;
  std::set<std::string> seen;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
    if (family == AF_INET) bytes = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    ::inet_ntop(family, bytes, text, sizeof text);
    if (seen.insert(text).second) out.emplace_back(std::string(text));
  }
  ::freeifaddrs(list);
  return out;
}

// Hundreds of addresses on three links, many of them on two: each is listed once, where the
// system first lists it; a point-to-point address by its own side, not its peer's; none of a
// loopback link, whatever the address.
TEST(Hello, RepeatedAddressesOnceInTheirOrder) {
  std::string batch =
      "addr add 10.77.0.1/32 dev lo\naddr add fd00:77::1/128 dev lo\n"
      "addr add 10.77.1.1 peer 10.77.1.2 dev vb\naddr add fd00:77::5 peer fd00:77::6 dev va\n";
  for (int i = 1; i <= 600; ++i) {
    const std::string v4 = "10.78." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/16";
    const std::string v6 = "fd00:78::" + std::to_string(i) + "/64";
    batch += "addr add " + v4 + " dev " + (i % 2 == 0 ? "va" : "vb") + "\n";
    if (i % 3 == 0) batch += "addr add " + v4 + " dev br78\n";
    if (i % 5 == 0) batch += "addr add " + v6 + " dev va\naddr add " + v6 + " dev br78\n";
  }
  TempDir home;
  std::optional<std::string> skip;
  const std::optional<std::string> cannot = in_new_network_namespace([&] {
    // Links left down: no link-local addresses of their own, and the loopback link has none.
    if (!shell("ip link add name va type veth peer name vb && ip link add name br78 type bridge")) {
      skip = "cannot make veth and bridge links here";
      return;
    }
    ASSERT_TRUE(shell("printf '" + batch + "' | ip -batch -"));
    const json::Array expected = addresses_in_order();
    ASSERT_GT(expected.size(), 700u);
    ServeProcess helper(EnvChanges{{"HOME", home.path()}});  // started from this thread: in its namespace
    helper.send(request(1, "hello"));
    const std::optional<std::string> line = helper.read_line();
    ASSERT_TRUE(line);
    auto response = json::parse(*line);
    ASSERT_TRUE(response.ok()) << *line;
    EXPECT_EQ(*response.value().find("result")->find("addrs"), json::Value(expected));
    EXPECT_EQ(helper.finish(), 0);
  });
  if (cannot) GTEST_SKIP() << *cannot;
  if (skip) GTEST_SKIP() << *skip;
}

}  // namespace
}  // namespace ivra::testing

// hello with its capabilities and addresses, the host name and the IPv6 address text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "hello.h"
#include "run_as.h"
#include "support.h"

namespace ivra::testing {
namespace {

// The list is compared as compact JSON text, so the order of the capabilities counts as well as
// their presence. The result must hold "caps", as the pointer from find is dereferenced directly.
std::string caps_of(const json::Value& hello_result) { return json::to_compact(*hello_result.find("caps")); }

// The arch hello should give for the ELF executable at `path`, from its e_machine: the helper
// under test may be built for another CPU and run under emulation.
std::string elf_arch(const std::string& path) {
  // Twenty bytes reach just past e_machine, which sits at offsets 18 and 19 in both 32-bit and
  // 64-bit ELF headers.
  const std::string header = read_file_text(path).substr(0, 20);
  // The literal is split because a hex escape takes every hex digit that follows, and the E of
  // "ELF" is one.
  if (header.size() < 20 || header.compare(0, 4, "\x7f" "ELF") != 0) return "not an ELF file";
  // Low byte first: b7 00 gives 183. The casts keep a byte such as b7 from being sign-extended
  // where char is signed.
  const unsigned machine = static_cast<unsigned char>(header[18]) | static_cast<unsigned char>(header[19]) << 8;
  switch (machine) {
    case 62: return "x86_64";    // EM_X86_64
    case 183: return "aarch64";  // EM_AARCH64
    case 40: return "arm";       // EM_ARM
    case 243: return header[4] == 2 ? "riscv64" : "riscv32";  // EM_RISCV; EI_CLASS 2 is 64-bit
    default: return "machine " + std::to_string(machine);
  }
}

TEST(Hello, ShimCapabilityFollowsLinksToRegularFiles) {
  TempDir home;
  const std::string bin = home / ".local/share/ivra/bin";
  std::filesystem::create_directories(bin);
  const std::string shim = bin + "/ivra";
  write_file(home / "script", "#!/bin/sh\n");
  struct Case {
    const char* label;
    // A plain function pointer takes only lambdas without captures, so both paths are passed in as
    // arguments.
    void (*make)(const std::string& shim, const std::string& home);
    std::string caps;
  };
  const std::string without = R"(["stats","fs"])";
  const std::string with = R"(["stats","fs","shim"])";
  const Case cases[] = {
      {"no shim", [](const std::string&, const std::string&) {}, without},
      {"regular file", [](const std::string& s, const std::string&) { write_file(s, "#!/bin/sh\n"); }, with},
      {"link to a regular file",
       [](const std::string& s, const std::string& h) { ASSERT_EQ(::symlink((h + "/script").c_str(), s.c_str()), 0); },
       with},
      {"directory", [](const std::string& s, const std::string&) { ASSERT_EQ(::mkdir(s.c_str(), 0755), 0); }, without},
      {"dangling link",
       [](const std::string& s, const std::string& h) { ASSERT_EQ(::symlink((h + "/gone").c_str(), s.c_str()), 0); },
       without},
  };
  HomeGuard guard(home.path());
  for (const Case& c : cases) {
    // Clears what the case before left, since symlink and mkdir fail on an existing name. A link
    // is removed without being followed, so the script it points to survives, and a missing path
    // is no error.
    std::filesystem::remove_all(shim);
    // A failed ASSERT inside a lambda returns only from that lambda; the capability check below
    // still runs and names the case.
    c.make(shim, home.path());
    EXPECT_EQ(caps_of(hello()), c.caps) << c.label;
  }
}

TEST(Hello, WithoutHomeOrPasswdEntry) {
  // Searches upwards for a uid that has no passwd entry, so the home directory can't be looked up
  // that way either.
  uid_t uid = 54321;
  while (::getpwuid(uid) != nullptr) ++uid;
  std::optional<RunResult> r = serve_as(uid, R"({"jsonrpc":"2.0","id":1,"method":"hello"})" "\n", {{"HOME", std::nullopt}});
  if (!r) GTEST_SKIP() << "needs root and setpriv to run as a uid without a passwd entry";
  auto response = json::parse(r->out);
  ASSERT_TRUE(response.ok()) << r->out;
  EXPECT_EQ(caps_of(*response.value().find("result")), R"(["stats","fs"])");
}

TEST(Hello, AnswersEndToEnd) {
  TempDir home;
  // The params are of no use to hello; the request must still get a normal result.
  RunResult r = run({"serve"}, {.input = R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{"x":[1]}})" "\n",
                                .env = {{"HOME", home.path()}}});
  EXPECT_EQ(r.err, "");
  auto response = json::parse(r.out);
  ASSERT_TRUE(response.ok()) << r.out;
  const json::Value& result = *response.value().find("result");
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.as_object()) keys.push_back(key);
  // An exact match: a field added to hello or dropped from it fails here until this list is
  // changed too.
  EXPECT_EQ(keys, (std::vector<std::string>{"addrs", "arch", "caps", "hostname", "os", "version"}));
#if defined(__linux__)
  EXPECT_EQ(result.find("os")->as_string(), "linux");
  EXPECT_EQ(result.find("arch")->as_string(), elf_arch(helper_path()));
#endif
  EXPECT_EQ(result.find("version")->as_string(), "0.2.0");
  EXPECT_EQ(result.find("hostname")->as_string(), read_hostname());
  EXPECT_EQ(caps_of(result), R"(["stats","fs"])");
  std::vector<std::string> seen;
  for (const json::Value& address : result.find("addrs")->as_array()) {
    const std::string& text = address.as_string();
    // Sixteen bytes hold either form; an IPv4 address fills only the first four.
    unsigned char bytes[16];
    const bool v4 = ::inet_pton(AF_INET, text.c_str(), bytes) == 1;
    // Tried only when the IPv4 parse failed, so the bytes tested below belong to the form that
    // matched.
    const bool v6 = !v4 && ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
    EXPECT_TRUE(v4 || v6) << text;
    EXPECT_FALSE(v4 && bytes[0] == 127) << text;
    // Link-local is fe80::/10, so only the top two bits of the second byte count: febf has bf & c0
    // = 80 and is refused, while fec0 gives c0 and passes.
    EXPECT_FALSE(v6 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) << text;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << "duplicate " << text;
    seen.push_back(text);
  }
}

// read_hostname in a child with a UTS namespace of its own; nullopt when none can be made.
std::optional<std::string> hostname_in_namespace(const std::string& name) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  // The new namespace and host name stay with the child, so the test process keeps its own.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name.data(), name.size()) != 0) ::_exit(1);
    const std::string got = read_hostname();
    // A name of at most 64 bytes fits in the pipe, so this write doesn't wait for the parent to
    // read.
    const bool whole = ::write(fds[1], got.data(), got.size()) == static_cast<ssize_t>(got.size());
    ::_exit(whole ? 0 : 1);
  }
  ::close(fds[1]);
  std::string got;
  char buffer[512];
  // Reads until end of file, which comes only once no write end is open; that is why the parent
  // closes its own copy first.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit status tells failure from an empty name: a child that read "" exits with 0 and gives
  // an empty string, not nullopt.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return got;
}

TEST(ReadHostname, Table) {
  struct Case {
    const char* label;
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"plain, kept exactly", "Build-Box.local", "Build-Box.local"},
      {"UTF-8", "b\xc3\xbcro", "b\xc3\xbcro"},
      {"the longest the kernel takes", std::string(64, 'h'), std::string(64, 'h')},
      {"empty", "", "unknown"},
      {"not UTF-8", "box\xff", "unknown"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = hostname_in_namespace(c.name);
    // Skipping leaves the whole test, not just this case.
    if (!got) GTEST_SKIP() << "cannot make a UTS namespace here";
    EXPECT_EQ(*got, c.expected) << c.label;
  }
}

TEST(Ipv6Text, Table) {
  struct Case {
    const char* label;
    const char* address;  // any form inet_pton reads
    const char* expected;
  };
  // Only the longest run of two or more zero groups becomes "::". In 2001:0:0:1:0:0:0:1 the run of
  // three beats the run of two, which gives 2001:0:0:1::1.
  const Case cases[] = {
      {"all zero", "::", "::"},
      {"documentation prefix", "2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"leading zeros dropped, lower case", "2001:0db8:00AB:0C00:000d:e:F:1", "2001:db8:ab:c00:d:e:f:1"},
      {"equal runs: the first", "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"longer run later wins", "2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"single zero group kept", "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"single zero group first", "0:1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
      {"single zero group last", "1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"run at the start", "0:0:0:0:0:0:0:7", "::7"},
      {"run at the end", "2001:db8:0:0:0:0:0:0", "2001:db8::"},
      {"IPv4-mapped", "::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"IPv4-mapped zero", "::ffff:0.0.0.0", "::ffff:0.0.0.0"},
      {"unique local", "fd12:3456:789a:1::1", "fd12:3456:789a:1::1"},
  };
  for (const Case& c : cases) {
    unsigned char bytes[16];
    // Parsing to bytes first drops the spelling of the input, so case, leading zeros and "::" in
    // the result come from ipv6_text alone.
    ASSERT_EQ(::inet_pton(AF_INET6, c.address, bytes), 1) << c.label;
    EXPECT_EQ(ipv6_text(bytes), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace ivra::testing

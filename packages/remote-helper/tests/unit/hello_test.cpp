// hello's capabilities, the host name, the interface list and the IPv6 address text.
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
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hello.h"
#include "host.h"
#include "install.h"
#include "json_writer.h"
#include "run_as.h"
#include "support.h"

namespace ivra::testing {
namespace {

// Compared as compact text, so the order of the capabilities counts too.
std::string caps_of(const json::Value& hello_result) { return json::to_compact(*hello_result.find("caps")); }

TEST(Hello, ShimCapabilityFollowsLinksToRegularFiles) {
  TempDir home;
  const std::string bin = home / ".local/share/ivra/bin";
  // mkdir -p by hand: the C++ library of the cross build refuses it under user-mode emulation.
  for (const std::string& d : {home / ".local", home / ".local/share", home / ".local/share/ivra", bin}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
  }
  const std::string shim = bin + "/ivra";
  write_file(home / "script", "#!/bin/sh\n");
  struct Case {
    const char* label;
    // Plain function pointers cannot capture, so each case gets the paths as arguments. A failed
    // ASSERT inside one returns from that lambda only, not from the test.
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
  // Declared after home, so it is destroyed first, before the temporary directory is removed.
  HomeGuard guard(home.path());
  for (const Case& c : cases) {
    // Clears what the case before left, and is no error when nothing is there. remove_all deletes
    // a link and not its target, so the script outlives the link case.
    std::filesystem::remove_all(shim);
    c.make(shim, home.path());
    EXPECT_EQ(caps_of(hello(shim_installed())), c.caps) << c.label;
  }
}

#if defined(__linux__)
// read_hostname in a child with a UTS namespace of its own; nullopt when none can be made.
std::optional<std::string> hostname_in_namespace(const std::string& name) {
  // The pipe brings the name back from the child, and the exit status tells whether the child got
  // as far as sending all of it.
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The new namespace comes first, so that sethostname renames the child's own host and not the
    // machine. _exit skips the exit handlers and stream buffers inherited from the test process.
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name.data(), name.size()) != 0) ::_exit(1);
    const std::string got = read_hostname();
    const bool whole = ::write(fds[1], got.data(), got.size()) == static_cast<ssize_t>(got.size());
    ::_exit(whole ? 0 : 1);
  }
  ::close(fds[1]);
  std::string got;
  char buffer[512];
  // Reads until end of file, which can come only because the parent closed its own write end
  // first.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return got;
}
#endif

// The list is freed when walking it throws (running out of memory while it is copied): the leak
// checker of a sanitizer build fails this test otherwise.
TEST(InterfaceList, FreedWhenWalkingItThrows) {
  bool thrown = false;
  try {
    // Held inside the try block, so that unwinding from the throw below is what has to free it.
    const Expected<InterfaceListPtr, OsError> list = read_interface_list();
    ASSERT_TRUE(list.ok());
    ASSERT_NE(list.value(), nullptr);
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
    thrown = true;
  }
  EXPECT_TRUE(thrown);
}

// A host without any interface (its list of addresses is empty) has no address to
// give, whatever errno an earlier call left; only a failure for want of memory fails hello.
TEST(InterfaceAddresses, AnEmptyListIsNoFailure) {
  // A stale value picked to matter: were errno consulted for an empty list, the next line would
  // throw bad_alloc.
  errno = ENOMEM;
  EXPECT_TRUE(interface_addresses(std::vector<HostAddress>{}).empty());
  EXPECT_TRUE(interface_addresses(OsError::from_errno(EMFILE)).empty());
  EXPECT_THROW(interface_addresses(OsError::from_errno(ENOMEM)), std::bad_alloc);
}

#if defined(__linux__)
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
    // Skipping returns from the test, so the first case that gets no namespace ends the table.
    if (!got) GTEST_SKIP() << "cannot make a UTS namespace here";
    EXPECT_EQ(*got, c.expected) << c.label;
  }
}
#else
// Same suite and test name as on Linux, so the test shows up as skipped rather than missing.
TEST(ReadHostname, Table) {
  GTEST_SKIP() << "no UTS namespace here (Linux only) to give one process a host name of its own";
}
#endif

TEST(DropRepeats, Table) {
  struct Case {
    const char* label;
    std::vector<std::string> texts;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"no repeats, order kept", {"b", "a", "c"}, {"b", "a", "c"}},
      {"repeats dropped where they come later", {"b", "a", "b", "c", "a", "b"}, {"b", "a", "c"}},
      {"all the same", {"x", "x", "x"}, {"x"}},
      {"texts that only start the same", {"10.0.0.10", "10.0.0.1", "10.0.0.10", "10.0.0.1"}, {"10.0.0.10", "10.0.0.1"}},
      {"an empty text is a text", {"", "a", ""}, {"", "a"}},
  };
  for (const Case& c : cases) {
    // drop_repeats edits the array in place, so it gets a copy of the case's texts.
    json::Array texts(c.texts.begin(), c.texts.end());
    drop_repeats(texts);
    EXPECT_EQ(json::Value(texts), json::Value(json::Array(c.expected.begin(), c.expected.end()))) << c.label;
  }
  // Many texts, most of them repeated far apart, against a set of those seen.
  json::Array texts, expected;
  std::set<std::string> seen;
  for (int i = 0; i < 20000; ++i) {
    // Multiplying by 7919 modulo 5003 visits all 5003 remainders before repeating, so text i comes
    // back at i + 5003. For i = 1 the remainder is 2916, which splits into 11 and 100, hence
    // 10.11.100.1. The largest product, 19999 * 7919, is about 158 million and fits a 32-bit int.
    const std::string text =
        "10." + std::to_string(i * 7919 % 5003 / 256) + "." + std::to_string(i * 7919 % 5003 % 256) + ".1";
    texts.emplace_back(text);
    // insert reports true at first sight only, so expected keeps the 5003 first occurrences in
    // order.
    if (seen.insert(text).second) expected.emplace_back(text);
  }
  drop_repeats(texts);
  EXPECT_EQ(json::Value(texts), json::Value(expected));
}

TEST(Ipv6Text, Table) {
  struct Case {
    const char* label;
    const char* address;  // any form inet_pton reads
    const char* expected;
  };
  // Of two zero runs the longer is shortened, and the first wins a tie. In 2001:0:0:1:0:0:0:1 the
  // runs are two and three groups long, so the second becomes :: and the first stays 0:0.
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
    // inet_pton turns every spelling of an address into the same 16 bytes, so padding and letter
    // case in the table cannot reach ipv6_text. ASSERT, because after a failure bytes could be
    // uninitialised.
    ASSERT_EQ(::inet_pton(AF_INET6, c.address, bytes), 1) << c.label;
    EXPECT_EQ(ipv6_text(bytes), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace ivra::testing

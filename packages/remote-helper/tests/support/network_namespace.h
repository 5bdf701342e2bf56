// A private network namespace for a test (Linux, as root, with iproute2's `ip`): links made
// there are seen only by the thread that made it and by the processes that thread starts, so a
// test may add, remove and fill links with traffic, and the links go away with the thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#ifdef __linux__
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "json_value.h"
#include "os.h"

namespace ivra::testing {

// Runs `script` with sh, in the calling thread's network namespace; whether it exited with 0.
inline bool shell(const std::string& script) {
  const int status = std::system(script.c_str());
#ifdef __linux__
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
#else
  return status == 0;
#endif
}

// Runs `body` on a thread of its own in a new network namespace, which holds only a loopback
// link that is down, and waits for it. Without root, without `ip`, or where the kernel refuses,
// nothing runs and the reason is returned, for GTEST_SKIP.
inline std::optional<std::string> in_new_network_namespace(const std::function<void()>& body) {
#ifdef __linux__
  if (::geteuid() != 0) return "needs root to make a network namespace";
  if (!shell("command -v ip >/dev/null")) return "needs ip (Debian package iproute2)";
  std::optional<std::string> refused;
  // unshare changes the namespace of the calling thread only.
  std::thread([&] {
    const json::ReleaseKeptNodesAtEnd release_nodes;  // JSON the body parsed on this thread
    if (::unshare(CLONE_NEWNET) != 0) {
      refused = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    body();
  }).join();
  return refused;
#else
  (void)body;
  return "network namespaces are Linux's";
#endif
}

// Sends `count` UDP datagrams of 1,200 bytes to `address` port 9 from a socket of the calling
// thread's network namespace, closed again before it returns (macOS has no SOCK_CLOEXEC). What
// failed, or an empty text.
inline std::string send_datagrams(const char* address, int count) {
  const Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!fd.valid()) return std::string("socket: ") + std::strerror(errno);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  if (::inet_pton(AF_INET, address, &to.sin_addr) != 1) return std::string("not an IPv4 address: ") + address;
  const std::string payload(1200, 'x');
  for (int i = 1; i <= count; ++i) {
    if (::sendto(fd.get(), payload.data(), payload.size(), 0, reinterpret_cast<const struct sockaddr*>(&to),
                 sizeof to) < 0) {
      return std::string("sendto ") + address + ": " + std::strerror(errno);
    }
  }
  return "";
}

}  // namespace ivra::testing

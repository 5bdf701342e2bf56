// A private network namespace for a test (Linux, as root, with iproute2's `ip`): links made
// there are seen only by the thread that made it and by the processes that thread starts, so a
// test may add, remove and fill links with traffic, and the links go away with the thread.
#pragma once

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

#include "json.h"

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

}  // namespace ivra::testing

// The links of the network namespace with their byte counters, asked of the kernel over route
// netlink (a request to the kernel, not to any network), for the Linux statistics back end.
#pragma once

#ifndef __linux__
#error "stats/links_linux.h is part of the Linux back end"
#endif

#include <cstdint>
#include <mutex>
#include <vector>

#include "expected.h"
#include "netlink_linux.h"
#include "os.h"
#include "stats/platform.h"

namespace ivra::stats {

// Reads the links over one route netlink socket, opened at the first reading and kept: it
// answers for the network namespace of the thread that opened it. One reading runs at a time,
// so two threads may read at once.
class LinkReader {
 public:
  LinkReader() = default;
  ~LinkReader();
  LinkReader(const LinkReader&) = delete;
  LinkReader& operator=(const LinkReader&) = delete;

  // Every link: its loopback flag and its 64-bit byte counters (none where the kernel gives
  // none). The first reading takes each link's whole description (RTM_GETLINK, some 1.5 to 2 KB
  // a link). Later ones ask only for the counters (RTM_GETSTATS, Linux 4.7, some 230 bytes a
  // link) and take each link's flag from the last description; when the links are not the same
  // ones, the statistics request fails, or the kernel refuses it (older kernels, emulators,
  // some sandboxes, after which it is not asked again), the reading takes the whole
  // description instead. Every answer is read whole, and a description is asked for again
  // while the kernel marks it interrupted. Fails with the errno of the description's dump
  // (EAGAIN when it was interrupted every time); std::bad_alloc when memory is short.
  Expected<std::vector<InterfaceAddress>, OsError> read();

  // Every link from its whole description, as the first reading does; what is kept for later
  // readings stays as it was.
  Expected<std::vector<InterfaceAddress>, OsError> read_described();

  // Whether the last read() took its counters from the statistics request.
  bool statistics_served();

 private:
  // A link of the last description, by interface index.
  struct KnownLink {
    std::int32_t index = 0;
    bool loopback = false;
    bool has_counters = false;
  };

  enum class Outcome { done, links_changed, failed, refused };

  int open_socket();  // under lock_; 0 or the errno
  Outcome read_statistics(std::vector<InterfaceAddress>& out);
  Expected<std::vector<InterfaceAddress>, OsError> describe(std::vector<KnownLink>* known);

  std::mutex lock_;
  int fd_ = -1;                     // under lock_
  std::uint32_t sequence_ = 0;      // under lock_
  bool described_ = false;          // under lock_: known_ holds the last description
  bool refused_ = false;            // under lock_: the kernel refused the statistics request
  bool statistics_served_ = false;  // under lock_
  std::vector<KnownLink> known_;    // under lock_, sorted by index
  netlink::AnswerBuffer buffer_;    // under lock_: taken at the first reading, grown as answers need
};

}  // namespace ivra::stats

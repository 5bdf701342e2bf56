// What the kernel spends listing the links of this network namespace, three ways, for
// hosts_bench.sh: the statistics-only dump (RTM_GETSTATS with the 64-bit link counters), the
// links' whole description (RTM_GETLINK) and /proc/net/dev. For each: the bytes of one listing,
// and the system and CPU time of one, averaged over ROUNDS listings in a row. Then the
// statistics-only dump as a tick takes it, once every 250 ms with caches gone cold in between:
// the CPU time of one (all of it the kernel's but the walk over the answer's headers), the mean
// of SPACED. Its own code, so that it measures the kernel and not the helper.
// Usage: netlink-dump [ROUNDS [SPACED]] (default 200 and 20); prints "name bytes system_us
// cpu_us" lines, the last "stats_spaced bytes - cpu_us".
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double thread_cpu_us() {
  struct timespec t = {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double system_us() {
  struct rusage usage = {};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_stime.tv_sec) * 1e6 + static_cast<double>(usage.ru_stime.tv_usec);
}

char buffer[32768];

// One dump of `type` with the payload `body`; the bytes of its answer, or -1.
long dump(int fd, std::uint16_t type, const void* body, std::size_t body_size, std::uint32_t sequence) {
  struct {
    struct nlmsghdr header;
    char body[16];
  } request = {};
  request.header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body_size);
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  std::memcpy(request.body, body, body_size);
  struct sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  const auto* to = reinterpret_cast<struct sockaddr*>(&kernel);
  if (sendto(fd, &request, request.header.nlmsg_len, 0, to, sizeof kernel) < 0) return -1;
  long total = 0;
  for (;;) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return -1;
    total += got;
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<struct nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(left));
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_ERROR) return -1;
      if (h->nlmsg_type == NLMSG_DONE) {
        int status = 0;
        std::memcpy(&status, NLMSG_DATA(h), sizeof status);
        return status < 0 ? -1 : total;
      }
    }
  }
}

long read_proc_net_dev() {
  const int fd = open("/proc/net/dev", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long total = 0;
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) total += got;
  close(fd);
  return total;
}

template <typename Listing>
void measure(const char* name, int rounds, Listing listing) {
  const long bytes = listing(0);
  if (bytes < 0) {
    std::printf("%s refused 0 0\n", name);
    return;
  }
  const double system0 = system_us(), cpu0 = thread_cpu_us();
  for (int i = 1; i <= rounds; ++i) listing(i);
  std::printf("%s %ld %.1f %.1f\n", name, bytes, (system_us() - system0) / rounds, (thread_cpu_us() - cpu0) / rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return 1;
  std::uint32_t sequence = 0;
  measure("stats", rounds, [&](int) {
    struct if_stats_msg body = {};
    body.filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
    return dump(fd, RTM_GETSTATS, &body, sizeof body, ++sequence);
  });
  measure("getlink", rounds, [&](int) {
    struct ifinfomsg body = {};
    return dump(fd, RTM_GETLINK, &body, sizeof body, ++sequence);
  });
  measure("proc_net_dev", rounds, [&](int) { return read_proc_net_dev(); });
  const int spaced = argc > 2 ? std::atoi(argv[2]) : 20;
  long bytes = 0;
  double cpu = 0;
  for (int i = 0; i < spaced; ++i) {
    const struct timespec interval = {0, 250'000'000};
    nanosleep(&interval, nullptr);
    const double cpu0 = thread_cpu_us();
    struct if_stats_msg body = {};
    body.filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
    bytes = dump(fd, RTM_GETSTATS, &body, sizeof body, ++sequence);
    cpu += thread_cpu_us() - cpu0;
  }
  if (spaced > 0) std::printf("stats_spaced %ld - %.1f\n", bytes, cpu / spaced);
  return 0;
}

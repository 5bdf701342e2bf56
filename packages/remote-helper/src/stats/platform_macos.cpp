// The statistics operations on macOS, with the system's own calls. The only mutable state is the
// processors' tick totals, under their lock, so every operation may run on two threads at once.
#include "stats/posix.h"

#ifndef __APPLE__
#error "stats/platform_macos.cpp is the macOS back end; build stats/platform_linux.cpp elsewhere"
#endif

#include <errno.h>
#include <mach/mach.h>
#include <mach/vm_page_size.h>
#include <net/if.h>
#include <net/if_dl.h>
#include <net/if_var.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "host.h"
#include "os.h"
#include "stats/counters.h"

// The interface MIB is part of the SDK but not of every cross toolchain's macOS headers; its ABI
// is fixed, so where the header is missing the few names used here are written out, and their
// layout is checked either way.
#if __has_include(<net/if_mib.h>)
#include <net/if_mib.h>
#else
#define NETLINK_GENERIC 0
#define IFMIB_IFDATA 2
#define IFDATA_GENERAL 1
struct ifmibdata {
  char ifmd_name[IFNAMSIZ];
  unsigned int ifmd_pcount;
  unsigned int ifmd_flags;
  unsigned int ifmd_snd_len;
  unsigned int ifmd_snd_maxlen;
  unsigned int ifmd_snd_drops;
  unsigned int ifmd_filler[4];
  struct if_data64 ifmd_data;
};
#endif

static_assert(IFNAMSIZ == 16);
static_assert(sizeof(struct if_data64) == 128 && alignof(struct if_data64) == 4);
static_assert(offsetof(struct if_data64, ifi_ibytes) == 64);
static_assert(offsetof(struct if_data64, ifi_obytes) == 72);
static_assert(offsetof(struct ifmibdata, ifmd_name) == 0);
static_assert(offsetof(struct ifmibdata, ifmd_pcount) == 16);
static_assert(offsetof(struct ifmibdata, ifmd_filler) == 36);
static_assert(offsetof(struct ifmibdata, ifmd_data) == 52);
static_assert(sizeof(struct ifmibdata) == 180);

namespace ivra::stats {
namespace {

// Each mach_host_self() adds a send right to the task; take one for the life of the process.
mach_port_t host_port() {
  static const mach_port_t port = mach_host_self();
  return port;
}

// The 64-bit byte counters of the interface `name` from its ifmib row. The row can vanish with
// the interface, or its index pass to another interface; then the 32-bit counters of getifaddrs
// (which wrap every 4 GiB) are all there is. While the interface detaches, the sysctl still
// succeeds but leaves the row zero-filled: no name, no row.
LinkCounters link_counters(const char* name, const struct sockaddr_dl& link, const struct if_data& data) {
  int mib[6] = {CTL_NET, PF_LINK, NETLINK_GENERIC, IFMIB_IFDATA, static_cast<int>(link.sdl_index), IFDATA_GENERAL};
  struct ifmibdata row;
  std::memset(&row, 0, sizeof row);
  size_t length = sizeof row;
  std::optional<CounterRow> found;
  if (::sysctl(mib, 6, &row, &length, nullptr, 0) == 0) {
    found = CounterRow{std::string_view(row.ifmd_name, ::strnlen(row.ifmd_name, sizeof row.ifmd_name)),
                       LinkCounters{row.ifmd_data.ifi_ibytes, row.ifmd_data.ifi_obytes}};
  }
  return counters_of(name != nullptr ? std::string_view(name) : std::string_view(), found,
                     LinkCounters{data.ifi_ibytes, data.ifi_obytes});
}

// The array host_processor_info hands over, given back to the kernel on every way out.
struct ProcessorInfoRelease {
  mach_msg_type_number_t count = 0;
  void operator()(integer_t* info) const {
    vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(info), count * sizeof(integer_t));
  }
};

// The running totals of the per-processor counters; never destroyed, as a tick thread may
// outlive main.
TickTotals& tick_totals() {
  static auto* totals = new TickTotals;
  return *totals;
}

// The value of sysctl `name`, exactly `size` bytes: a failed call (op "sysctl") or a failure
// when another size came back.
Result<std::string> read_sysctl(const char* name, std::size_t size) {
  std::string buffer(size, '\0');
  size_t length = size;
  if (::sysctlbyname(name, buffer.data(), &length, nullptr, 0) != 0) {
    return Error::os_call("sysctl", name, OsError::last());
  }
  if (length < size) {
    return Error::failure("sysctl " + std::string(name) + ": returned " + std::to_string(length) + " bytes, expected " +
                          std::to_string(size));
  }
  return buffer;
}

Error mach_error(const char* call, kern_return_t kr) {
  return Error::failure(std::string(call) + " failed: kern_return " + std::to_string(kr));
}

class MacPlatform final : public PosixPlatform {
 public:
  // statvfs here truncates block counts to 32 bits; statfs has them whole, with f_bsize as the
  // fragment size and f_iosize as the preferred block size.
  Expected<FsSize, OsError> file_system(const std::string& path) const override {
    struct statfs s;
    std::memset(&s, 0, sizeof s);
    if (::statfs(path.c_str(), &s) != 0) return OsError::last();
    return FsSize{static_cast<std::uint64_t>(s.f_iosize), s.f_bsize, s.f_blocks, s.f_bfree};
  }

  std::optional<std::string> mount_point(const std::string& path) const override {
    struct statfs s;
    std::memset(&s, 0, sizeof s);
    if (::statfs(path.c_str(), &s) != 0) return std::nullopt;
    return std::string(s.f_mntonname, ::strnlen(s.f_mntonname, sizeof s.f_mntonname));
  }

  // kern.boottime is a struct timeval: seconds, then microseconds.
  Result<std::int64_t> boot_time() const override {
    IVRA_ASSIGN_OR_RETURN(const std::string value, read_sysctl("kern.boottime", 16));
    std::int64_t seconds = 0;
    std::memcpy(&seconds, value.data(), sizeof seconds);
    return seconds;
  }

  MonoTime monotonic_clock() const override {
    struct timespec now = {};
    ::clock_gettime(CLOCK_UPTIME_RAW, &now);
    return MonoTime{now.tv_sec, now.tv_nsec};
  }

  Result<LoadAverages> load_averages() const override {
    LoadAverages load;
    if (::getloadavg(load.values, 3) != 3) return Error::failure("getloadavg returned fewer than 3 samples");
    return load;
  }

  // host_statistics(HOST_CPU_LOAD_INFO) answers programs Apple did not sign from a cache after
  // a few calls a second, which makes two samples 120 ms apart look idle; the per-processor
  // counters give the same four figures without that limit. They are 32 bits each, so they are
  // added up by their growth (TickTotals), which a wrap does not disturb.
  Result<CpuTicks> cpu_ticks() const override {
    natural_t processors = 0;
    processor_info_array_t info = nullptr;
    mach_msg_type_number_t info_count = 0;
    kern_return_t kr = host_processor_info(host_port(), PROCESSOR_CPU_LOAD_INFO, &processors, &info, &info_count);
    // The text names the call the figures stand for.
    if (kr != KERN_SUCCESS) return mach_error("host_statistics(HOST_CPU_LOAD_INFO)", kr);
    const std::unique_ptr<integer_t, ProcessorInfoRelease> owned(info, ProcessorInfoRelease{info_count});
    const auto* loads = reinterpret_cast<const processor_cpu_load_info_data_t*>(info);
    std::vector<ProcessorTicks> counters(processors);
    for (natural_t i = 0; i < processors; ++i) {
      counters[i] = ProcessorTicks{loads[i].cpu_ticks[CPU_STATE_USER], loads[i].cpu_ticks[CPU_STATE_SYSTEM],
                                   loads[i].cpu_ticks[CPU_STATE_IDLE], loads[i].cpu_ticks[CPU_STATE_NICE]};
    }
    return tick_totals().add(counters);
  }

  // Active, wired and compressor pages count as used, in pages of the kernel's size, which
  // host_statistics64 counts in: an x86-64 process under Rosetta is told 4 KiB by sysconf while
  // the Apple-silicon kernel counts 16 KiB pages.
  Result<MemoryFigures> memory() const override {
    IVRA_ASSIGN_OR_RETURN(const std::string memsize, read_sysctl("hw.memsize", 8));
    MemoryFigures figures;
    std::memcpy(&figures.total, memsize.data(), sizeof figures.total);
    vm_statistics64_data_t vm;
    std::memset(&vm, 0, sizeof vm);
    mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
    kern_return_t kr = host_statistics64(host_port(), HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm), &count);
    if (kr != KERN_SUCCESS) return mach_error("host_statistics64(HOST_VM_INFO64)", kr);
    figures.used_pages = add_saturating(add_saturating(vm.active_count, vm.wire_count), vm.compressor_page_count);
    figures.page_size = vm_kernel_page_size;
    return figures;
  }

  Result<std::vector<InterfaceAddress>> interfaces() const override {
    const Expected<InterfaceListPtr, OsError> list = read_interface_list();
    if (!list.ok()) return Error::os_call("getifaddrs", "", list.error());
    std::vector<InterfaceAddress> entries;
    for (const struct ifaddrs* e = list.value().get(); e != nullptr; e = e->ifa_next) {
      InterfaceAddress entry;
      entry.loopback = (e->ifa_flags & IFF_LOOPBACK) != 0;
      if (e->ifa_addr != nullptr) {
        entry.family = e->ifa_addr->sa_family == AF_LINK ? AddressFamily::link : AddressFamily::other;
      }
      if (e->ifa_data != nullptr && entry.family == AddressFamily::link) {
        entry.counters = link_counters(e->ifa_name, *reinterpret_cast<const struct sockaddr_dl*>(e->ifa_addr),
                                       *static_cast<const struct if_data*>(e->ifa_data));
      }
      entries.push_back(entry);
    }
    return entries;
  }
};

}  // namespace

// Trivially destructible, so no exit handler takes it away from a sampling tick thread.
static_assert(std::is_trivially_destructible_v<MacPlatform>);

const Platform& host_platform() {
  static const MacPlatform platform;
  return platform;
}

}  // namespace ivra::stats

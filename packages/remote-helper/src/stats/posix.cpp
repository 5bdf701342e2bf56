/*
 * Fills the platform interface's second-and-nanosecond structs from clock_gettime and nanosleep,
 * keeping no state.
 */
#include "stats/posix.h"

#include <errno.h>
#include <time.h>

namespace ivra::stats {

WallTime PosixPlatform::wall_clock() const {
  struct timespec now = {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return WallTime{now.tv_sec, now.tv_nsec};
}

SleepResult PosixPlatform::nanosleep(SleepTime duration) const {
  struct timespec want = {static_cast<time_t>(duration.seconds), static_cast<long>(duration.nanoseconds)};
  struct timespec left = {};
  if (::nanosleep(&want, &left) == 0) return SleepResult{};
  // left starts zeroed, so a failure without an interruption reports no time remaining.
  return SleepResult{errno, SleepTime{left.tv_sec, left.tv_nsec}};
}

}  // namespace ivra::stats

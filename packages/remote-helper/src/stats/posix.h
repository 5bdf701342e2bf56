// The statistics operations that POSIX gives alike on every system the helper is built for;
// each system's back end derives from this and adds the rest.
#pragma once

#include "stats/platform.h"

namespace ivra::stats {

class PosixPlatform : public Platform {
 public:
  WallTime wall_clock() const override;
  SleepResult nanosleep(SleepTime duration) const override;

 protected:
  ~PosixPlatform() = default;
};

}  // namespace ivra::stats

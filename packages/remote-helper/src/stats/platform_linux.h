// What of the Linux back end the tests reach beside the platform's operations.
#pragma once

#ifndef __linux__
#error "stats/platform_linux.h is part of the Linux back end"
#endif

#include <optional>
#include <string>

namespace ivra::stats {

// The mount point of the file system holding `path`, as the longest mount point in mountinfo
// that holds the path with its links resolved: the answer where the kernel gives no mount ids
// (before Linux 5.8). Kept for the path while the mount table does not change. None with
// `error` set when it cannot be had.
std::optional<std::string> mount_point_by_prefix(const std::string& path, int& error);

}  // namespace ivra::stats

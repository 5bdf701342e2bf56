// The serve loop: request lines in, one answer line out for each request.
#pragma once

#include <cstddef>
#include <memory>

#include "os.h"
#include "output.h"

namespace ivra {

// A request line may hold at most this many bytes, its line feed included.
inline constexpr std::size_t MAX_LINE_BYTES = 4194304;

// Answers request lines from `in_fd` until the input ends or the reader of `output` goes away
// (success). Another read or write failure ends the loop with that failure. A failed
// notification or tick is reported as one line on `err_fd`.
OsStatus serve(int in_fd, std::shared_ptr<OutputChannel> output, int err_fd);

}  // namespace ivra

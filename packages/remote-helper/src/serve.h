// The serve loop: request lines in, one answer line out for each request. It frames the lines
// (their limit, UTF-8, blank lines), reads and writes; the protocol server answers each.
#pragma once

#include <cstddef>
#include <memory>

#include "os.h"
#include "output.h"
#include "protocol.h"  // MAX_LINE_BYTES

namespace ivra {

// Answers request lines from `in_fd` until the input ends or the reader of `output` goes away
// (success). Another read or write failure ends the loop with that failure. A failed
// notification or tick is reported as one line on `err_fd`.
OsStatus serve(int in_fd, std::shared_ptr<OutputChannel> output, int err_fd);

}  // namespace ivra

// The lines a test exchanges with `ivra-helper serve`, kept for tools/protocol.py to check
// against the protocol document (packages/remote-helper/protocol/openrpc.json).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace ivra::testing {

// Appends one session's lines to a new file in $IVRA_TRANSCRIPT_DIR, named after the running
// test: "> " and each line sent, "< " and each line received, one record per line. Does nothing
// when the variable is unset. Safe to use from a writer and a reader thread at once.
class Transcript {
 public:
  Transcript();
  // Records a last line sent without its line feed, which the helper answers all the same.
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  // Bytes written to the helper's input, in any pieces: each whole line is recorded.
  void sent(std::string_view bytes);
  // One whole line read from the helper's output, without its line feed.
  void received(std::string_view line);

 private:
  void record(char direction, std::string_view line);
  int fd_ = -1;
  std::string pending_;  // sent bytes after the last line feed
  std::mutex lock_;
};

}  // namespace ivra::testing

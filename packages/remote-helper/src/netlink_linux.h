// Route netlink, the kernel's own listing of links and addresses (a request to the kernel, not
// to any network): sending a dump request and reading its answer whole, to the end.
#pragma once

#ifndef __linux__
#error "netlink_linux.h is for Linux only"
#endif

#include <errno.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "os.h"

namespace ivra::netlink {

// Where reading an answer stopped: `error` is 0 when the answer ran to its end, else the errno
// that cut it short or that the kernel answered with; `whole` tells whether the socket holds
// nothing more of the answer; `interrupted` whether the kernel marked the answer
// NLM_F_DUMP_INTR: the list changed while it was being read, so an entry may be missing or
// listed twice.
struct AnswerEnd {
  int error = 0;
  bool whole = false;
  bool interrupted = false;
};

// How many times a dump is asked for while the kernel marks its answer interrupted.
inline constexpr int MAX_DUMP_TRIES = 4;

// The memory that answers are read into, kept by their reader from one reading to the next. It
// starts at 32 KiB, the most the kernel puts in one read of a dump unless one message needs
// more, and grows to the longest datagram seen: a link with many alternative names is
// described in a message of some 40 KB or more.
class AnswerBuffer {
 public:
  static constexpr std::size_t FIRST_BYTES = 32768;
  char* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }
  // Room for `bytes` at least; std::bad_alloc when memory is short, leaving the buffer as it was.
  void make_room(std::size_t bytes) {
    if (bytes <= size_) return;
    const std::size_t size = std::max(bytes, FIRST_BYTES);
    bytes_.reset(new char[size]);
    size_ = size;
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

// Closes the socket unless the answer was read to its end: a reading cut short, by a failure or
// by running out of memory, may leave messages queued, and the next one then starts afresh.
class CloseUnlessWhole {
 public:
  explicit CloseUnlessWhole(int& fd) : fd_(fd) {}
  ~CloseUnlessWhole() {
    if (whole_ || fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
  }
  CloseUnlessWhole(const CloseUnlessWhole&) = delete;
  CloseUnlessWhole& operator=(const CloseUnlessWhole&) = delete;
  void set_whole() { whole_ = true; }

 private:
  int& fd_;
  bool whole_ = false;
};

// Sends the kernel a dump request of `type`, numbered `sequence`, with `body` after its header;
// 0 or the errno.
template <typename Body>
int send_dump_request(int fd, std::uint16_t type, std::uint32_t sequence, const Body& body) {
  struct {
    struct nlmsghdr header;
    Body body;
  } request = {};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.body = body;
  struct sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  const auto* to = reinterpret_cast<const struct sockaddr*>(&kernel);
  return ::sendto(fd, &request, sizeof request, 0, to, sizeof kernel) < 0 ? errno : 0;
}

// The body of a link dump request (RTM_GETLINK) that carries IFLA_EXT_MASK. Without that
// attribute the kernel sizes each read of the dump for an ordinary link, and a link whose
// description does not fit ends the dump early: with EMSGSIZE, or, from Linux 6.10 on, as if it
// were the end. With it the kernel sizes the reads for the longest link. The header is the
// one-byte rtgenmsg, padded, rather than an ifinfomsg: Linux 3.3 to 3.13 look for the attribute
// after that short header only, and later kernels read a request shorter than an ifinfomsg the
// same way. Linux 3.2 ignores the attribute.
struct LinkDumpRequest {
  std::uint8_t family = AF_UNSPEC;  // struct rtgenmsg
  std::uint8_t pad[3] = {};
  std::uint16_t attribute_length = sizeof(struct rtattr) + sizeof(std::uint32_t);
  std::uint16_t attribute_type = IFLA_EXT_MASK;
  std::uint32_t mask = 0;  // RTEXT_FILTER_ bits; any but 0 has the reads sized
};
static_assert(sizeof(LinkDumpRequest) == 12);

// Masks for LinkDumpRequest. RTEXT_FILTER_SKIP_STATS (Linux 4.5; older kernels send the counters
// anyway) leaves the counters out. RTEXT_FILTER_MRP is read by bridge dumps only, so it asks a
// link dump for nothing more than no mask does: for readings that want the counters.
inline constexpr std::uint32_t MASK_WITHOUT_COUNTERS = 1u << 3;
inline constexpr std::uint32_t MASK_WITH_COUNTERS = 1u << 4;

// Reads the answer numbered `sequence` to its end, each datagram whole into `buffer` (which
// grows to it), handing each of the answer's messages to `visit(message, header)`. A datagram
// that does not arrive whole fails with EIO; std::bad_alloc when the buffer cannot grow.
template <typename Visit>
AnswerEnd read_answer(int fd, std::uint32_t sequence, AnswerBuffer& buffer, Visit visit) {
  bool interrupted = false;
  for (;;) {
    // The size of the next datagram, which stays queued.
    const ssize_t size = retry_on_eintr([&] { return ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC); });
    if (size < 0) return AnswerEnd{errno, false, interrupted};
    buffer.make_room(static_cast<std::size_t>(size));
    char* const data = buffer.data();
    struct iovec part = {data, buffer.size()};
    struct msghdr received = {};
    received.msg_iov = &part;
    received.msg_iovlen = 1;
    const ssize_t got = retry_on_eintr([&] { return ::recvmsg(fd, &received, 0); });
    if (got < 0) return AnswerEnd{errno, false, interrupted};
    if (got == 0 || (received.msg_flags & MSG_TRUNC) != 0) return AnswerEnd{EIO, false, interrupted};
    auto length = static_cast<std::size_t>(got);
    for (std::size_t at = 0; at <= length && length - at >= sizeof(struct nlmsghdr);) {
      struct nlmsghdr header;
      std::memcpy(&header, data + at, sizeof header);
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - at) {
        return AnswerEnd{EIO, false, interrupted};
      }
      if (header.nlmsg_seq != sequence) {  // not an answer to this request
        at += NLMSG_ALIGN(header.nlmsg_len);
        continue;
      }
      if ((header.nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
      if (header.nlmsg_type == NLMSG_DONE) {
        // A dump that failed after it began says so here, as a negative errno.
        int status = 0;
        if (header.nlmsg_len >= NLMSG_HDRLEN + sizeof status) {
          std::memcpy(&status, data + at + NLMSG_HDRLEN, sizeof status);
        }
        return AnswerEnd{status < 0 ? -status : 0, true, interrupted};
      }
      if (header.nlmsg_type == NLMSG_ERROR) {
        struct nlmsgerr failure = {};
        std::memcpy(&failure, data + at + NLMSG_HDRLEN,
                    std::min<std::size_t>(sizeof failure, header.nlmsg_len - NLMSG_HDRLEN));
        return AnswerEnd{failure.error < 0 ? -failure.error : EIO, true, interrupted};
      }
      visit(data + at, header);
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
}

// Asks for a dump with `send(fd, sequence)` (0 or the errno), numbering it from `sequence`, and
// reads its answer as read_answer does. An answer marked interrupted is asked for again, after
// `restart()` dropped what its messages gave, up to MAX_DUMP_TRIES times in all; when every one
// was interrupted the last ends with EAGAIN. A failed request ends with its errno, `whole`.
template <typename Send, typename Restart, typename Visit>
AnswerEnd dump_whole(int fd, std::uint32_t& sequence, AnswerBuffer& buffer, Send send, Restart restart, Visit visit) {
  for (int tries = 1;; ++tries) {
    const std::uint32_t number = ++sequence;
    if (const int error = send(fd, number); error != 0) return AnswerEnd{error, true, false};
    AnswerEnd end = read_answer(fd, number, buffer, visit);
    if (end.error != 0 || !end.interrupted) return end;
    if (tries == MAX_DUMP_TRIES) return AnswerEnd{EAGAIN, true, true};
    restart();
  }
}

// Calls `visit(type, payload, payload length)` for each attribute from `at` to the end of the
// message.
template <typename Visit>
void for_each_attribute(const char* message, std::size_t length, std::size_t at, Visit visit) {
  while (at <= length && length - at >= sizeof(struct rtattr)) {
    struct rtattr attribute;
    std::memcpy(&attribute, message + at, sizeof attribute);
    if (attribute.rta_len < sizeof attribute || attribute.rta_len > length - at) return;
    visit(attribute.rta_type, message + at + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
    at += RTA_ALIGN(attribute.rta_len);
  }
}

}  // namespace ivra::netlink

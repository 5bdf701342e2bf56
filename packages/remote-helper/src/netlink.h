// Route netlink, the kernel's own listing of links and addresses (a request to the kernel, not
// to any network): sending a dump request and reading its answer to the end.
#pragma once

#ifndef __linux__
#error "netlink.h is for Linux only"
#endif

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "os.h"

namespace ivra::netlink {

// Where reading an answer stopped: `error` is 0 when the answer ran to its end, else the errno
// that cut it short or that the kernel answered with; `whole` tells whether the socket holds
// nothing more of the answer.
struct AnswerEnd {
  int error = 0;
  bool whole = false;
};

// Closes the socket unless the answer was read to its end: a reading cut short, by a failure or
// by running out of memory, may leave messages queued, and the next one then starts afresh.
class CloseUnlessWhole {
 public:
  explicit CloseUnlessWhole(int& fd) : fd_(fd) {}
  ~CloseUnlessWhole() {
    if (whole_) return;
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

// Reads the answer numbered `sequence` to its end, handing each of its messages to
// `visit(message, header)`.
template <typename Visit>
AnswerEnd read_answer(int fd, std::uint32_t sequence, Visit visit) {
  alignas(struct nlmsghdr) char buffer[32768];  // the most the kernel puts in one read of a dump
  for (;;) {
    struct iovec part = {buffer, sizeof buffer};
    struct msghdr received = {};
    received.msg_iov = &part;
    received.msg_iovlen = 1;
    const ssize_t got = retry_on_eintr([&] { return ::recvmsg(fd, &received, 0); });
    if (got < 0) return AnswerEnd{errno, false};
    if (got == 0 || (received.msg_flags & MSG_TRUNC) != 0) return AnswerEnd{EIO, false};
    auto length = static_cast<std::size_t>(got);
    for (std::size_t at = 0; at <= length && length - at >= sizeof(struct nlmsghdr);) {
      struct nlmsghdr header;
      std::memcpy(&header, buffer + at, sizeof header);
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - at) return AnswerEnd{EIO, false};
      if (header.nlmsg_seq != sequence) {  // not an answer to this request
        at += NLMSG_ALIGN(header.nlmsg_len);
        continue;
      }
      if (header.nlmsg_type == NLMSG_DONE) {
        // A dump that failed after it began says so here, as a negative errno.
        int status = 0;
        if (header.nlmsg_len >= NLMSG_HDRLEN + sizeof status) {
          std::memcpy(&status, buffer + at + NLMSG_HDRLEN, sizeof status);
        }
        return AnswerEnd{status < 0 ? -status : 0, true};
      }
      if (header.nlmsg_type == NLMSG_ERROR) {
        struct nlmsgerr failure = {};
        std::memcpy(&failure, buffer + at + NLMSG_HDRLEN,
                    std::min<std::size_t>(sizeof failure, header.nlmsg_len - NLMSG_HDRLEN));
        return AnswerEnd{failure.error < 0 ? -failure.error : EIO, true};
      }
      visit(buffer + at, header);
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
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

// Reading route netlink answers against scripted ones: datagrams written to one end of a
// datagram socket pair stand in for the kernel's, so that answers the kernel gives only rarely
// (an interrupted dump, a message longer than a read, a dump that fails half way) can be
// given at will.
#ifdef __linux__

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "netlink_linux.h"
#include "os.h"

namespace ivra::testing {
namespace {

// One message: its type and flags, a 32-bit number after its header (a link's index, or the
// status of NLMSG_DONE and NLMSG_ERROR), then `padding` bytes.
struct Message {
  std::uint16_t type = RTM_NEWLINK;
  std::uint16_t flags = 0;
  std::int32_t number = 0;
  std::size_t padding = 0;
};
using Datagram = std::vector<Message>;
using Reply = std::vector<Datagram>;

Message link(std::int32_t index, std::uint16_t flags = 0) { return Message{RTM_NEWLINK, flags, index, 0}; }
Message done(std::int32_t status = 0, std::uint16_t flags = 0) { return Message{NLMSG_DONE, flags, status, 0}; }

std::string bytes_of(const Datagram& datagram, std::uint32_t sequence) {
  std::string out;
  for (const Message& m : datagram) {
    struct nlmsghdr header = {};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + sizeof m.number + m.padding);
    header.nlmsg_type = m.type;
    header.nlmsg_flags = static_cast<std::uint16_t>(m.flags | NLM_F_MULTI);
    header.nlmsg_seq = sequence;
    out.append(reinterpret_cast<const char*>(&header), sizeof header);
    out.append(reinterpret_cast<const char*>(&m.number), sizeof m.number);
    out.append(m.padding, 'p');
    out.resize(NLMSG_ALIGN(out.size()), '\0');
  }
  return out;
}

// What one dump_whole gave: its end, the link indexes it kept, the requests it sent, the length
// of the longest message it was handed.
struct Outcome {
  netlink::AnswerEnd end;
  std::vector<std::int32_t> links;
  int requests = 0;
  std::size_t longest = 0;
};

// Runs dump_whole over a socket pair whose other end answers the n-th request with replies[n]
// (the last one again once they run out).
Outcome dump(const std::vector<Reply>& replies) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends), 0);
  const Fd ours(ends[0]), kernel(ends[1]);
  Outcome outcome;
  std::uint32_t sequence = 40;
  netlink::AnswerBuffer buffer;
  outcome.end = netlink::dump_whole(
      ours.get(), sequence, buffer,
      [&](int, std::uint32_t number) {
        const Reply& reply = replies[std::min<std::size_t>(outcome.requests, replies.size() - 1)];
        ++outcome.requests;
        // Another request's answer first, which is not this one's to read.
        const std::string stray = bytes_of({link(99)}, number - 1);
        if (::send(kernel.get(), stray.data(), stray.size(), 0) < 0) return errno;
        for (const Datagram& datagram : reply) {
          const std::string data = bytes_of(datagram, number);
          if (::send(kernel.get(), data.data(), data.size(), 0) < 0) return errno;
        }
        return 0;
      },
      [&] { outcome.links.clear(); },
      [&](const char* message, const struct nlmsghdr& header) {
        std::int32_t index = 0;
        std::memcpy(&index, message + NLMSG_HDRLEN, sizeof index);
        outcome.links.push_back(index);
        outcome.longest = std::max<std::size_t>(outcome.longest, header.nlmsg_len);
      });
  return outcome;
}

const Reply WHOLE = {{link(1), link(2)}, {link(3)}, {done()}};

TEST(NetlinkDump, InterruptedAnswersAreAskedForAgain) {
  struct Case {
    const char* label;
    std::vector<Reply> replies;
    int error;
    int requests;
    std::vector<std::int32_t> links;
  };
  const std::uint16_t INTR = NLM_F_DUMP_INTR;
  const Case cases[] = {
      {"whole at once", {WHOLE}, 0, 1, {1, 2, 3}},
      {"a link message marked", {{{link(1), link(2, INTR)}, {link(2), link(3)}, {done()}}, WHOLE}, 0, 2, {1, 2, 3}},
      {"only the end marked", {{{link(1)}, {link(3)}, {done(0, INTR)}}, WHOLE}, 0, 2, {1, 2, 3}},
      {"marked on the last try but one",
       {{{link(1, INTR)}, {done()}}, {{link(1, INTR)}, {done()}}, {{link(1, INTR)}, {done()}}, WHOLE},
       0,
       netlink::MAX_DUMP_TRIES,
       {1, 2, 3}},
      {"marked every time", {{{link(1), link(2, INTR)}, {done()}}}, EAGAIN, netlink::MAX_DUMP_TRIES, {1, 2}},
      {"a dump that failed half way", {{{link(1)}, {done(-EMSGSIZE)}}}, EMSGSIZE, 1, {1}},
      {"a refused request", {{{Message{NLMSG_ERROR, 0, -EOPNOTSUPP, 12}}}}, EOPNOTSUPP, 1, {}},
  };
  for (const Case& c : cases) {
    const Outcome outcome = dump(c.replies);
    EXPECT_EQ(outcome.end.error, c.error) << c.label;
    EXPECT_TRUE(outcome.end.whole) << c.label;
    EXPECT_EQ(outcome.requests, c.requests) << c.label;
    EXPECT_EQ(outcome.links, c.links) << c.label;
  }
}

// A message longer than the first buffer arrives whole: the buffer grows to the datagram, here
// one of some 100 KB, as the description of a link with hundreds of alternative names can be.
TEST(NetlinkDump, DatagramsLongerThanTheBufferAreReadWhole) {
  const std::size_t long_padding = 3 * netlink::AnswerBuffer::FIRST_BYTES;
  const Outcome outcome = dump({{{link(1), Message{RTM_NEWLINK, 0, 2, long_padding}}, {link(3)}, {done()}}});
  EXPECT_EQ(outcome.end.error, 0);
  EXPECT_EQ(outcome.links, (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(outcome.longest, NLMSG_HDRLEN + 4 + long_padding);
}

// A message whose length runs past its datagram is a broken answer, never a shorter list.
TEST(NetlinkDump, AMessageLongerThanItsDatagramFails) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends), 0);
  const Fd ours(ends[0]), kernel(ends[1]);
  std::string data = bytes_of({link(1), link(2)}, 7);
  struct nlmsghdr header;
  std::memcpy(&header, data.data() + NLMSG_ALIGN(NLMSG_HDRLEN + 4), sizeof header);
  header.nlmsg_len += 8;
  std::memcpy(data.data() + NLMSG_ALIGN(NLMSG_HDRLEN + 4), &header, sizeof header);
  ASSERT_EQ(::send(kernel.get(), data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  netlink::AnswerBuffer buffer;
  const netlink::AnswerEnd end = netlink::read_answer(ours.get(), 7, buffer, [](const char*, const nlmsghdr&) {});
  EXPECT_EQ(end.error, EIO);
  EXPECT_FALSE(end.whole);
}

}  // namespace
}  // namespace ivra::testing

#endif

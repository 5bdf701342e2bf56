// Reading route netlink answers against scripted ones: datagrams written to one end of a
// datagram socket pair stand in for the kernel's, so that answers the kernel gives only rarely
// (an interrupted dump, a message longer than a read, a dump that fails half way) can be
// given at will.
#ifdef __linux__

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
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

// ---- The host's own address reader against a scripted kernel ----

// Messages as the kernel words them, less their sequence number, which the scripted kernel sets
// to the request's: a datagram is a list of messages, a reply a list of datagrams.
using RawDatagram = std::vector<std::string>;
using RawReply = std::vector<RawDatagram>;

std::string raw_message(std::uint16_t type, std::uint16_t flags, const void* body, std::size_t body_size,
                        const std::string& attribute = {}) {
  std::string out(NLMSG_HDRLEN, '\0');
  out.append(static_cast<const char*>(body), body_size);
  out.resize(NLMSG_ALIGN(out.size()), '\0');
  out += attribute;
  struct nlmsghdr header = {};
  header.nlmsg_len = static_cast<std::uint32_t>(out.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_MULTI);
  std::memcpy(out.data(), &header, sizeof header);
  return out;
}

std::string raw_link(int index, bool loopback, std::uint16_t flags = 0) {
  struct ifinfomsg info = {};
  info.ifi_index = index;
  info.ifi_flags = IFF_UP | (loopback ? IFF_LOOPBACK : 0);
  return raw_message(RTM_NEWLINK, flags, &info, sizeof info);
}

// An address in its text form, of the link `index`, as IFA_ADDRESS.
std::string raw_address(const char* text, int index, std::uint16_t flags = 0) {
  struct ifaddrmsg info = {};
  unsigned char bytes[16];
  info.ifa_family = std::strchr(text, ':') != nullptr ? AF_INET6 : AF_INET;
  EXPECT_EQ(::inet_pton(info.ifa_family, text, bytes), 1) << text;
  info.ifa_index = static_cast<std::uint32_t>(index);
  const std::size_t size = info.ifa_family == AF_INET ? 4 : 16;
  std::string attribute(RTA_LENGTH(size), '\0');
  struct rtattr header = {static_cast<unsigned short>(RTA_LENGTH(size)), IFA_ADDRESS};
  std::memcpy(attribute.data(), &header, sizeof header);
  std::memcpy(attribute.data() + RTA_LENGTH(0), bytes, size);
  attribute.resize(RTA_ALIGN(attribute.size()), '\0');
  return raw_message(RTM_NEWADDR, flags, &info, sizeof info, attribute);
}

std::string raw_done(std::uint16_t flags = 0) {
  const std::int32_t status = 0;
  return raw_message(NLMSG_DONE, flags, &status, sizeof status);
}

// What read_host_addresses gave, each address as its text (" loopback" after a loopback one's),
// and how many link and address dumps it asked for.
struct AddressOutcome {
  int error = 0;
  std::vector<std::string> addresses;
  int link_requests = 0;
  int address_requests = 0;
};

// Runs the host's own reader over a socket pair whose other end, on a thread of its own, answers
// the n-th link and address dump request with links[n] and addresses[n] (the last again once
// they run out), numbered as the request was. A sequenced-packet pair keeps datagrams whole and
// takes the reader's sendto, whose netlink address it ignores.
AddressOutcome read_addresses(const std::vector<RawReply>& links, const std::vector<RawReply>& addresses) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  const Fd ours(ends[0]), kernel(ends[1]);
  // A script that stops answering fails the reading rather than hanging it.
  const struct timeval limit = {30, 0};
  EXPECT_EQ(::setsockopt(ours.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  AddressOutcome outcome;
  std::thread answering([&] {
    char request[512];
    for (;;) {
      const ssize_t got = ::recv(kernel.get(), request, sizeof request, 0);
      struct nlmsghdr header;
      if (got < static_cast<ssize_t>(sizeof header)) return;  // the reader is done
      std::memcpy(&header, request, sizeof header);
      const bool link_dump = header.nlmsg_type == RTM_GETLINK;
      const std::vector<RawReply>& replies = link_dump ? links : addresses;
      int& asked = link_dump ? outcome.link_requests : outcome.address_requests;
      const RawReply& reply = replies[std::min<std::size_t>(asked, replies.size() - 1)];
      ++asked;
      for (const RawDatagram& datagram : reply) {
        std::string data;
        for (std::string message : datagram) {
          std::memcpy(message.data() + offsetof(struct nlmsghdr, nlmsg_seq), &header.nlmsg_seq,
                      sizeof header.nlmsg_seq);
          data += message;
        }
        if (::send(kernel.get(), data.data(), data.size(), 0) < 0) return;
      }
    }
  });
  const auto read = read_host_addresses(ours.get());
  ::shutdown(ours.get(), SHUT_RDWR);
  answering.join();
  if (!read.ok()) {
    outcome.error = read.error().errnum.value_or(-1);
    return outcome;
  }
  for (const HostAddress& address : *read) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(address.family, address.bytes, text, sizeof text);
    outcome.addresses.push_back(std::string(text) + (address.loopback ? " loopback" : ""));
  }
  return outcome;
}

// A dump that the kernel marks interrupted is read again from the start, and only the last,
// whole reading counts: an address deleted while the first was read is gone, none is listed
// twice, and the links' flags are those of the last link dump.
TEST(NetlinkDump, TheHostsAddressesComeFromTheirLastWholeDump) {
  const std::uint16_t INTR = NLM_F_DUMP_INTR;
  const RawReply LINKS = {{raw_link(1, true), raw_link(2, false)}, {raw_done()}};
  const RawReply ADDRESSES = {{raw_address("127.0.0.1", 1), raw_address("192.0.2.1", 2)},
                              {raw_address("::1", 1), raw_address("2001:db8::2", 2)},
                              {raw_done()}};
  struct Case {
    const char* label;
    std::vector<RawReply> links, addresses;
    int error;
    std::vector<std::string> expected;
    int link_requests, address_requests;
  };
  const std::vector<std::string> WHOLE = {"127.0.0.1 loopback", "192.0.2.1", "::1 loopback", "2001:db8::2"};
  const Case cases[] = {
      {"whole at once", {LINKS}, {ADDRESSES}, 0, WHOLE, 1, 1},
      {"an address deleted while the dump was read",
       {LINKS},
       {{{raw_address("127.0.0.1", 1), raw_address("192.0.2.1", 2), raw_address("192.0.2.9", 2, INTR)},
         {raw_address("::1", 1)},
         {raw_done()}},
        ADDRESSES},
       0,
       WHOLE,
       1,
       2},
      {"only the end of the address dump marked",
       {LINKS},
       {{{raw_address("127.0.0.1", 1), raw_address("192.0.2.1", 2)}, {raw_done(INTR)}}, ADDRESSES},
       0,
       WHOLE,
       1,
       2},
      {"the link dump interrupted, its flags unlike the whole one's",
       {{{raw_link(1, false), raw_link(7, true, INTR)}, {raw_done()}},
        {{raw_link(1, true)}, {raw_link(2, false)}, {raw_done()}}},
       {ADDRESSES},
       0,
       WHOLE,
       2,
       1},
      {"the address dump interrupted every time",
       {LINKS},
       {{{raw_address("127.0.0.1", 1, INTR)}, {raw_done()}}},
       EAGAIN,
       {},
       1,
       netlink::MAX_DUMP_TRIES},
  };
  for (const Case& c : cases) {
    const AddressOutcome outcome = read_addresses(c.links, c.addresses);
    EXPECT_EQ(outcome.error, c.error) << c.label;
    EXPECT_EQ(outcome.addresses, c.expected) << c.label;
    EXPECT_EQ(outcome.link_requests, c.link_requests) << c.label;
    EXPECT_EQ(outcome.address_requests, c.address_requests) << c.label;
  }
}

}  // namespace
}  // namespace ivra::testing

#endif

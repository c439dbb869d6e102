// The extension's own resolver: the system's first DNS server from the
// resolver configuration, lookups against dnsmasq, a server that never
// answers, and forged answers from a scripted peer, all inside the test's own
// network namespace with its own /etc/resolv.conf.
#include "dns/base_provid.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dns/dns_proto.h"
#include "foundation/bsd_sockets.h"
#include "dns/provid_sockets.h"
#include "tests/dns/dns_test_util.h"
#include "tests/support/namespace.h"

namespace {

using dnstest::Bytes;
using dnstest::Msg;

constexpr zlvtest::NsOptions kNet{.net = true};

// Formats through the extension's own InetNtoa, so the expected strings below carry its spelling,
// including the zone suffix of a link-local address such as fe80::1%lo.
std::string Text(const IP_ADDR& ip) {
  std::string s;
  CBsdSockets::InetNtoa(&ip, &s);
  return s;
}

TEST(Resolver, FirstDnsServerComesFromTheFirstNameserverLine) {
  ZLV_IN_NAMESPACE(kNet, [] {
    std::string file = dnstest::ReplaceSystemFile("/etc/resolv.conf", "");
    ASSERT_FALSE(file.empty());
    // The interface index is looked up at run time because it is what scope_id must hold for the
    // %lo row; rows without a zone expect 0.
    const uint32_t lo = if_nametoindex("lo");
    // Only the first nameserver line counts: when its address is unusable the result is "no
    // server", even if a valid line follows. A link-local address needs a zone that names an
    // existing interface, so both a bare fe80::1 and one with %nosuch0 are refused.
    struct {
      const char* conf;
      const char* expect;  // null: no server
      uint32_t scope;
    } const cases[] = {
        {"nameserver 192.0.2.53\nnameserver 192.0.2.54\n", "192.0.2.53", 0},
        {"# managed\nsearch example.com\n\tnameserver   2001:db8::53  # primary\n", "2001:db8::53", 0},
        {"nameserver fe80::1%lo\n", "fe80::1%lo", lo},
        {"nameserver fe80::1\n", nullptr, 0},
        {"nameserver fe80::1%nosuch0\n", nullptr, 0},
        {"nameserver not-an-address\nnameserver 192.0.2.1\n", nullptr, 0},
        {"#nameserver 192.0.2.1\nnameservers 192.0.2.2\n", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.conf);
      // The file changes between calls within one process, so the rows pass only if each call sees
      // the current content and not an earlier answer.
      dnstest::RewriteFile(file, c.conf);
      IP_ADDR server;
      bool ok = CBaseProvid::GetFirstDnsServer(&server);
      ASSERT_EQ(c.expect != nullptr, ok);
      if (!ok) continue;
      EXPECT_EQ(c.expect, Text(server));
      EXPECT_EQ(c.scope, server.scope_id);
    }
  });
}

TEST(Resolver, LooksNamesUpAtTheFirstServer) {
  ZLV_IN_NAMESPACE(kNet, [] {
    // The --local entry makes dnsmasq answer for names under test from these records alone, so
    // nx.test gets a definite negative reply instead of being forwarded.
    const std::vector<std::string> records = {
        "--local=/test/",
        "--address=/a.test/10.1.2.3",
        "--host-record=six.test,fd00::6",
        "--host-record=target.test,10.2.2.2",
        "--cname=alias.test,target.test",
        "--cname=alias2.test,alias.test",
        "--host-record=xn--bcher-kva.test,10.3.3.3",
    };
    dnstest::Dnsmasq v4, v6;
    ASSERT_TRUE(v4.Start("127.0.0.53", records));
    ASSERT_TRUE(v6.Start("::1", records));
    std::string file = dnstest::ReplaceSystemFile("/etc/resolv.conf", "");
    ASSERT_FALSE(file.empty());
    // The non-ASCII name must be converted to its xn-- form before it is sent, since only that
    // form is in the records. Its literal is split in two because the "c" of "cher" is a hex digit
    // and would otherwise be read as part of the \xBC escape.
    struct {
      const char* name;
      bool ipv4;
      const char* expect;  // null: not found
    } const cases[] = {
        {"a.test", true, "10.1.2.3"},
        {"A.Test.", true, "10.1.2.3"},
        {"six.test", false, "fd00::6"},
        {"alias2.test", true, "10.2.2.2"},  // two CNAME records first
        {"b\xC3\xBC" "cher.test", true, "10.3.3.3"},
        {"nx.test", true, nullptr},          // NXDOMAIN
        {"target.test", false, nullptr},    // no AAAA record
        {"six.test", true, nullptr},
        {"bad..name", true, nullptr},
    };
    // The full table runs against both servers, so the family of the server and the family asked
    // for are independent: AAAA is asked over IPv4 and A over IPv6.
    for (const char* server : {"127.0.0.53", "::1"}) {
      dnstest::RewriteFile(file, std::string("nameserver ") + server + "\n");
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(server) + " " + c.name);
        IP_ADDR out;
        bool ok = CBaseProvid::GetHostByName(c.name, c.ipv4, &out);
        ASSERT_EQ(c.expect != nullptr, ok);
        if (ok) EXPECT_EQ(c.expect, Text(out));
      }
    }
    // Through a socket of the extension: IPv4 first, then IPv6.
    CBaseProvidSocket sock;
    // six.test has no A record, so the IPv4 attempt has to fail without ending the call before the
    // IPv6 one can supply fd00::6.
    IP_ADDR ip;
    ASSERT_TRUE(sock.Resolve("six.test", &ip, false));
    EXPECT_EQ("fd00::6", Text(ip));
  });
}

// A UDP socket bound to addr:port inside the namespace.
int BoundUdp(const char* addr, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr, &sa.sin_addr);
  // Testing fd first keeps bind from being called with -1. Either failure ends in -1 with nothing
  // left open, and callers assert on that.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The sender's address is kept with the message because the scripted peer has to send its replies
// there.
struct Received {
  Bytes msg;
  sockaddr_in from{};
};

Received Receive(int fd) {
  Received r;
  r.msg.resize(2048);
  socklen_t l = sizeof r.from;
  ssize_t n = ::recvfrom(fd, r.msg.data(), r.msg.size(), 0, reinterpret_cast<sockaddr*>(&r.from), &l);
  // A failed receive yields an empty message instead of 2048 zero bytes that could be taken for
  // data.
  r.msg.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return r;
}

// Builds a reply with one question and one answer; flags 0x8180 include the response bit. The
// record is of type A whatever qtype says, so passing 28 changes only the question that the reply
// claims to answer.
Bytes Answer(uint32_t id, const std::string& name, uint32_t qtype, const char* addr) {
  return Msg().Header(id, 0x8180, 1, 1, 0, 0).Question(name, qtype).Record(1, dnstest::V4Bytes(addr)).b;
}

TEST(Resolver, OnlyTheServersAnswerToTheQuestionCounts) {
  ZLV_IN_NAMESPACE(kNet, [] {
    ASSERT_FALSE(dnstest::ReplaceSystemFile("/etc/resolv.conf", "nameserver 127.0.0.53\n").empty());
    int server = BoundUdp("127.0.0.53", 53);
    int otherPort = BoundUdp("127.0.0.53", 5353);
    int otherAddr = BoundUdp("127.0.0.54", 53);
    ASSERT_TRUE(server >= 0 && otherPort >= 0 && otherAddr >= 0);

    // The scripted peer reads both copies of the query, then sends every kind
    // of forgery before the genuine answer.
    std::thread peer([&] {
      Received q1 = Receive(server), q2 = Receive(server);
      const char* p = reinterpret_cast<const char*>(q1.msg.data());
      ZLV_DNS_HEADER h;
      if (!CDnsProtoMnpl::ReadDnsHeader(p, p + q1.msg.size(), &h)) return;
      uint32_t id = h.id;
      // The ID is the first two bytes in network order: 0x12 0x34 gives 0x1234.
      uint32_t id2 = (uint32_t(q2.msg[0]) << 8) | q2.msg[1];
      // The wrong ID must differ from both copies' IDs, or the forgery would be a valid answer.
      // With id 0xFFFF the mask wraps it to 0, and if id2 is 0 the loop moves on to 1.
      uint32_t wrongId = (id + 1) & 0xFFFF;
      while (wrongId == id || wrongId == id2) wrongId = (wrongId + 1) & 0xFFFF;
      // Every reply goes to the source of the first copy, so the genuine one, which carries the
      // second copy's ID, arrives only if both copies left from the same socket.
      auto send = [&](int fd, const Bytes& m) {
        ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&q1.from), sizeof q1.from);
      };
      // Each forged answer has its own address, so a failed comparison at the end shows which
      // forgery was accepted.
      send(otherPort, Answer(id, "victim.test", 1, "10.6.6.1"));
      send(otherAddr, Answer(id, "victim.test", 1, "10.6.6.2"));
      send(server, Answer(wrongId, "victim.test", 1, "10.6.6.3"));
      send(server, Answer(id, "other.test", 1, "10.6.6.4"));
      send(server, Answer(id, "victim.test", 28, "10.6.6.5"));
      send(server, Msg().Header(id, 0x0100, 1, 0, 0, 0).Question("victim.test", 1).b);  // not a response
      send(server, Bytes{0xDE, 0xAD});
      // The genuine reply spells the name in another case and uses the second ID, so names must
      // match without regard to case and either copy may be answered.
      send(server, Answer(id2, "VICTIM.test", 1, "10.7.7.7"));
    });
    IP_ADDR out;
    bool ok = CBaseProvid::GetHostByName("victim.test", true, &out);
    // The join comes before the assertion because an assertion that returns while the thread is
    // still joinable would terminate the process.
    peer.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ("10.7.7.7", Text(out));
    ::close(server);
    ::close(otherPort);
    ::close(otherAddr);
  });
}

TEST(Resolver, SilentServerTimesOutAndCancellationEndsTheWait) {
  ZLV_IN_NAMESPACE(kNet, [] {
    ASSERT_FALSE(dnstest::ReplaceSystemFile("/etc/resolv.conf", "nameserver 127.0.0.53\n").empty());
    // The port is bound although nothing replies; with no socket there, the kernel would reject
    // the queries and the lookup could fail without waiting.
    int silent = BoundUdp("127.0.0.53", 53);
    ASSERT_GE(silent, 0);

    IP_ADDR out;
    EXPECT_FALSE(CBaseProvid::GetHostByName("quiet.test", true, &out));

    // A lookup of an extension socket stops when the socket is cancelled,
    // with the cancellation code instead of a resolution error.
    CBaseProvidCancelArrCompatSocket sock;
    std::atomic<bool> started{false};
    std::thread canceller([&] {
      Received q = Receive(silent);  // the lookup is under way
      started = true;
      static_cast<CSocketCancel&>(sock).Cancel();
    });
    // -1 stands for "nothing was thrown", which keeps a normal return distinct from the
    // cancellation code 0.
    int code = -1;
    try {
      sock.Resolve("quiet.test", &out, false);
    } catch (int c) {
      code = c;
    }
    canceller.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(0, code);
    // Later lookups on the cancelled socket end at once.
    code = -1;
    // Cancellation is permanent for this socket object, so the second call has to throw 0 again
    // without anyone calling Cancel.
    try {
      sock.Resolve("quiet.test", &out, false);
    } catch (int c) {
      code = c;
    }
    EXPECT_EQ(0, code);
    ::close(silent);
  });
}

}  // namespace

// Answering programs' queries on the spot and learning from the answers that
// pass by. The local-first cases resolve through dnsmasq, started by the test
// in its own network namespace.
#include "netproxy/dns_req.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "dns/dns_proto.h"
#include "dns/pseudo_dns.h"
#include "foundation/bsd_sockets.h"
#include "ruleset/rset_ref.h"
#include "tests/dns/dns_test_util.h"
#include "tests/support/namespace.h"

namespace {

using dnstest::Bytes;
using dnstest::Msg;
using dnstest::Query;

// Lets a unique_ptr give up its reference through Release instead of deleting the object.
struct RefReleaser {
  void operator()(CRsetRef* r) const { r->Release(); }
};
using RefPtr = std::unique_ptr<CRsetRef, RefReleaser>;

// The defaults describe remote mode with no name lists and no spoofed subnets, so a test names
// only the settings that matter to it.
struct DnsSettings {
  uint32_t mode = CRset::kDnsRemote;
  std::vector<std::string> remote, local;
  std::vector<std::pair<const char*, uint32_t>> spoofed;  // subnet and prefix length
  bool reverse = true;
};

// Builds the rule set a test runs against. Normalize is called once the lists are filled, and
// need_reverse_dns is set after it, so that the value the test asked for is the one that holds.
RefPtr MakeRef(const DnsSettings& s) {
  auto* rs = new CRset;
  rs->dns_mode = s.mode;
  // The loop walks over pointers so that the address of the list can tell, further down, which
  // vector of the rule set gets the name.
  for (auto* list : {&s.remote, &s.local}) {
    for (const auto& n : *list) {
      ADDR_RANGE a;
      a.type = ADDR_RANGE::kHostname;
      a.hostname = n;
      (list == &s.remote ? rs->dns_remote_names : rs->dns_local_names).push_back(a);
    }
  }
  for (auto [ip, len] : s.spoofed) {
    ADDR_RANGE a;
    a.type = ADDR_RANGE::kSubnet;
    EXPECT_TRUE(CBsdSockets::InetAddr(ip, &a.ip));
    a.prefix_len = len;
    rs->spoofed_ips.push_back(a);
  }
  RefPtr ref(new CRsetRef(rs));
  ref->Normalize();
  ref->need_reverse_dns = s.reverse;
  return ref;
}

// Gives the number under which the address tables are searched for an IPv4 literal.
uint32_t V4(const char* text) {
  IP_ADDR ip;
  EXPECT_TRUE(CBsdSockets::InetAddr(text, &ip)) << text;
  return ip.v4();
}

// Collects the names remembered for an address, through the lookup for its family. They are
// sorted, so a comparison doesn't depend on the order in which the table returns them.
std::vector<std::string> NamesOf(const char* ip) {
  IP_ADDR a;
  EXPECT_TRUE(CBsdSockets::InetAddr(ip, &a)) << ip;
  std::list<std::string> names;
  if (a.is_v4)
    CReverseDns::Lookup(a.v4(), names);
  else
    CReverseDns::Lookup(a.addr, names);
  std::vector<std::string> v(names.begin(), names.end());
  std::sort(v.begin(), v.end());
  return v;
}

// Runs CheckProcessReq on a copy of `query` in a full-size buffer.
struct Outcome {
  bool answered;
  // Only as many bytes as the length reports after the call, so it may be longer than the query.
  Bytes msg;
};
Outcome Process(CRsetRef* ref, const Bytes& query) {
  // The answer is built in place and can outgrow the query, hence the full-size buffer. The 0xEE
  // filling makes a byte that was counted but not written show up in the comparison, where a zero
  // could pass unnoticed.
  std::vector<unsigned char> buf(dns::kMaxMessage, 0xEE);
  std::copy(query.begin(), query.end(), buf.begin());
  int len = static_cast<int>(query.size());
  CProcessOutDnsReq req;
  bool answered = req.CheckProcessReq(ref, buf.data(), len);
  return {answered, Bytes(buf.begin(), buf.begin() + len)};
}

// The pseudo addresses and remembered names live in tables shared by the whole process. Each test
// sets them up anew and clears them, which is why tests can expect the first address given out to
// be 247.128.0.1.
class DnsRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    CPseudoDns::Initialize();
    CReverseDns::Initialize();
  }
  void TearDown() override {
    CReverseDns::Cleanup();
    CPseudoDns::Cleanup();
  }
};

TEST_F(DnsRequests, RemoteNamesAreAnsweredWithPseudoAddresses) {
  RefPtr ref = MakeRef({.mode = CRset::kDnsRemote});
  const std::string name = "www.example.com";
  struct {
    const char* what;
    Bytes query;
    Bytes expect;
  } const cases[] = {
      {"A with RD", Query(name, 1),
       Msg().Header(0x1234, 0x8180, 1, 1, 0, 0).Question(name, 1).Record(1, {247, 128, 0, 1}, 1, 0).b},
      {"A without RD, same name, same address",
       Msg().Header(0x4321, 0x0000, 1, 0, 0, 0).Question(name, 1).b,
       Msg().Header(0x4321, 0x8080, 1, 1, 0, 0).Question(name, 1).Record(1, {247, 128, 0, 1}, 1, 0).b},
      {"AAAA gets no record and code 0", Query(name, 28), Msg().Header(0x1234, 0x8180, 1, 0, 0, 0).Question(name, 28).b},
      {"a second name gets the next address", Query("other.example.com", 1),
       Msg().Header(0x1234, 0x8180, 1, 1, 0, 0).Question("other.example.com", 1).Record(1, {247, 128, 0, 2}, 1, 0).b},
      // A resolver's EDNS record is answered with ours (payload 1232, DO clear).
      {"A with an EDNS record (DO set)",
       Msg().Header(0x5555, 0x0100, 1, 0, 0, 1).Question(name, 1).Raw({0, 0, 41, 0x10, 0, 0, 0, 0x80, 0, 0, 0}).b,
       Msg().Header(0x5555, 0x8180, 1, 1, 0, 1).Question(name, 1).Record(1, {247, 128, 0, 1}, 1, 0)
           .Raw({0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}).b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = Process(ref.get(), c.query);
    EXPECT_TRUE(o.answered);
    EXPECT_EQ(c.expect, o.msg);
  }
  std::string back;
  // The address is of use only if it leads back to the name, since the program will connect to the
  // address alone.
  ASSERT_TRUE(CPseudoDns::Pseudo2Name(V4("247.128.0.1"), back));
  EXPECT_EQ(name, back);
}

TEST_F(DnsRequests, InternationalNamesAreKeptInUnicode) {
  RefPtr ref = MakeRef({.mode = CRset::kDnsRemote});
  // The query carries the ASCII form of the name, but the table must hold the Unicode form.
  Outcome o = Process(ref.get(), Query("xn--bcher-kva.example", 1));
  ASSERT_TRUE(o.answered);
  std::string back;
  ASSERT_TRUE(CPseudoDns::Pseudo2Name(V4("247.128.0.1"), back));
  EXPECT_EQ("b\xC3\xBC" "cher.example", back);
}

TEST_F(DnsRequests, QueriesPassUnchangedUnlessPlainAndWanted) {
  RefPtr remote = MakeRef({.mode = CRset::kDnsRemote, .local = {"*.lan"}});
  RefPtr localOnly = MakeRef({.mode = CRset::kDnsLocal});
  const std::string name = "www.example.com";
  // Type 41 is the EDNS record. The four bytes that are a TTL in other records hold its extended
  // code, version and flags, so the 1 in the second of them means version 1.
  Bytes ednsV1 = Msg().Header(1, 0x0100, 1, 0, 0, 1).Question(name, 1).Raw({0, 0, 41, 0x10, 0, 0, 1, 0, 0, 0, 0}).b;
  // Type 250 is a transaction signature (TSIG). It covers the message, so an answer made up here
  // could not carry a valid one.
  Bytes signature = Msg().Header(1, 0x0100, 1, 0, 0, 1).Question(name, 1).Raw({0, 0, 250, 0, 255, 0, 0, 0, 0, 0, 0}).b;
  Bytes twoExtra = Msg().Header(1, 0x0100, 1, 0, 0, 2).Question(name, 1).Raw({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0})
                       .Raw({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0}).b;
  // Each query must come back unanswered and byte for byte as it went in, so that it can still be
  // sent on. In the case with the self-pointing name, the question starts right after the 12-byte
  // header and its pointer also says 12; a parser that simply followed it would never end. The
  // cut-short cases end inside the header or inside a label, where reading on would leave the
  // message.
  struct {
    const char* what;
    CRsetRef* ref;
    Bytes query;
  } const cases[] = {
      {"no rule set", nullptr, Query(name, 1)},
      {"local mode without remote names", localOnly.get(), Query(name, 1)},
      {"EDNS version 1", remote.get(), ednsV1},
      {"an additional record other than OPT", remote.get(), signature},
      {"two additional records", remote.get(), twoExtra},
      {"opcode 2", remote.get(), Msg().Header(1, 0x1100, 1, 0, 0, 0).Question(name, 1).b},
      {"a response", remote.get(), Msg().Header(1, 0x8100, 1, 0, 0, 0).Question(name, 1).b},
      {"two questions", remote.get(), Msg().Header(1, 0x0100, 2, 0, 0, 0).Question(name, 1).Question(name, 1).b},
      {"wpad", remote.get(), Query("wpad", 1)},
      {"WPAD.corp", remote.get(), Query("WPAD.corp", 1)},
      {"a local name", remote.get(), Query("printer.lan", 1)},
      {"MX", remote.get(), Query(name, 15)},
      {"class CH", remote.get(), Msg().Header(1, 0x0100, 1, 0, 0, 0).Question(name, 1, 3).b},
      {"name pointing to itself", remote.get(), Msg().Header(1, 0x0100, 1, 0, 0, 0).Raw({0xC0, 12, 0, 1, 0, 1}).b},
      {"name cut short", remote.get(), Msg().Header(1, 0x0100, 1, 0, 0, 0).Raw({7, 'e', 'x'}).b},
      {"raw UTF-8 instead of IDNA", remote.get(), Query("b\xC3\xBC" "cher.example", 1)},
      {"header cut short", remote.get(), Bytes{0x12, 0x34, 0x01, 0x00, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = Process(c.ref, c.query);
    EXPECT_FALSE(o.answered);
    EXPECT_EQ(c.query, o.msg);
  }
  // The table is looked at after all cases: a query that was turned down late could still have
  // used up an address on the way.
  std::string none;
  EXPECT_FALSE(CPseudoDns::Pseudo2Name(V4("247.128.0.1"), none)) << "no pseudo address may be handed out";
}

TEST_F(DnsRequests, LocalFirstAnswersRealAddressesUnlessSpoofed) {
  ZLV_IN_NAMESPACE(zlvtest::NsOptions{.net = true}, [] {
    dnstest::Dnsmasq server;
    // The --local option makes dnsmasq answer for .test from its own data alone, so nx.test gets a
    // definite negative reply and nothing is forwarded.
    ASSERT_TRUE(server.Start("127.0.0.53", {"--local=/test/", "--host-record=real.test,10.1.2.3,fd00::6",
                                            "--host-record=spoofed.test,10.66.0.5"}));
    ASSERT_FALSE(dnstest::ReplaceSystemFile("/etc/resolv.conf", "nameserver 127.0.0.53\n").empty());
    CPseudoDns::Initialize();
    CReverseDns::Initialize();
    RefPtr ref = MakeRef({.mode = CRset::kDnsLocalThenRemote, .spoofed = {{"10.66.0.0", 16}}});
    // Real answers use up no pseudo address, so spoofed.test gets the first one and nx.test the
    // second; moving these two cases would change the expected bytes. An IPv6 query for the
    // unknown name is answered without a record, because pseudo addresses exist here only for
    // IPv4.
    struct {
      const char* what;
      Bytes query;
      Bytes expect;
    } const cases[] = {
        {"real address", Query("real.test", 1),
         Msg().Header(0x1234, 0x8180, 1, 1, 0, 0).Question("real.test", 1).Record(1, {10, 1, 2, 3}, 1, 0).b},
        {"real IPv6 address", Query("real.test", 28),
         Msg().Header(0x1234, 0x8180, 1, 1, 0, 0).Question("real.test", 28).Record(28, dnstest::V6Bytes("fd00::6"), 1, 0).b},
        {"spoofed address", Query("spoofed.test", 1),
         Msg().Header(0x1234, 0x8180, 1, 1, 0, 0).Question("spoofed.test", 1).Record(1, {247, 128, 0, 1}, 1, 0).b},
        {"unknown name", Query("nx.test", 1),
         Msg().Header(0x1234, 0x8180, 1, 1, 0, 0).Question("nx.test", 1).Record(1, {247, 128, 0, 2}, 1, 0).b},
        {"unknown name, AAAA", Query("nx.test", 28), Msg().Header(0x1234, 0x8180, 1, 0, 0, 0).Question("nx.test", 28).b},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Outcome o = Process(ref.get(), c.query);
      EXPECT_TRUE(o.answered);
      EXPECT_EQ(c.expect, o.msg);
    }
    // The real answers were remembered for the rules that match host names.
    EXPECT_EQ(std::vector<std::string>{"real.test"}, NamesOf("10.1.2.3"));
    EXPECT_EQ(std::vector<std::string>{"real.test"}, NamesOf("fd00::6"));
    // The address that was turned down must not be remembered either, or connections to it would
    // be taken for spoofed.test.
    EXPECT_TRUE(NamesOf("10.66.0.5").empty());
  });
}

// The server the learning cases' queries went to.
constexpr const char* kServer = "10.0.0.53:53";

// A response for `name` with the given answer records after the question.
Bytes Response(const std::string& name, uint32_t qtype, int ancount, const Bytes& records, uint32_t flags = 0x8180) {
  // Builds a response with query ID 7, the ID the learning tests give their queries. The record
  // count comes from the caller and isn't worked out from the records, so a case can announce more
  // or fewer than it carries.
  return Msg()
      .Header(7, flags, 1, static_cast<uint32_t>(ancount), 0, 0)
      .Question(name, qtype)
      .Raw(records)
      .b;
}

TEST_F(DnsRequests, AnswersTeachTheNameAsked) {
  RefPtr ref = MakeRef({});
  // www.example.com is at offset 12; "cdn" + pointer to "example.com" (16).
  Bytes cname = Msg().Record(5, {3, 'c', 'd', 'n', 0xC0, 16}).b;
  // The A records belong to cdn.example.com, at offset 12 + 21 + 12 = 45.
  Bytes a1 = Msg().Raw({0xC0, 45}).U16(1).U16(1).U32(60).U16(4).Raw({192, 0, 2, 1}).b;
  // In the sum above, 21 is the question: 17 bytes of encoded name plus 4 for type and class. The
  // 12 is the start of the CNAME record: a 2-byte name pointer, type, class, a 4-byte TTL and the
  // data length. Both A records point to that place, where the name "cdn" begins.
  Bytes a2 = Msg().Raw({0xC0, 45}).U16(1).U16(1).U32(60).U16(4).Raw({192, 0, 2, 2}).b;
  CParseInDnsReq learner;
  Bytes q = Query("www.example.com", 1, 7);
  // The query has to be noted before its response is parsed: a response that matches no noted
  // query teaches nothing.
  learner.NoteQuery(kServer, q.data(), static_cast<int>(q.size()));
  Bytes r = Response("www.example.com", 1, 3, Msg().Raw(cname).Raw(a1).Raw(a2).b);
  learner.DoParseReq(ref.get(), kServer, r.data(), static_cast<int>(r.size()));
  // Both addresses are filed under the name the program asked for, not under cdn.example.com,
  // which owns the records. Rules are written for the name the program uses.
  EXPECT_EQ(std::vector<std::string>{"www.example.com"}, NamesOf("192.0.2.1"));
  EXPECT_EQ(std::vector<std::string>{"www.example.com"}, NamesOf("192.0.2.2"));

  q = Query("www.example.org", 28, 7);  // the server may answer in another case
  learner.NoteQuery(kServer, q.data(), static_cast<int>(q.size()));
  r = Response("WWW.Example.ORG", 28, 1, Msg().Record(28, dnstest::V6Bytes("2001:db8::9")).b);
  learner.DoParseReq(ref.get(), kServer, r.data(), static_cast<int>(r.size()));
  // Names are matched without regard to case, and the one remembered has the spelling of the
  // query, not that of the answer.
  EXPECT_EQ(std::vector<std::string>{"www.example.org"}, NamesOf("2001:db8::9"));
}

TEST_F(DnsRequests, UnusableAnswersTeachNothing) {
  RefPtr ref = MakeRef({});
  RefPtr noReverse = MakeRef({.reverse = false});
  const Bytes a = Msg().Record(1, {192, 0, 2, 50}).b;
  // The data of an MX record is a preference, here 10, followed by a host name, here a pointer to
  // the name in the question.
  const Bytes mx = Msg().Record(15, Msg().U16(10).Raw({0xC0, 12}).b).b;
  // This has to be static: a default member initializer of a local struct, as used below, can't
  // refer to an automatic variable of the enclosing function.
  static const Bytes asked = Query("a.example", 1, 7);
  // Each case spoils one thing in an exchange that would otherwise teach 192.0.2.50. "Nobody
  // asked" has to stay first, because the learner is shared and later cases can leave a noted
  // query behind that would match its response. The case with an MX record shows that one
  // unsuitable record discards the whole answer, even though a good A record comes before it.
  struct {
    const char* what;
    CRsetRef* ref;
    Bytes msg;
    const char* from = kServer;
    const Bytes* query = &asked;  // noted as sent to kServer first
  } const cases[] = {
      {"nobody asked", ref.get(), Response("a.example", 1, 1, a), kServer, nullptr},
      {"from another server", ref.get(), Response("a.example", 1, 1, a), "10.9.9.9:53"},
      {"another query ID", ref.get(), Msg().Header(8, 0x8180, 1, 1, 0, 0).Question("a.example", 1).Raw(a).b},
      {"another name than asked", ref.get(), Response("b.example", 1, 1, a)},
      {"no host-name rules", noReverse.get(), Response("a.example", 1, 1, a)},
      {"MX question", ref.get(), Response("a.example", 15, 1, mx)},
      {"an MX record among the answers", ref.get(), Response("a.example", 1, 2, Msg().Raw(a).Raw(mx).b)},
      {"fewer records than counted", ref.get(), Response("a.example", 1, 2, a)},
      {"a query, not a response", ref.get(), Response("a.example", 1, 1, a, 0x0100)},
      {"no answers counted", ref.get(), Response("a.example", 1, 0, a)},
      {"class CH question", ref.get(), Msg().Header(7, 0x8180, 1, 1, 0, 0).Question("a.example", 1, 3).Raw(a).b},
  };
  CParseInDnsReq learner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.query != nullptr) learner.NoteQuery(kServer, c.query->data(), static_cast<int>(c.query->size()));
    learner.DoParseReq(c.ref, c.from, c.msg.data(), static_cast<int>(c.msg.size()));
    // The table isn't cleared between cases, so a name learned by mistake makes the later ones
    // fail as well; the first trace reported is the one to look at.
    EXPECT_TRUE(NamesOf("192.0.2.50").empty());
  }
}

}  // namespace

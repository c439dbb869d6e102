// The DNS message readers and writers: names with and without compression,
// records of every kind the extension meets, and the bounds of every read.
#include "dns/dns_proto.h"

#include <gtest/gtest.h>

#include "foundation/bsd_sockets.h"
#include "tests/dns/dns_test_util.h"

namespace {

using dnstest::Bytes;
using dnstest::Msg;

// The pointer borrows the vector's storage and is valid while that vector lives unchanged.
const char* C(const Bytes& b) { return reinterpret_cast<const char*>(b.data()); }

struct NameCase {
  const char* what;
  Bytes msg;
  size_t at;            // where the name starts
  const char* expect;   // null: must fail
  size_t cursorAfter;   // where the cursor ends on success
};

TEST(DnsProto, ReadDnsNameFollowsOnlyBackwardPointers) {
  // 12 bytes of header, then "www.example.com" at offset 12.
  Bytes base = Msg().Header(1, 0, 0, 0, 0, 0).Name("www.example.com").b;  // 12 + 17 = 29 bytes
  // The tail lands at offset 29, and pointers in it count from the start of the message.
  auto with = [&](std::initializer_list<int> tail) { return Msg().Raw(base).Raw(tail).b; };
  // A pointer is two bytes with the top two bits set and a 14-bit offset: C0 10 means offset 16,
  // where "example" starts after the header and the 4 bytes of "www". The cursor ends behind the
  // pointer, not behind its destination, hence 29 + 4 + 2 = 35 for the ftp name.
  const NameCase cases[] = {
      {"plain name", base, 12, "www.example.com", 29},
      {"pointer to an earlier name", with({0xC0, 0x0C}), 29, "www.example.com", 31},
      {"label then pointer into the middle", with({3, 'f', 't', 'p', 0xC0, 0x10}), 29, "ftp.example.com", 35},
      {"pointer to itself", with({0xC0, 29}), 29, nullptr, 0},
      {"pointer forward", with({0xC0, 31, 1, 'a', 0}), 29, nullptr, 0},
      {"pointer beyond the end", with({0xC0, 0xFF}), 29, nullptr, 0},
      {"pointer cut short", with({0xC0}), 29, nullptr, 0},
      // A label at 29 hides the pointer at 31; the pointer at 33 jumps back to
      // 29, which would read the same bytes again for ever.
      {"loop through a label that hides a pointer", with({3, 0xC0, 29, 'x', 0xC0, 29}), 33, nullptr, 0},
      {"root name", with({0}), 29, nullptr, 0},
      {"label with a NUL byte", with({3, 'a', 0, 'b', 0}), 29, nullptr, 0},
      {"label past the end", with({5, 'a', 'b'}), 29, nullptr, 0},
      {"terminating zero missing", with({1, 'a'}), 29, nullptr, 0},
      {"cursor at the end", base, 29, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const char* cur = C(c.msg) + c.at;
    // The preset text shows two rules at once: a successful read appends to the string, and a
    // failed one leaves it and the cursor as they were, even if some labels were already read.
    std::string name = "keep";
    bool ok = CDnsProtoMnpl::ReadDnsName(cur, C(c.msg), C(c.msg) + c.msg.size(), name);
    if (c.expect == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_EQ("keep", name);
      EXPECT_EQ(C(c.msg) + c.at, cur);
    } else {
      ASSERT_TRUE(ok);
      EXPECT_EQ(std::string("keep") + c.expect, name);
      EXPECT_EQ(C(c.msg) + c.cursorAfter, cur);
    }
  }
}

TEST(DnsProto, NamesAreLimitedTo255BytesInWireForm) {
  // Four labels of 63 bytes are 256 bytes with their length bytes: one too many
  // once the final zero is counted; three labels of 63 and one of 61 fit.
  std::string l63(63, 'a'), l61(61, 'b');
  // In wire form the first name takes 3 * 64 + 62 + 1 = 255 bytes and the second 4 * 64 + 1 = 257.
  for (auto [name, fits] : {std::pair{l63 + "." + l63 + "." + l63 + "." + l61, true},
                            std::pair{l63 + "." + l63 + "." + l63 + "." + l63, false}}) {
    Bytes m = Msg().Name(name).b;
    const char* cur = C(m);
    std::string out;
    EXPECT_EQ(fits, CDnsProtoMnpl::ReadDnsName(cur, C(m), C(m) + m.size(), out)) << name.size();
  }
  // Pointers that each jump back to a name one label shorter build long
  // names from a small message: element k (4 bytes at 4k) is "a" plus a
  // pointer to element k-1, so it reads as k+1 labels, 2(k+1)+1 wire bytes.
  Bytes chain = {1, 'a', 0, 0};
  for (int k = 1; k < 128; ++k) {
    // The offset is split over the two pointer bytes: element 127 points to 504, which is 0x1F8,
    // so its bytes are C1 F8.
    int off = (k - 1) * 4;
    chain.insert(chain.end(), {1, 'a', static_cast<unsigned char>(0xC0 | (off >> 8)), static_cast<unsigned char>(off)});
  }
  // Element 126 expands to 2 * 127 + 1 = 255 bytes and passes, element 127 to 257 and fails. The
  // limit thus applies to the expanded name, not to the four bytes read at the cursor.
  for (auto [k, fits] : {std::pair{126, true}, std::pair{127, false}}) {
    const char* cur = C(chain) + 4 * k;
    std::string out;
    EXPECT_EQ(fits, CDnsProtoMnpl::ReadDnsName(cur, C(chain), C(chain) + chain.size(), out)) << k;
    // As text the longest name is 127 letters and 126 dots, 253 characters.
    if (fits) EXPECT_EQ(static_cast<size_t>(2 * (k + 1) - 1), out.size());
  }
}

TEST(DnsProto, WriteDnsNameChecksLabelsAndRoom) {
  struct {
    std::string name;
    size_t room;
    bool ok;
  } const cases[] = {
      {"www.example.com", 64, true},          {std::string(63, 'x') + ".com", 80, true},
      {std::string(64, 'x') + ".com", 80, false}, {"a..b", 16, false},
      {"", 16, false},                        {"example.com.", 16, false},
      {"www.example.com", 17, true},          {"www.example.com", 16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight marked bytes follow the permitted room, so a write past the limit lands in memory the
    // test owns and can be noticed.
    std::vector<char> buf(c.room + 8, '\x7f');
    char* cur = buf.data();
    bool ok = CDnsProtoMnpl::WriteDnsName(c.name, cur, buf.data() + c.room);
    EXPECT_EQ(c.ok, ok);
    if (!ok) {
      // A refused name must leave the cursor in place, so the caller can carry on from the same
      // position.
      EXPECT_EQ(buf.data(), cur);
      continue;
    }
    EXPECT_EQ(dnstest::WireName(c.name), Bytes(buf.data(), cur));
    EXPECT_EQ('\x7f', buf[c.room]);
  }
}

TEST(DnsProto, HeaderAndQueryRoundTrip) {
  ZLV_DNS_HEADER h{0xBEEF, 0x8180, 1, 2, 3, 4};
  ZLV_DNS_QUERY q{"mail.example.org", 28, 1};
  std::vector<char> buf(64);
  char* w = buf.data();
  ASSERT_TRUE(CDnsProtoMnpl::WriteDnsHeader(&h, w, buf.data() + buf.size()));
  ASSERT_TRUE(CDnsProtoMnpl::WriteDnsQuery(&q, w, buf.data() + buf.size()));
  // The written bytes are compared with a separately built message first; a round trip alone would
  // miss an error that reader and writer have in common.
  Bytes expect = Msg().Header(0xBEEF, 0x8180, 1, 2, 3, 4).Question("mail.example.org", 28).b;
  ASSERT_EQ(expect, Bytes(buf.data(), w));

  const char* r = buf.data();
  ZLV_DNS_HEADER h2;
  ZLV_DNS_QUERY q2;
  ASSERT_TRUE(CDnsProtoMnpl::ReadDnsHeader(r, w, &h2));
  // The query reader also gets the start of the message, because compression pointers in a name
  // are offsets from there.
  ASSERT_TRUE(CDnsProtoMnpl::ReadDnsQuery(r, buf.data(), w, &q2));
  EXPECT_EQ(w, r);
  EXPECT_EQ(0xBEEFu, h2.id);
  EXPECT_EQ(4u, h2.arcount);
  EXPECT_EQ("mail.example.org", q2.qname);
  EXPECT_EQ(28u, q2.qtype);

  // One byte short of each element fails without moving the cursor.
  r = buf.data();
  EXPECT_FALSE(CDnsProtoMnpl::ReadDnsHeader(r, buf.data() + 11, &h2));
  EXPECT_EQ(buf.data(), r);
  // The question starts right behind the 12-byte header; its end is cut by one byte, so the name
  // is complete but the class is not.
  r = buf.data() + 12;
  EXPECT_FALSE(CDnsProtoMnpl::ReadDnsQuery(r, buf.data(), w - 1, &q2));
  EXPECT_EQ(buf.data() + 12, r);
  w = buf.data();
  EXPECT_FALSE(CDnsProtoMnpl::WriteDnsHeader(&h, w, buf.data() + 11));
  w = buf.data();
  // The name takes 18 bytes and type and class 4 more, 22 in all. With room for 19 the name fits
  // and the failure comes from the fields behind it.
  EXPECT_FALSE(CDnsProtoMnpl::WriteDnsQuery(&q, w, buf.data() + 19));
}

// The result is 1 for an address, 0 for a CNAME and -1 for other or malformed records; owner and
// cursor are checked for the first two.
TEST(DnsProto, ReadDnsAnswerTellsAddressesFromCnamesFromTheRest) {
  // The question puts the owner name at offset 12, where the C0 0C pointers of the records below
  // find it.
  const Bytes head = Msg().Header(1, 0x8180, 1, 1, 0, 0).Question("www.example.com", 1).b;
  auto rec = [&](const Msg& m) { return Msg().Raw(head).Raw(m.b).b; };
  const Bytes cnameData = {3, 'c', 'd', 'n', 0xC0, 0x10};  // "cdn.example.com"
  // The type alone does not decide: the class must be 1, and the data must be exactly 4 bytes for
  // A, 16 for AAAA, or one whole name for CNAME. The last case has 2 + 2 + 4 = 8 bytes behind the
  // owner instead of 10.
  struct {
    const char* what;
    Bytes msg;
    int expect;
    const char* addr;
  } const cases[] = {
      {"A", rec(Msg().Record(1, dnstest::V4Bytes("192.0.2.7"))), 1, "192.0.2.7"},
      {"AAAA", rec(Msg().Record(28, dnstest::V6Bytes("2001:db8::7"))), 1, "2001:db8::7"},
      {"CNAME", rec(Msg().Record(5, cnameData)), 0, nullptr},
      {"CNAME with trailing bytes", rec(Msg().Record(5, Msg().Raw(cnameData).Raw({0}).b)), -1, nullptr},
      {"CNAME with a forward pointer", rec(Msg().Record(5, {0xC0, 0x40})), -1, nullptr},
      {"MX", rec(Msg().Record(15, Msg().U16(10).Raw({0xC0, 0x0C}).b)), -1, nullptr},
      {"A of class CH", rec(Msg().Record(1, dnstest::V4Bytes("192.0.2.7"), 3)), -1, nullptr},
      {"A of 5 bytes", rec(Msg().Record(1, {1, 2, 3, 4, 5})), -1, nullptr},
      {"AAAA of 4 bytes", rec(Msg().Record(28, dnstest::V4Bytes("192.0.2.7"))), -1, nullptr},
      {"data length beyond the end", rec(Msg().Raw({0xC0, 0x0C}).U16(1).U16(1).U32(0).U16(5).Raw({1, 2, 3, 4})), -1,
       nullptr},
      {"fewer than 10 bytes after the owner", rec(Msg().Raw({0xC0, 0x0C}).U16(1).U16(1).U32(0)), -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reading starts at the record, while the message start is passed separately so that pointers
    // can reach back into the question.
    const char* cur = C(c.msg) + head.size();
    std::string owner;
    IP_ADDR a;
    int r = CDnsProtoMnpl::ReadDnsAnswer(cur, C(c.msg), C(c.msg) + c.msg.size(), owner, &a);
    EXPECT_EQ(c.expect, r);
    if (r >= 0) {
      EXPECT_EQ("www.example.com", owner);
      // The record is the last thing in the message, so a correct read ends exactly at its end.
      EXPECT_EQ(C(c.msg) + c.msg.size(), cur);
    }
    if (c.addr != nullptr) {
      IP_ADDR want;
      ASSERT_TRUE(CBsdSockets::InetAddr(c.addr, &want));
      EXPECT_EQ(want.is_v4, a.is_v4);
      EXPECT_TRUE(CBsdSockets::IpsEqual(&want, &a));
    }
  }
}

TEST(DnsProto, WriteDnsAnswerIsByteExact) {
  IP_ADDR v4, v6;
  ASSERT_TRUE(CBsdSockets::InetAddr("247.128.0.1", &v4));
  ASSERT_TRUE(CBsdSockets::InetAddr("2001:db8::1", &v6));
  for (auto [ip, expect] : {std::pair{&v4, Msg().Record(1, dnstest::V4Bytes("247.128.0.1"), 1, 0).b},
                            std::pair{&v6, Msg().Record(28, dnstest::V6Bytes("2001:db8::1"), 1, 0).b}}) {
    std::vector<char> buf(64);
    char* w = buf.data();
    // The limit is set to the exact record size, which proves that the writer needs no spare room;
    // one byte less must fail below and leave the cursor unmoved.
    ASSERT_TRUE(CDnsProtoMnpl::WriteDnsAnswer(ip, w, buf.data() + expect.size()));
    EXPECT_EQ(expect, Bytes(buf.data(), w));
    w = buf.data();
    EXPECT_FALSE(CDnsProtoMnpl::WriteDnsAnswer(ip, w, buf.data() + expect.size() - 1));
    EXPECT_EQ(buf.data(), w);
  }
}

}  // namespace

/*
 * Checks that the writer and the reader of binary messages agree on byte order and on
 * length-prefixed strings. A writer builds a buffer, its view goes to a reader, and the values
 * must come back unchanged. A reader keeps its failure: once a read goes wrong, ok() is false,
 * nothing is left and later reads fail too, so a parser may check once at the end.
 */
#include "foundation/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Wire, RoundTripsEveryWidthInBothByteOrders) {
  CWireWriter w;
  w.U8(0xab);
  w.U16be(0x0102);
  w.U16le(0x0102);
  w.U32be(0x01020304);
  w.U32le(0x01020304);
  w.U64be(0x0102030405060708ull);
  w.U64le(0x0102030405060708ull);
  w.String32be("ssh");
  w.String32le("zmps");
  // The first five writes are pinned byte by byte, 1+2+2+4+4 = 13 bytes, so an order swapped in
  // both writer and reader would still show.
  const unsigned char expect_prefix[] = {0xab, 1, 2, 2, 1, 1, 2, 3, 4, 4, 3, 2, 1};
  ASSERT_GE(w.size(), sizeof expect_prefix);
  EXPECT_EQ(0, memcmp(w.data(), expect_prefix, sizeof expect_prefix));

  CWireReader r(w.view());
  uint8_t b;
  uint16_t s1, s2;
  uint32_t d1, d2;
  uint64_t q1, q2;
  std::string a, c;
  EXPECT_TRUE(r.U8(b) && r.U16be(s1) && r.U16le(s2) && r.U32be(d1) && r.U32le(d2) && r.U64be(q1) && r.U64le(q2) &&
              r.String32be(a) && r.String32le(c));
  EXPECT_EQ(b, 0xab);
  EXPECT_EQ(s1, 0x0102);
  EXPECT_EQ(s2, 0x0102);
  EXPECT_EQ(d1, 0x01020304u);
  EXPECT_EQ(d2, 0x01020304u);
  EXPECT_EQ(q1, 0x0102030405060708ull);
  EXPECT_EQ(q2, 0x0102030405060708ull);
  EXPECT_EQ(a, "ssh");
  EXPECT_EQ(c, "zmps");
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(r.ok());
}

// Each case is a buffer that ends too early for the read it gets; the read
// must fail, zero its output and leave the reader failed for later reads.
TEST(Wire, ShortOrOversizedFieldsFailAndStayFailed) {
  // The lambdas return true on a wrong outcome: the read succeeded, or, where checked, its output
  // wasn't cleared. The record count is 16; at 4 bytes each that needs 64, and 8 are left.
  struct Case {
    const char* name;
    std::string bytes;
    bool (*read)(CWireReader&);
  } cases[] = {
      {"u32 from 3 bytes", std::string("\1\2\3", 3), [](CWireReader& r) { uint32_t v = 1; return r.U32be(v) || v != 0; }},
      {"length past the end", std::string("\0\0\0\5abc", 7),
       [](CWireReader& r) { std::string s = "x"; return r.String32be(s) || !s.empty(); }},
      {"length near 4 GiB", std::string("\xff\xff\xff\xff" "abc", 7),
       [](CWireReader& r) { std::span<const unsigned char> s; return r.Bytes32be(s); }},
      {"length over the limit", std::string("\0\0\0\3abc", 7),
       [](CWireReader& r) { std::string s; return r.String32be(s, 2); }},
      {"count of records that cannot fit", std::string("\x10\0\0\0" "abcdefgh", 12),
       [](CWireReader& r) { uint32_t n; return r.Count32le(n, 4); }},
      {"seek past the end", std::string("ab", 2), [](CWireReader& r) { return r.Seek(3); }},
  };
  for (const auto& c : cases) {
    CWireReader r(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(c.read(r)) << c.name;
    EXPECT_FALSE(r.ok()) << c.name;
    uint8_t v;
    EXPECT_FALSE(r.U8(v)) << c.name << ": a failed reader must stay failed";
    EXPECT_EQ(r.left(), 0u) << c.name;
  }
}

TEST(Wire, PatchWritesALengthKnownAfterwards) {
  CWireWriter w;
  w.U32be(0);
  w.Bytes(std::string_view("hello"));
  // The zero written first holds the place at offset 0.
  w.PatchU32be(0, 5);
  CWireReader r(w.view());
  std::string s;
  EXPECT_TRUE(r.String32be(s));
  EXPECT_EQ(s, "hello");
}

}  // namespace

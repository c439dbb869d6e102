// Core types, address helpers, text utilities, encoders and digests.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/bsd_sockets.h"
#include "foundation/buffers.h"
#include "foundation/codecs.h"
#include "foundation/common.h"
#include "foundation/crypto.h"
#include "foundation/str_ext.h"

namespace {

// Parses a literal for the tests below. A function that returns a value can't use ASSERT, so a
// literal that doesn't parse is reported with its text and the caller still goes on with the
// returned address.
IP_ADDR Ip(const char* text) {
  IP_ADDR ip;
  EXPECT_TRUE(CBsdSockets::InetAddr(text, &ip)) << text;
  return ip;
}

// Takes over an array made with new[], as the encoders and name converters return it, and frees it
// once the copy is made. A null pointer becomes "<null>", so a failed conversion can be compared
// like any other result and isn't confused with an empty string.
std::string Owned(char* p) {
  std::unique_ptr<char[]> g(p);
  return p ? std::string(p) : std::string("<null>");
}

TEST(Address, ParseFormatAndFamilies) {
  IP_ADDR v4 = Ip("127.0.0.1");
  EXPECT_EQ(1, v4.is_v4);
  // v4() gives the number with the first octet on top: 127 is 0x7F and the final 1 is the lowest
  // byte.
  EXPECT_EQ(0x7F000001u, v4.v4());
  IP_ADDR v6 = Ip("fe80::1%1");
  EXPECT_EQ(0, v6.is_v4);
  EXPECT_EQ(1u, v6.scope_id);
  std::string s;
  ASSERT_TRUE(CBsdSockets::InetNtoa(&v6, &s));
  // Only the part up to the percent sign is compared, which leaves open how the scope after it is
  // written.
  EXPECT_EQ(s.substr(0, 8), "fe80::1%");
  IP_ADDR bad;
  // The whole text must be an address: a host name is not resolved here, and even one trailing
  // space makes the parse fail.
  for (const char* t : {"", "300.1.1.1", "example.com", "::g", "1.2.3.4 "})
    EXPECT_FALSE(CBsdSockets::InetAddr(t, &bad)) << t;
}

// Turns an address and port into a socket address and back, once for IPv4, once for IPv6 and once
// for IPv6 with a scope.
TEST(Address, SockaddrRoundTrip) {
  for (const char* t : {"10.1.2.3", "2001:db8::7", "fe80::1%1"}) {
    TCP_ADDR a;
    a.ip = Ip(t);
    a.port = 8080;
    CReallocBuffer sa;
    CBsdSockets::Sockaddr(&a, &sa);
    TCP_ADDR b;
    ASSERT_TRUE(CBsdSockets::TcpAddr(reinterpret_cast<sockaddr*>(sa.data), sa.len, &b)) << t;
    EXPECT_TRUE(CBsdSockets::IpsEqual(&a.ip, &b.ip)) << t;
    // The scope is compared on its own, so the test doesn't depend on whether IpsEqual looks at
    // it.
    EXPECT_EQ(a.ip.scope_id, b.ip.scope_id);
    EXPECT_EQ(8080, b.port);
    // A length one byte short must be refused for both families, or the conversion would read past
    // the end of what the caller supplied.
    EXPECT_FALSE(CBsdSockets::TcpAddr(reinterpret_cast<sockaddr*>(sa.data), sa.len - 1, &b)) << t;
  }
}

TEST(Address, PrefixMatchTestsAndMapping) {
  struct Case {
    const char *a, *b;
    unsigned len;
    bool match;
  } cases[] = {
      {"10.1.2.3", "10.1.255.255", 16, true},  {"10.1.2.3", "10.1.255.255", 24, false},
      {"1.2.3.4", "200.9.9.9", 0, true},       {"1.2.3.4", "1.2.3.4", 32, true},
      {"1.2.3.4", "1.2.3.5", 31, true},        {"1.2.3.4", "1.2.3.5", 32, false},
      {"2001:db8::1", "2001:db8::ffff", 64, true}, {"2001:db8::1", "2001:db9::1", 32, false},
      {"2001:db8::1", "2001:db8:8000::", 33, false}, {"2001:db8::1", "2001:db8:7fff::", 33, true},
  };
  for (const auto& c : cases) {
    IP_ADDR a = Ip(c.a), b = Ip(c.b);
    EXPECT_EQ(c.match, CBsdSockets::IpsMatch(&a, &b, c.len)) << c.a << " " << c.b << "/" << c.len;
  }
  // Link-local is fe80::/10, which fixes only the top ten bits: febf:: is still inside the range
  // and fec0:: is the first address past it.
  EXPECT_TRUE(CBsdSockets::IsLinkLocal(Ip("febf::").addr));
  EXPECT_FALSE(CBsdSockets::IsLinkLocal(Ip("fec0::").addr));
  unsigned char m[16];
  // The 32-bit value goes into the last four bytes of the ::ffff:0:0/96 form, and UnmapIp must
  // give back the same number in the same byte order.
  CBsdSockets::MapIp(0x0A000001, m);
  EXPECT_TRUE(CBsdSockets::IsIpMapped(m));
  EXPECT_EQ(0x0A000001u, CBsdSockets::UnmapIp(m));
  IP_ADDR mapped = Ip("::ffff:10.0.0.1");
  EXPECT_EQ(0, mapped.is_v4);  // arrives as IPv6 and stays so
  EXPECT_TRUE(CBsdSockets::IsIpMapped(mapped.addr));
  IP_ADDR null4 = Ip("0.0.0.0"), null6 = Ip("::");
  EXPECT_TRUE(CBsdSockets::IsIpNull(&null4));
  EXPECT_TRUE(CBsdSockets::IsIpNull(&null6));
}

TEST(Address, UniHostname) {
  UNI_HOSTNAME h;
  std::string s;
  IP_ADDR ip;
  // A fresh object holds neither a name nor an address, so there is nothing to print and the call
  // reports failure.
  EXPECT_FALSE(h.ToString(s));
  h.type = UNI_HOSTNAME::kName;
  h.hostname = "example.test";
  EXPECT_TRUE(h.ToString(s));
  EXPECT_EQ("example.test", s);
  // A host name is refused here and not looked up, so the call yields an address only when the
  // object already holds one.
  EXPECT_FALSE(h.ToIpNoR(&ip));
  IP_ADDR v6 = Ip("2001:db8::5");
  // FromIp must also change the type. Otherwise the host name set above would still be what
  // ToString prints.
  h.FromIp(&v6);
  EXPECT_EQ(UNI_HOSTNAME::kIpv6, h.type);
  ASSERT_TRUE(h.ToString(s));
  EXPECT_EQ("2001:db8::5", s);
  ASSERT_TRUE(h.ToIpNoR(&ip));
  EXPECT_TRUE(CBsdSockets::IpsEqual(&ip, &v6));
}

TEST(Idna, ConversionsAndMalformedNames) {
  // The scope is dropped from an address, while a plain IPv4 literal passes through as it is.
  EXPECT_EQ("fe80::1", Owned(CBsdSockets::HostnameOrAddress_U2A("fe80::1%1")));
  EXPECT_EQ("127.0.0.1", Owned(CBsdSockets::HostnameOrAddress_U2A("127.0.0.1")));
  // The literal is split because a hex escape takes in every hex digit that follows: without the
  // break, the "c" of "cher" would become part of \xBC.
  EXPECT_EQ("xn--bcher-kva.example", Owned(CBsdSockets::HostnameOrAddress_U2A("b\xC3\xBC" "cher.example")));
  EXPECT_EQ("b\xC3\xBC" "cher.example", Owned(CBsdSockets::Hostname_A2U("xn--bcher-kva.example")));
  EXPECT_EQ("<null>", Owned(CBsdSockets::Hostname_A2U("b\xC3\xBC" "cher")));  // not ASCII
  // Malformed input fails cleanly instead of crashing.
  std::string longName(300, 'a');
  // No result is checked here, since a null and an array are both acceptable; the point is that
  // the calls return. The 300 letters are far beyond the 63 bytes that DNS allows for one label.
  // delete[] accepts null, so no test is needed before it.
  for (const char* bad : {"\xFF\xFE", "a..b\xC3", longName.c_str()}) {
    char* p = CBsdSockets::Hostname_U2A(bad);
    delete[] p;
  }
  // C3 opens a two-byte UTF-8 sequence whose second byte is absent, which must give null and not a
  // partial name.
  EXPECT_EQ("<null>", Owned(CBsdSockets::Hostname_U2A("\xC3")));
}

TEST(Numbers, Str2LongAndInt64) {
  // The default doubles as the failure mark, so it has to be a number that no valid case yields.
  const long D = LONG_MIN;
  // Leading blanks and a sign are accepted, but the number must run to the end of the text: " 42"
  // gives 42 while "42 " and "12x" give the default. So do an empty text, a lone sign and a value
  // too large for the type. In base 16 a 0x prefix may be present.
  struct Case {
    const char* text;
    int base;
    long want;
  } cases[] = {
      {"", 10, D}, {"12x", 10, D}, {"99999999999999999999", 10, D}, {" 42", 10, 42},
      {"-7", 10, -7}, {"+7", 10, 7}, {"ff", 16, 255}, {"42 ", 10, D}, {"-", 10, D}, {"0x10", 16, 16},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, CCommon::Str2Long(c.text, c.base, D)) << "'" << c.text << "'";
  // This is 2^63, one more than the largest signed 64-bit value, so the default comes back and not
  // a clamped number. The largest value itself still converts.
  EXPECT_EQ(LLONG_MIN, CCommon::Str2Int64("9223372036854775808", 10, LLONG_MIN));
  EXPECT_EQ(9223372036854775807LL, CCommon::Str2Int64("9223372036854775807", 10, LLONG_MIN));
}

TEST(Wildcards, Patimat) {
  // The pattern must cover the whole text, ignoring case. A star may stand for nothing, a question
  // mark stands for exactly one character. "*a*b" fits "xaxxb" because the stars take "x" and
  // "xx", but the extra "c" of "xaxxbc" is left over. "*.example.com" doesn't fit "example.com",
  // since its first dot has no counterpart. The long row offers many places to try the "x", all of
  // which fail on the final "y".
  struct Case {
    const char *pattern, *text;
    bool match;
  } cases[] = {
      {"*.corp.*", "HOST.CORP.LAN", true}, {"a?c", "ac", false},   {"a?c", "abc", true},
      {"*", "", true},                     {"", "", true},         {"", "a", false},
      {"**a", "bba", true},                {"*a*b", "xaxxb", true}, {"*a*b", "xaxxbc", false},
      {"?", "", false},                    {"*.example.com", "example.com", false},
      {"ab*", "AB", true},                 {"*x", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxy", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.match, CCommon::patimat(c.pattern, c.text)) << c.pattern << " / " << c.text;
}

TEST(Strings, TrimSplitReplaceFormat) {
  std::string s = " \t\r\nabc \n";
  CStrExt::Trim(s);
  EXPECT_EQ("abc", s);
  // Only space, tab, CR and LF are trimmed; vertical tab and form feed belong to the text.
  s = "\vabc\f";
  CStrExt::Trim(s);
  EXPECT_EQ("\vabc\f", s);
  s = " \t ";
  CStrExt::Trim(s);
  EXPECT_EQ("", s);

  std::vector<std::string> out;
  // The fourth argument trims the pieces and the fifth drops empty ones. When empty pieces are
  // kept, a separator at the end produces a last empty piece.
  CStrExt::Split("a,,b,", out, ',', false, false);
  EXPECT_EQ((std::vector<std::string>{"a", "", "b", ""}), out);
  // The vector still holds the four pieces of the previous call, so this result also shows that
  // Split replaces its contents and doesn't append.
  CStrExt::Split("a,,b,", out, ',', false, true);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), out);
  // An empty text counts as one empty piece, not as none.
  CStrExt::Split("", out, ',', false, false);
  EXPECT_EQ((std::vector<std::string>{""}), out);
  CStrExt::Split(" a , b ", out, ',', true, true);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), out);

  s = "aaaa";
  // Matches are taken from the left without overlap, so "aaaa" holds two of "aa", not three.
  CStrExt::Replace(s, "aa", "b");
  EXPECT_EQ("bb", s);
  // An empty search text would match everywhere, so it must leave the string alone and return.
  CStrExt::Replace(s, "", "x");
  EXPECT_EQ("bb", s);
  CStrExt::Replace(s, 'b', 'c');
  EXPECT_EQ("cc", s);
  CStrExt::Format(s, "%s-%d", "x", 5);
  EXPECT_EQ("x-5", s);
  s = "AbC";
  CStrExt::MakeLower(s);
  EXPECT_EQ("abc", s);
}

TEST(Strings, CommonHelpers) {
  EXPECT_STREQ("c.txt", CCommon::GetFn("/a/b/c.txt"));
  EXPECT_STREQ("c", CCommon::GetFn("c"));
  std::string p = "/a";
  CCommon::CheckAddSlash(p);
  EXPECT_EQ("/a/", p);
  CCommon::CheckAddSlash(p);
  EXPECT_EQ("/a/", p);
  EXPECT_TRUE(CCommon::FilenameContainsInvalidChars("a/b"));
  // The explicit length keeps the zero byte inside the string; built from the bare literal, it
  // would end after "a".
  EXPECT_TRUE(CCommon::FilenameContainsInvalidChars(std::string("a\0b", 3)));
  EXPECT_FALSE(CCommon::FilenameContainsInvalidChars(""));
  EXPECT_TRUE(CCommon::PathContainsInvalidChars(std::string("/a\0", 3)));
  EXPECT_FALSE(CCommon::PathContainsInvalidChars("/a/b"));
  // 111 is ECONNREFUSED on Linux. A number that the system doesn't know gives an empty text.
  EXPECT_EQ("Connection refused.", CCommon::FormatMessage(111));
  EXPECT_EQ("", CCommon::FormatMessage(99999));
  EXPECT_EQ("1970-01-01 00:00:00", CCommon::FormatTime(0, "%Y-%m-%d %H:%M:%S", true));
  EXPECT_EQ(0u, CCommon::JenkinsOneAtATimeHash(nullptr, 0));
  // Published value of the one-at-a-time hash of "a".
  EXPECT_EQ(0xCA2E9442u, CCommon::JenkinsOneAtATimeHash(reinterpret_cast<const unsigned char*>("a"), 1));
  EXPECT_TRUE(CCommon::IsASCII("abc"));
  EXPECT_FALSE(CCommon::IsASCII("\xC3\xBC"));
  EXPECT_EQ(217, CProductInfo::Ver2Int("2.1.7"));
  std::string tok;
  // The token ends in the code's distance from 1200 followed by the two other numbers, the last
  // one in hex: 1205 with 0 and 0 ends in 500, and 1201 with 0 and 24 ends in 1018, as 24 is 0x18.
  ErrorToken(1205, 0, 0, tok);
  EXPECT_EQ("P4B500", tok);
  ErrorToken(1200, 0, 0, tok);
  EXPECT_EQ("P4B000", tok);
  ErrorToken(1201, 0, 24, tok);
  EXPECT_EQ("P4B1018", tok);
}

TEST(Strings, RunCommandWithoutShell) {
  // The null pointer ends the variable argument list, so a call in this form can't do without it.
  EXPECT_EQ(0, CCommon::RunCommand("/bin/true", nullptr));
  EXPECT_EQ(3, CCommon::RunCommand("/bin/sh", "-c", "exit 3", nullptr));
  // Arguments reach the program verbatim: shell syntax in them is not interpreted.
  EXPECT_EQ(0, CCommon::RunCommand("/usr/bin/test", std::vector<std::string>{"a;b", "=", "a;b"}));
  // A program that can't be started reports 1, and so does one ended by a signal, as below, where
  // the shell kills itself. A caller can't tell either from a program that itself exits with 1.
  EXPECT_EQ(1, CCommon::RunCommand("/no/such/program", nullptr));
  EXPECT_EQ(1, CCommon::RunCommand("/bin/sh", "-c", "kill -9 $$", nullptr));
}

TEST(Clock, TimeMeterAcrossWrap) {
  CTimeMeter t;
  // The lower bounds are exact, while the upper one is wide enough for a slow machine and still
  // far below what a wrong subtraction would give.
  t.SetStart(CCommon::GetTickCount() - 25);
  EXPECT_GE(t.TimeElapsed(), 25u);
  EXPECT_LT(t.TimeElapsed(), 10000u);
  // A start taken just before the 32-bit tick count wrapped: the stored value
  // is larger than the current one, and the difference is still the small one.
  uint32_t now = CCommon::GetTickCount();
  t.SetStart(now + 0xFFFFFFF0u);  // 16 ticks before now, modulo 2^32
  EXPECT_GE(t.TimeElapsed(), 16u);
  EXPECT_LT(t.TimeElapsed(), 10000u);
}

TEST(Buffers, ReallocAndGrowing) {
  CReallocBuffer a;
  std::memcpy(a.GetBuffer(3), "abc", 3);
  // Growing the buffer must keep the bytes already written, even if the block moves.
  a.GetBuffer(5);
  EXPECT_EQ(0, std::memcmp(a.data, "abc", 3));
  CReallocBuffer b(a);
  EXPECT_EQ(5, b.len);
  // A copy has a block of its own, so that the two destructors don't free the same memory.
  EXPECT_NE(a.data, b.data);
  CReallocBuffer empty;
  b = empty;
  EXPECT_EQ(nullptr, b.data);
  EXPECT_EQ(0, b.len);

  CGrowingBuffer g;
  unsigned char* p = g.GetBuffer(100);
  // A smaller request reuses the block and leaves the capacity alone; only a larger one grows it,
  // to just the size asked for.
  EXPECT_EQ(p, g.GetBuffer(50));
  EXPECT_EQ(100, g.capacity);
  g.GetBuffer(200);
  EXPECT_EQ(200, g.capacity);
}

TEST(Encoders, Base64) {
  struct Case {
    const char *raw, *enc;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
  for (const auto& c : cases) {
    int n = static_cast<int>(std::strlen(c.raw));
    // The result is compared as a C string, so EncodeLen must count one byte more than Encode
    // returns, even for empty input.
    std::vector<char> out(CBase64::EncodeLen(n));
    EXPECT_EQ(static_cast<int>(std::strlen(c.enc)), CBase64::Encode(reinterpret_cast<const unsigned char*>(c.raw), n, out.data()));
    EXPECT_STREQ(c.enc, out.data());
    int len = -1;
    std::unique_ptr<unsigned char[]> dec(CBase64::Decode(c.enc, &len));
    // Empty input decodes to a non-null array of length 0, because null stands for failure.
    ASSERT_TRUE(dec);
    EXPECT_EQ(std::string(c.raw), std::string(reinterpret_cast<char*>(dec.get()), len));
  }
  // Line breaks inside the text are skipped, a foreign character fails the whole call, and "Z=="
  // carries only six bits, too few for a byte, so its length is 0.
  struct Bad {
    const char* text;
    int want;  // -1: failure
  } more[] = {{"Zm9v\r\nYmE=", 5}, {"Zm9v*", -1}, {"Z=m9v", -1}, {"Zg==", 1}, {"Zm=8", 2}, {"Z==", 0}, {"====", 0}};
  for (const auto& c : more) {
    unsigned char out[16];
    EXPECT_EQ(c.want, CBase64::Decode(c.text, out)) << c.text;
  }
}

TEST(Encoders, HexAndUrl) {
  const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
  EXPECT_EQ("00AB7F", Owned(CHex::Encode(bytes, 3, true)));
  EXPECT_EQ("00ab7f", Owned(CHex::Encode(bytes, 3, false)));
  std::string out;
  CUrl::Encode("a b/c", out, nullptr);
  EXPECT_EQ("a+b%2Fc", out);
  // The third argument lists characters to leave unescaped; null adds none. A space turns into a
  // plus sign either way.
  CUrl::Encode("a b/c", out, "/");
  EXPECT_EQ("a+b/c", out);
  // A percent sign without two hex digits after it stays as it stands. Decoded output isn't
  // scanned again, so "100%25" ends in a plain percent sign.
  struct Case {
    const char *in, *out;
  } cases[] = {{"a+b%2fc", "a b/c"}, {"%", "%"}, {"%4", "%4"}, {"%zz", "%zz"}, {"100%25", "100%"}, {"%41%4", "A%4"}};
  for (const auto& c : cases) {
    CUrl::Decode(c.in, out);
    EXPECT_EQ(c.out, out) << c.in;
  }
}

TEST(Digests, Md5AndRc4KnownAnswers) {
  unsigned char d[16];
  CMd5::Hash("", 0, d);
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Owned(CHex::Encode(d, 16, false)));
  // Feeding the message in two parts must give the digest of the joined text "message digest".
  CMd5 m;
  m.Update("message ");
  m.Update("digest");
  m.Final(d);
  EXPECT_EQ("f96b697d7cb7938d525a2f31aaf161d0", Owned(CHex::Encode(d, 16, false)));
  // RC4 test vectors: key "Key" / "Plaintext", key "Wiki" / "pedia".
  struct Case {
    const char *key, *plain, *cipher;
  } cases[] = {{"Key", "Plaintext", "BBF316E8D940AF0AD3"}, {"Wiki", "pedia", "1021BF0420"}};
  for (const auto& c : cases) {
    std::string buf = c.plain;
    CRc4::Rc4(buf.data(), static_cast<int>(buf.size()), c.key, static_cast<int>(std::strlen(c.key)));
    EXPECT_EQ(c.cipher, Owned(CHex::Encode(reinterpret_cast<const unsigned char*>(buf.data()), static_cast<int>(buf.size()), true)));
    // RC4 XORs the data with a key stream, so a second pass with the same key restores the text.
    // This works only if each call starts the stream afresh and keeps no state from the last one.
    CRc4::Rc4(buf.data(), static_cast<int>(buf.size()), c.key, static_cast<int>(std::strlen(c.key)));
    EXPECT_EQ(c.plain, buf);
  }
}

}  // namespace

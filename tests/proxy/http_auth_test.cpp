// Proxy authentication: MD4 and DES known answers, Basic, Digest (RFC 2617's
// worked example and the challenge rules), NTLM messages 1 and 3 against the
// published NTLMv1 vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/codecs.h"
#include "foundation/crypto.h"
#include "proxy/http_auth.h"
#include "proxy/ntlm_crypto.h"

namespace {

// Checks the digest and cipher routines against known answers, then the proxy credentials built
// for Basic, Digest and NTLM. Basic and Digest results are compared as whole header values, so the
// order and absence of parameters count too. The NTLM tests work on bytes: Challenge builds a type
// 2 message, CNtlmAuth::ParseChallenge turns it into an object, PrepHttpRequest2 answers it, and
// ReadType3 takes that answer apart through DecodeAuth. Bytes are turned into lower-case hex
// before they are compared, which keeps a failed check readable.
std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  // Two digits make one byte, so "0e32" gives 0x0e and 0x32. The bound i + 1 < hex.size() drops an
  // odd last digit, and std::stoi throws on a pair that does not start with a hex digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The high half of a byte comes first and the letters are lower case, so expected strings must be
// written the same way: 0x4e gives "4e".
std::string ToHex(const unsigned char* p, size_t n) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[p[i] >> 4];
    s += k[p[i] & 15];
  }
  return s;
}

// Strips the scheme and one space (5 characters for "NTLM") and decodes the rest. The checks are
// EXPECT because ASSERT needs a function returning void. A failed decode therefore returns an
// empty vector, and callers must check the size before they index.
std::vector<unsigned char> DecodeAuth(const std::string& value, const char* scheme) {
  size_t skip = std::strlen(scheme) + 1;
  EXPECT_EQ(std::string(scheme) + " ", value.substr(0, skip));
  int n = 0;
  // The decoded buffer is owned here and released with delete[]. Its length has to come from n, as
  // the messages contain zero bytes.
  std::unique_ptr<unsigned char[]> d(CBase64::Decode(value.c_str() + skip, &n));
  EXPECT_NE(nullptr, d);
  if (!d) return {};
  return std::vector<unsigned char>(d.get(), d.get() + n);
}

// Gives the 32 hex digits, not the 16 raw bytes, because Digest feeds its inner hashes into the
// outer one as hex text.
std::string Md5Hex(const std::string& s) {
  unsigned char d[16];
  CMd5::Hash(s.data(), s.size(), d);
  return ToHex(d, 16);
}

TEST(Md4, Rfc1320Suite) {
  const std::pair<const char*, const char*> kCases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  // MD4 depends on a provider loaded at run time. Stopping here gives one clear message instead of
  // a failure for each digest.
  ASSERT_TRUE(CMd4::Available()) << "OpenSSL's legacy provider could not be loaded";
  for (const auto& [text, digest] : kCases) {
    unsigned char d[16];
    ASSERT_TRUE(CMd4::Hash(text, static_cast<unsigned>(std::strlen(text)), d));
    EXPECT_EQ(digest, ToHex(d, 16)) << text;
    // The same digest fed in pieces, and the context reusable after Final.
    CMd4 md;
    // Feeding single bytes makes the context collect its 64-byte blocks across calls; the 80-digit
    // text passes a block boundary. For the empty text the loop does not run, so Final must give
    // the right digest with no Update before it.
    for (const char* p = text; *p; ++p) md.Update(p, 1);
    ASSERT_TRUE(md.Final(d));
    EXPECT_EQ(digest, ToHex(d, 16)) << text;
    // No reset stands between Final and this Update. If Final left old state behind, this digest
    // would cover more than the text.
    md.Update(text);
    ASSERT_TRUE(md.Final(d));
    EXPECT_EQ(digest, ToHex(d, 16)) << text;
  }
}

TEST(Des, NbsAndFips81KnownAnswers) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  // All values are hex. Keys are 8 bytes, and plain texts must be whole 8-byte blocks, since the
  // division that gives the block count would drop a remainder. The last case has 48 digits, which
  // is 24 bytes or 3 blocks.
  const Case kCases[] = {
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      {"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
      // FIPS 81 ECB example: "Now is the time for all ".
      {"0123456789abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
       "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
  };
  for (const Case& c : kCases) {
    auto key = FromHex(c.key), in = FromHex(c.plain);
    std::vector<unsigned char> out(in.size()), back(in.size());
    int blocks = static_cast<int>(in.size() / 8);
    ASSERT_TRUE(CDes::Encrypt(key.data(), in.data(), out.data(), blocks));
    EXPECT_EQ(c.cipher, ToHex(out.data(), out.size())) << c.key;
    ASSERT_TRUE(CDes::Decrypt(key.data(), out.data(), back.data(), blocks));
    EXPECT_EQ(ToHex(in.data(), in.size()), ToHex(back.data(), back.size()));
    // The parity bits (least significant bit of each key byte) do not matter.
    auto flipped = key;
    // Flipping bit 0 turns 0x13 into 0x12. DES takes its 56 key bits from the other seven bits of
    // each byte, so the cipher text must stay the same.
    for (auto& b : flipped) b ^= 1;
    std::vector<unsigned char> out2(in.size());
    ASSERT_TRUE(CDes::Encrypt(flipped.data(), in.data(), out2.data(), blocks));
    EXPECT_EQ(ToHex(out.data(), out.size()), ToHex(out2.data(), out2.size()));
  }
}

TEST(BasicAuth, UserColonPasswordInBase64) {
  std::string out;
  ASSERT_TRUE(CBasicAuth::PrepHttpRequest("Aladdin", "open sesame", out));
  EXPECT_EQ("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", out);
  // An empty password still leaves the colon: the encoded text is "user:".
  ASSERT_TRUE(CBasicAuth::PrepHttpRequest("user", "", out));
  EXPECT_EQ("Basic dXNlcjo=", out);
}

// RFC 2617, section 3.5.
const char kRfcChallenge[] =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

TEST(DigestAuth, Rfc2617Example) {
  std::string out;
  // Starts as true, so the check for false below proves that a successful call writes the flag.
  bool credFault = true;
  // The response digest covers the cnonce and the count, so both are passed in to get the
  // published value. The challenge offers auth and auth-int, and the answer must settle on auth.
  // The count 1 is written as eight digits, 00000001.
  ASSERT_TRUE(CDigestAuth::PrepHttpRequestWithCnonce(kRfcChallenge, "Mufasa", "Circle Of Life", "GET",
                                                     "/dir/index.html", 1, "0a4f113b", out, &credFault));
  EXPECT_FALSE(credFault);
  EXPECT_EQ(
      "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
      "uri=\"/dir/index.html\", response=\"6629fae49393a05397450978507c4ef1\", "
      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=\"auth\", cnonce=\"0a4f113b\", nc=00000001",
      out);
}

// PrepHttpRequest picks its own cnonce, so the response cannot be written down in advance. The
// test cuts the cnonce out of the result and passes it to PrepHttpRequestWithCnonce; equal output
// shows that the two calls differ only in where the cnonce comes from.
TEST(DigestAuth, ClockCnonceAndCount) {
  std::string out;
  ASSERT_TRUE(CDigestAuth::PrepHttpRequest(kRfcChallenge, "Mufasa", "Circle Of Life", "CONNECT", "h:443", 2, out,
                                           nullptr));
  size_t c = out.find("cnonce=\"");
  ASSERT_NE(std::string::npos, c);
  // The first 8 is the length of the text searched for, up to and including the opening quote; the
  // second is the number of digits. A shorter cnonce would bring its closing quote into the cut
  // and fail the next check.
  std::string cnonce = out.substr(c + 8, 8);
  EXPECT_EQ(std::string::npos, cnonce.find_first_not_of("0123456789abcdef"));
  EXPECT_NE(std::string::npos, out.find("nc=00000002"));
  std::string again;
  ASSERT_TRUE(CDigestAuth::PrepHttpRequestWithCnonce(kRfcChallenge, "Mufasa", "Circle Of Life", "CONNECT", "h:443",
                                                     2, cnonce.c_str(), again, nullptr));
  EXPECT_EQ(again, out);
}

TEST(DigestAuth, ResponseVariants) {
  const std::string ha1 = Md5Hex("u:r:p");
  struct Case {
    const char* challenge;
    std::string response;  // expected response digest
    const char* tail;      // expected text after the response parameter
  };
  unsigned char raw[16];
  CMd5::Hash("u:r:p", 5, raw);
  // The length is given because a raw digest may contain zero bytes, at which a plain C string
  // would end.
  std::string sessIn(reinterpret_cast<char*>(raw), 16);
  // For MD5-sess the first hash is hashed again with nonce and cnonce: 16 raw bytes followed by
  // ":n:0000abcd". Using the hex text ha1 here would give a different digest.
  sessIn += ":n:0000abcd";
  const std::string ha1sess = Md5Hex(sessIn);
  const Case kCases[] = {
      // No qop: three parts, no qop, cnonce or nc.
      {"Digest realm=\"r\", nonce=\"n\"", Md5Hex(ha1 + ":n:" + Md5Hex("GET:/x")), ""},
      // auth-int alone is chosen; the body digest is that of an empty body.
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"",
       Md5Hex(ha1 + ":n:00000001:0000abcd:auth-int:" + Md5Hex("GET:/x:" + Md5Hex(""))),
       ", qop=\"auth-int\", cnonce=\"0000abcd\", nc=00000001"},
      // "auth" wins over "auth-int" in whatever order.
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int auth\"",
       Md5Hex(ha1 + ":n:00000001:0000abcd:auth:" + Md5Hex("GET:/x")),
       ", qop=\"auth\", cnonce=\"0000abcd\", nc=00000001"},
      // MD5-sess hashes the raw bytes of the first digest; the algorithm is echoed as received.
      {"Digest realm=\"r\", nonce=\"n\", algorithm=md5-SESS, qop=auth",
       Md5Hex(ha1sess + ":n:00000001:0000abcd:auth:" + Md5Hex("GET:/x")),
       ", algorithm=\"md5-SESS\", qop=\"auth\", cnonce=\"0000abcd\", nc=00000001"},
      {"Digest realm=\"r\",nonce=n,algorithm=MD5", Md5Hex(ha1 + ":n:" + Md5Hex("GET:/x")), ", algorithm=\"MD5\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.challenge);
    std::string out;
    ASSERT_TRUE(CDigestAuth::PrepHttpRequestWithCnonce(c.challenge, "u", "p", "GET", "/x", 1, "0000abcd", out,
                                                       nullptr));
    // This part is the same for every case; the tail holds what the challenge changes. As the
    // whole text is compared, the empty tail of the first case also proves that no qop, cnonce or
    // nc is written.
    std::string head = "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/x\", response=\"" + c.response + "\"";
    EXPECT_EQ(head + c.tail, out);
  }
}

TEST(DigestAuth, Failures) {
  struct Case {
    const char* challenge;
    const char* user;
    bool credentialsFault;
  };
  // The last column tells whose fault it is. An unknown qop or algorithm, a broken quote, or a
  // parameter without "=" or without a value is the challenge's. A user name with a byte above
  // 0x7f is the credentials', even when the challenge is broken as well.
  const Case kCases[] = {
      {"Digest realm=\"r\", nonce=\"n\", qop=\"token\"", "u", false},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", "u", false},
      {"Digest realm=\"r, nonce=\"n", "u", false},
      {"Digest realm", "u", false},
      {"Digest realm=", "u", false},
      // Credentials are checked before the challenge is looked at.
      {"Digest realm=\"r, nonce=\"n", "\x80u", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.challenge);
    std::string out;
    // Starts as the opposite of the expected value, so a call that fails without setting the flag
    // is noticed in either case.
    bool fault = !c.credentialsFault;
    EXPECT_FALSE(CDigestAuth::PrepHttpRequestWithCnonce(c.challenge, c.user, "p", "GET", "/", 1, "00000000", out,
                                                        &fault));
    EXPECT_EQ(c.credentialsFault, fault);
  }
  std::string out;
  bool fault = false;
  // The same rule for the password, through the call that makes its own cnonce: the two bytes C3
  // A9 make it unusable.
  EXPECT_FALSE(CDigestAuth::PrepHttpRequest("Digest realm=\"r\"", "u", "p\xC3\xA9", "GET", "/", 1, out, &fault));
  EXPECT_TRUE(fault);
}

TEST(DigestAuth, ChallengeParameters) {
  std::string realm, nonce, opaque, algorithm, qop;
  // Names match in any case, blanks may stand around "=", and commas, blanks or both separate
  // parameters. The unknown "stale" is passed over, and of the list "x, auth-int" only the
  // supported entry is returned.
  ASSERT_TRUE(CDigestAuth::ParseChallenge("Digest  ,REALM = \"a b\",Nonce=xyz  stale=false,qop=\"x, auth-int\"",
                                          realm, nonce, opaque, algorithm, qop));
  EXPECT_EQ("a b", realm);
  EXPECT_EQ("xyz", nonce);
  EXPECT_EQ("", opaque);
  EXPECT_EQ("auth-int", qop);
  // Parsing alone does not demand any parameter: a bare scheme succeeds.
  EXPECT_TRUE(CDigestAuth::ParseChallenge("Digest", realm, nonce, opaque, algorithm, qop));
}

TEST(NtlmAuth, FirstMessage) {
  std::string v = CNtlmAuth::PrepHttpRequest1(nullptr, nullptr);
  EXPECT_EQ("NTLM TlRMTVNTUAABAAAABoIAAAAAAAAgAAAAAAAAACAAAAA=", v);
  auto m = DecodeAuth(v, "NTLM");
  // Without names the message is its 32-byte header. Both name fields have length 0 and offset
  // 0x20, which is the end of the message.
  ASSERT_EQ(32u, m.size());
  EXPECT_EQ("4e544c4d53535000010000000682000000000000200000000000000020000000", ToHex(m.data(), m.size()));

  auto d = DecodeAuth(CNtlmAuth::PrepHttpRequest1("DOM", "WS01"), "NTLM");
  // 32 header bytes, 3 for "DOM" and 4 for "WS01" make 39. The domain lies at offset 0x20 and the
  // workstation right after it at 0x23. Giving the names also adds the flag bits 0x1000 and
  // 0x2000.
  ASSERT_EQ(39u, d.size());
  EXPECT_EQ("4e544c4d535350000100000006b2000003000300200000000400040023000000444f4d57533031",
            ToHex(d.data(), d.size()));
}

// A type 2 message: flags, server challenge, and optionally a target name.
std::string Challenge(uint32_t flags, const std::string& server, const std::string& target = "") {
  std::vector<unsigned char> m(48 + target.size(), 0);
  std::memcpy(m.data(), "NTLMSSP", 8);
  m[8] = 2;
  // Only the low byte of the length is written, so a target name must stay below 256 bytes. Its
  // offset is 48, directly behind the fixed part.
  m[12] = static_cast<unsigned char>(target.size());
  m[16] = 48;
  // Numbers in NTLM messages are little-endian: the flag 0x00800000 becomes 0x80 in m[22].
  for (int i = 0; i < 4; ++i) m[20 + i] = static_cast<unsigned char>(flags >> (8 * i));
  auto sc = FromHex(server);
  // Copies exactly eight bytes, so the server challenge must be given as 16 hex digits.
  std::memcpy(&m[24], sc.data(), 8);
  std::memcpy(&m[48], target.data(), target.size());
  std::unique_ptr<char[]> b64(CBase64::Encode(m.data(), static_cast<int>(m.size())));
  return std::string("NTLM ") + b64.get();
}

// A type 3 message taken apart. The two responses are kept as hex text, the names as the bytes
// found in the message. The zero defaults are what a caller sees in flags when the message is too
// short to read.
struct Type3 {
  std::string lm, nt, domain, user, workstation;
  uint32_t flags = 0;
  size_t size = 0;
};

Type3 ReadType3(const std::string& value) {
  auto m = DecodeAuth(value, "NTLM");
  Type3 t;
  t.size = m.size();
  EXPECT_GE(m.size(), 64u);
  // The fixed part is read up to index 63, so a shorter message must not go further. EXPECT has
  // only noted the failure.
  if (m.size() < 64) return t;
  EXPECT_EQ(0, std::memcmp(m.data(), "NTLMSSP\0\3\0\0\0", 12));
  // Reads one eight-byte descriptor: length, the same length again, then a 32-bit offset from the
  // start of the message. For field(12) the length is at 12 and 14 and the offset at 16.
  auto field = [&](int at) {
    unsigned len = m[at] | (m[at + 1] << 8);
    EXPECT_EQ(len, unsigned(m[at + 2] | (m[at + 3] << 8)));
    unsigned off = m[at + 4] | (m[at + 5] << 8) | (m[at + 6] << 16) | (unsigned(m[at + 7]) << 24);
    EXPECT_LE(off + len, m.size());
    return std::string(reinterpret_cast<char*>(m.data()) + off, len);
  };
  auto lm = field(12), nt = field(20);
  t.lm = ToHex(reinterpret_cast<const unsigned char*>(lm.data()), lm.size());
  t.nt = ToHex(reinterpret_cast<const unsigned char*>(nt.data()), nt.size());
  t.domain = field(28);
  t.user = field(36);
  t.workstation = field(44);
  EXPECT_EQ(0u, field(52).size());
  // These bytes are the offset of the empty field just read at 52. It must point to the end of the
  // message, so it equals the total size.
  EXPECT_EQ(m.size(), size_t(m[56] | (m[57] << 8)));
  // The top byte is made unsigned before the shift; as an int, a value of 0x80 or more would be
  // shifted into the sign bit.
  t.flags = m[60] | (m[61] << 8) | (m[62] << 16) | (unsigned(m[63]) << 24);
  return t;
}

TEST(NtlmAuth, PublishedV1Responses) {
  struct Case {
    const char* password;
    const char* lm;
    const char* nt;
  };
  const Case kCases[] = {
      // [MS-NLMP] 4.2.2, NTLM v1 authentication without extended session security.
      {"Password", "98f0c4d0369b4567fea66138811999832e6e9354604419db",
       "67c43011f30298a2ad35ece64f16331c44bdbed927841f94"},
      // The widely published "SecREt01" example.
      {"SecREt01", "c3bb291ad913cd8702723beaecf82ff9eb0b8a50debdf883",
       "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6"},
  };
  for (const Case& c : kCases) {
    auto ch = CNtlmAuth::ParseChallenge(Challenge(0x00000201, "0123456789abcdef"));
    ASSERT_NE(nullptr, ch);
    Type3 t = ReadType3(CNtlmAuth::PrepHttpRequest2(ch.get(), "User", c.password, nullptr));
    EXPECT_EQ(c.lm, t.lm) << c.password;
    EXPECT_EQ(c.nt, t.nt) << c.password;
    EXPECT_EQ("User", t.user);
    EXPECT_EQ("", t.domain);
    EXPECT_EQ("", t.workstation);
    EXPECT_EQ(0x00000201u, t.flags);
    // 64 header bytes, 4 for "User" and two responses of 24 bytes each make 116.
    EXPECT_EQ(64u + 4 + 48, t.size);
  }
}

TEST(NtlmAuth, LongPasswordUsesFirst14BytesForLm) {
  const unsigned char sc[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char a[24], b[24];
  // The LM response ignores case and whatever follows the 14th character, so these two different
  // passwords must agree.
  ASSERT_TRUE(CNtlmAuth::LmResponse("abcdefghijklmnXYZ", sc, a));
  ASSERT_TRUE(CNtlmAuth::LmResponse("ABCDEFGHIJKLMN", sc, b));
  EXPECT_EQ(ToHex(b, 24), ToHex(a, 24));
  // The NT response uses the whole password. Both texts have the same case here, so only the tail
  // "XYZ" can cause the difference.
  ASSERT_TRUE(CNtlmAuth::NtResponse("abcdefghijklmnXYZ", sc, a));
  ASSERT_TRUE(CNtlmAuth::NtResponse("abcdefghijklmn", sc, b));
  EXPECT_NE(ToHex(b, 24), ToHex(a, 24));
}

TEST(NtlmAuth, DomainFromUserNameOrTargetName) {
  const uint32_t kTargetInfo = 0x00800000;
  struct Case {
    uint32_t flags;
    std::string target;
    const char* user;
    const char* domain;
    const char* name;
  };
  // A domain in front of the backslash wins over the target name. Otherwise the target name is
  // used, but only if the challenge sets kTargetInfo; without that flag the domain stays empty
  // although the name is in the message. The last target is built with an explicit length, as its
  // zero bytes would otherwise cut it short.
  const Case kCases[] = {
      {kTargetInfo, "CORP", "EAST\\alice", "EAST", "alice"},
      {kTargetInfo, "CORP", "alice", "CORP", "alice"},
      {0, "CORP", "alice", "", "alice"},
      // The target name is taken up to its first zero byte (a Unicode name gives its first letter).
      {kTargetInfo, std::string("C\0O\0", 4), "alice", "C", "alice"},
  };
  for (const Case& c : kCases) {
    auto ch = CNtlmAuth::ParseChallenge(Challenge(c.flags, "0011223344556677", c.target));
    ASSERT_NE(nullptr, ch);
    Type3 t = ReadType3(CNtlmAuth::PrepHttpRequest2(ch.get(), c.user, "pw", "WS"));
    EXPECT_EQ(c.domain, t.domain) << c.user;
    EXPECT_EQ(c.name, t.user);
    EXPECT_EQ("WS", t.workstation);
  }
}

TEST(NtlmAuth, UnusableChallengesGiveNull) {
  // Builds a bare 48-byte message that differs only in its type number. Type 2 is accepted below,
  // so types 1 and 3 can only fail because of that number.
  auto type = [](int n) {
    unsigned char m[48] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    m[8] = static_cast<unsigned char>(n);
    std::unique_ptr<char[]> b(CBase64::Encode(m, 48));
    return std::string("NTLM ") + b.get();
  };
  std::vector<unsigned char> huge(1077, 0);
  std::memcpy(huge.data(), "NTLMSSP\0\2", 9);
  std::unique_ptr<char[]> hb(CBase64::Encode(huge.data(), 1077));
  // In order: no token, blanks only, another scheme, two wrong types, text that is not Base64, a
  // token that decodes to just the four bytes "NTLM", and a message one byte above the limit.
  const std::string kCases[] = {"NTLM", "NTLM   ", "Basic abc", type(1), type(3), "NTLM !!!!", "NTLM TlRMTQ==",
                                std::string("NTLM ") + hb.get()};
  for (const std::string& v : kCases) EXPECT_EQ(nullptr, CNtlmAuth::ParseChallenge(v)) << v;
  // substr(5) removes "NTLM ", so a good token is tried with a lower-case scheme and two blanks.
  EXPECT_NE(nullptr, CNtlmAuth::ParseChallenge("ntlm  " + type(2).substr(5)));
  // 1076 bytes are still accepted.
  huge.resize(1076);
  std::unique_ptr<char[]> hb2(CBase64::Encode(huge.data(), 1076));
  auto big = CNtlmAuth::ParseChallenge(std::string("NTLM ") + hb2.get());
  ASSERT_NE(nullptr, big);
  // extra counts the bytes behind the 48-byte fixed part, here 1028.
  EXPECT_EQ(1076 - 48, big->extra);
}

}  // namespace

// SSH wire encodings, error texts, the client's algorithm offers and the
// per-phase packet policy table.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <climits>
#include <cstring>

#include "ruleset/rset.h"
#include "ssh/ssh_data.h"
#include "ssh/ssh_error.h"
#include "ssh/ssh_packet.h"
#include "ssh/ssh_transport.h"
#include "tests/ssh/ssh_test_util.h"

using sshtest::Bytes;

using sshtest::Thrown;

namespace {

// Returns what AddMpint2 writes for a hexadecimal number, length prefix included, as a value that
// EXPECT_EQ can compare. BN_hex2bn allocates the number because b starts out null, so BN_free here
// is its counterpart. The bytes are copied out while the buffer still exists.
Bytes Mpint2(const char* hex) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex);
  CReallocBuffer out;
  CSshDataMnpl::AddMpint2(&out, b);
  BN_free(b);
  return Bytes(out.data, out.data + out.len);
}

}  // namespace

// An SSH-2 mpint is a signed big-endian number behind a four-byte length. Zero has no content
// bytes at all. 0x80 has its top bit set and would read as negative, so a zero byte goes in front
// and the length becomes 2; 0x7F needs no such byte and stays at 1.
TEST(SshWire, Mpint2Writing) {
  EXPECT_EQ(Mpint2("0"), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Mpint2("80"), (Bytes{0, 0, 0, 2, 0, 0x80}));
  EXPECT_EQ(Mpint2("7F"), (Bytes{0, 0, 0, 1, 0x7F}));
  EXPECT_EQ(Mpint2("123456"), (Bytes{0, 0, 0, 3, 0x12, 0x34, 0x56}));
}

TEST(SshWire, Mpint2Reading) {
  struct Case {
    Bytes value;  // the bytes inside the string
    int code;
  };
  // The two sizes around 8192 pin the limit from both sides. Their filler is 0x11 because its top
  // bit is clear: with 0x80 or more the value would be refused as negative and the limit would not
  // be tested.
  const Case cases[] = {
      {{}, 0},
      {{0x00, 0x80}, 0},
      {{0x80}, ssh_codes::kProtocol},          // negative
      {Bytes(8192, 0x11), 0},                  // longest accepted
      {Bytes(8193, 0x11), ssh_codes::kProtocol},
  };
  for (const Case& c : cases) {
    CReallocBuffer buf;
    CSshDataMnpl::AddString(&buf, c.value.data(), static_cast<int>(c.value.size()));
    BIGNUM* bn = BN_new();
    int pos = 0;
    // An expected code of 0 means that nothing was thrown. The size is printed on a mismatch, as
    // it tells the cases apart except for the one-byte one, which is the negative value.
    EXPECT_EQ(Thrown([&] { CSshDataMnpl::GetMpint2(buf.data, buf.len, &pos, bn); }), c.code) << c.value.size();
    if (c.code == 0) {
      EXPECT_EQ(pos, buf.len);
      // BN_num_bytes counts significant bytes only. The two-byte case is 00 80, whose leading zero
      // vanishes, so 1 is expected; the empty value is zero and gives 0. A new two-byte case
      // without a leading zero would break this formula.
      EXPECT_EQ(BN_num_bytes(bn), static_cast<int>(c.value.size()) - (c.value.size() == 2 ? 1 : 0));
    }
    BN_free(bn);
  }
}

TEST(SshWire, StringLengthsAreChecked) {
  // Length, bytes that follow, expected code.
  struct Case {
    uint32_t len;
    size_t follow;
    int code;
  };
  // The last two lengths have the top bit set. Taken as a signed 32-bit number, 0xFFFFFFFF is -1
  // and would pass a plain "not more than the 16 bytes left" test, so they show that the length is
  // refused before it is used.
  const Case cases[] = {
      {5, 5, 0},
      {5, 4, ssh_codes::kProtocol},
      {0x80000000u, 16, ssh_codes::kProtocol},
      {0xFFFFFFFFu, 16, ssh_codes::kProtocol},
  };
  for (const Case& c : cases) {
    // The prefix is built by hand, most significant byte first, so that it can promise more than
    // follows: {5, 4} becomes 00 00 00 05 and four x's.
    Bytes b = {static_cast<unsigned char>(c.len >> 24), static_cast<unsigned char>(c.len >> 16),
               static_cast<unsigned char>(c.len >> 8), static_cast<unsigned char>(c.len)};
    b.resize(4 + c.follow, 'x');
    int pos = 0, n = -1;
    EXPECT_EQ(Thrown([&] { CSshDataMnpl::GetString(b.data(), static_cast<int>(b.size()), &pos, &n); }), c.code);
    // A successful read leaves pos behind the content, here 4 + 5 = 9. A refused one must leave it
    // where it was.
    EXPECT_EQ(pos, c.code == 0 ? static_cast<int>(b.size()) : 0);
  }
  // Fixed-size readers past the end, and from a position outside the data.
  const unsigned char three[3] = {1, 2, 3};
  int pos = 0;
  // A 32-bit value needs four bytes and only three are there.
  EXPECT_EQ(Thrown([&] { CSshDataMnpl::GetUint32(three, 3, &pos); }), ssh_codes::kProtocol);
  pos = 3;
  EXPECT_EQ(Thrown([&] { CSshDataMnpl::GetByte(three, 3, &pos); }), ssh_codes::kProtocol);
  pos = -1;
  EXPECT_EQ(Thrown([&] { CSshDataMnpl::GetByte(three, 3, &pos); }), ssh_codes::kProtocol);
  pos = 1;
  EXPECT_EQ(Thrown([&] { CSshDataMnpl::GetBytes(three, 3, &pos, 3); }), ssh_codes::kProtocol);
  // Position 1 plus INT_MAX does not fit an int, so a bounds check that adds the two would
  // overflow; the request has to be compared with what is left.
  EXPECT_EQ(Thrown([&] { CSshDataMnpl::GetBytes(three, 3, &pos, INT_MAX); }), ssh_codes::kProtocol);
}

// The SSH-1 form is unsigned and its two-byte prefix counts bits, not bytes. 0x1FF has 9 bits, so
// the prefix is 00 09 and (9 + 7) / 8 = 2 bytes follow.
TEST(SshWire, Mpint1) {
  CReallocBuffer buf;
  BIGNUM* bn = nullptr;
  BN_hex2bn(&bn, "1FF");
  CSshDataMnpl::AddMpint1(&buf, bn);
  EXPECT_EQ(Bytes(buf.data, buf.data + buf.len), (Bytes{0, 9, 0x01, 0xFF}));
  BIGNUM* back = BN_new();
  int pos = 0;
  CSshDataMnpl::GetMpint1(buf.data, buf.len, &pos, back);
  EXPECT_EQ(BN_cmp(bn, back), 0);
  pos = 0;
  // One byte less than the prefix calls for: 9 bits need two bytes and only one is left.
  EXPECT_EQ(Thrown([&] { CSshDataMnpl::GetMpint1(buf.data, buf.len - 1, &pos, back); }), ssh_codes::kProtocol);
  BN_free(bn);
  BN_free(back);
}

TEST(SshError, Texts) {
  struct Case {
    int code;
    const char* category;
    const char* message;
  };
  const Case cases[] = {
      {1200, "SSH client error", "Server does not support this protocol version."},
      {1204, "SSH client error", "SSH protocol error."},
      {1212, "SSH client error", "Host key verification failed."},
      {1215, "SSH client error", "Invalid logon credentials supplied."},
      {1217, "SSH client error", "Insufficient buffer space"},
      {1219, "SSH client error", ""},
      {1250, "SSH error", "Administratively prohibited."},
      {1254, "SSH error", "Channel open failed."},
      {1108, "SOCKS5 client error", "No acceptable authentication methods."},  // handed on
  };
  for (const Case& c : cases) {
    SErrorDesc d;
    CSshError e(c.code);
    // ASSERT rather than EXPECT, because the description is read right after and holds nothing
    // useful when the code was not found. Code 1219 is known but has an empty text, so an empty
    // message alone does not mean an unknown code.
    ASSERT_TRUE(e.FindError(&d)) << c.code;
    EXPECT_STREQ(d.category, c.category);
    EXPECT_STREQ(d.message, c.message);
  }
}

// Whole lists are compared because their order matters: in the SSH-2 negotiation the first client
// name that the server also supports wins. The preferred cipher moves to the front, leaves its old
// place, and the others keep their order.
TEST(SshOffer, Lists) {
  PROXY_SERVER p;
  p.type = PROXY_SERVER::kSsh2;
  p.preferred_cipher = "aes256-cbc";
  EXPECT_EQ(CSshTransport::CipherOffer(p),
            "aes256-cbc,aes128-ctr,aes192-ctr,aes256-ctr,aes128-gcm@openssh.com,aes256-gcm@openssh.com,arcfour256,"
            "arcfour128,aes128-cbc,3des-cbc,blowfish-cbc,cast128-cbc,aes192-cbc,arcfour,chacha20-poly1305@openssh.com");
  p.preferred_cipher = "chacha20-poly1305@openssh.com";
  EXPECT_EQ(CSshTransport::CipherOffer(p),
            "chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr,aes128-gcm@openssh.com,"
            "aes256-gcm@openssh.com,arcfour256,arcfour128,aes128-cbc,3des-cbc,blowfish-cbc,cast128-cbc,aes192-cbc,"
            "aes256-cbc,arcfour");
  // Only a full name counts as a preference. "chacha20" is merely the start of one, so the default
  // order comes back unchanged and the unknown name is not offered.
  p.preferred_cipher = "chacha20";
  EXPECT_EQ(CSshTransport::CipherOffer(p),
            "aes128-ctr,aes192-ctr,aes256-ctr,aes128-gcm@openssh.com,aes256-gcm@openssh.com,arcfour256,arcfour128,"
            "aes128-cbc,3des-cbc,blowfish-cbc,cast128-cbc,aes192-cbc,aes256-cbc,arcfour,"
            "chacha20-poly1305@openssh.com");
  EXPECT_EQ(CSshTransport::MacOffer(),
            "hmac-sha1-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha1,"
            "hmac-sha2-256,hmac-sha2-512,hmac-md5-etm@openssh.com,hmac-sha1-96-etm@openssh.com,"
            "hmac-md5-96-etm@openssh.com,hmac-md5,hmac-sha1-96,hmac-md5-96");
  EXPECT_EQ(CSshTransport::KexOffer(),
            "ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,diffie-hellman-group-exchange-sha256,"
            "diffie-hellman-group-exchange-sha1,diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,"
            "diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,diffie-hellman-group1-sha1,curve25519-sha256,"
            "curve25519-sha256@libssh.org");
  EXPECT_EQ(CSshTransport::CompressionOffer(p), "none");
  p.enable_compression = true;
  EXPECT_EQ(CSshTransport::CompressionOffer(p), "zlib@openssh.com,zlib");

  struct HostKeyCase {
    uint32_t type;
    const char* blobName;  // type name inside the configured blob
    const char* offer;
  };
  // With no key or only a fingerprint the key's type is unknown, so the whole list is offered, in
  // two different orders. A stored key narrows it to the algorithms that can use it: three for
  // RSA, while ECDSA takes its one curve from the name inside the blob. An unknown curve or an
  // SSH-1 key leaves nothing to offer.
  const HostKeyCase cases[] = {
      {SSH_KEY_BLOB::kNone, nullptr,
       "ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-256,ssh-rsa,rsa-sha2-512,ssh-dss,"
       "ssh-ed25519"},
      {SSH_KEY_BLOB::kSha256Fingerprint, nullptr,
       "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-256,ssh-rsa,rsa-sha2-512,"
       "ssh-dss"},
      {SSH_KEY_BLOB::kSsh2Ed25519, "ssh-ed25519", "ssh-ed25519"},
      {SSH_KEY_BLOB::kSsh2Rsa, "ssh-rsa", "rsa-sha2-256,ssh-rsa,rsa-sha2-512"},
      {SSH_KEY_BLOB::kSsh2Dsa, "ssh-dss", "ssh-dss"},
      {SSH_KEY_BLOB::kSsh2Ecdsa, "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
      {SSH_KEY_BLOB::kSsh2Ecdsa, "ecdsa-sha2-nistp999", ""},
      {SSH_KEY_BLOB::kSsh1Rsa, nullptr, ""},
  };
  for (const HostKeyCase& c : cases) {
    // Each case starts from a fresh key, so that the blob of the one before does not remain in
    // front of the new name.
    p.host_key = SSH_KEY_BLOB();
    p.host_key.type = c.type;
    if (c.blobName != nullptr) CSshDataMnpl::AddString(&p.host_key.public_blob, c.blobName);
    EXPECT_EQ(CSshTransport::HostKeyOffer(p), c.offer) << c.type;
  }
}

TEST(SshPolicy, Verdicts) {
  using V = CSsh2PacketPolicy;
  struct Case {
    int msg;
    V::Verdict v[4];  // phases 0..3
  };
  // The rows sample the number ranges at their edges and in between. 20 to 34 are tolerated in
  // phase 0 only, 52 to 79 in phase 2 only and 80 to 127 in phase 3 only; elsewhere they are
  // fatal. Within its own phase a number without a meaning, such as 25 or 79, is merely
  // unimplemented.
  const Case cases[] = {
      {0, {V::kFatal, V::kFatal, V::kFatal, V::kFatal}},
      {1, {V::kDeliver, V::kDeliver, V::kDeliver, V::kDeliver}},
      {2, {V::kIgnore, V::kIgnore, V::kIgnore, V::kIgnore}},
      {4, {V::kIgnore, V::kIgnore, V::kIgnore, V::kIgnore}},
      {5, {V::kFatal, V::kFatal, V::kFatal, V::kFatal}},
      {6, {V::kDeliver, V::kDeliver, V::kDeliver, V::kDeliver}},
      {7, {V::kUnimplemented, V::kUnimplemented, V::kUnimplemented, V::kUnimplemented}},
      {20, {V::kDeliver, V::kFatal, V::kFatal, V::kFatal}},
      {25, {V::kUnimplemented, V::kFatal, V::kFatal, V::kFatal}},
      {33, {V::kDeliver, V::kFatal, V::kFatal, V::kFatal}},
      {34, {V::kUnimplemented, V::kFatal, V::kFatal, V::kFatal}},
      {52, {V::kFatal, V::kFatal, V::kDeliver, V::kFatal}},
      {53, {V::kFatal, V::kFatal, V::kIgnore, V::kFatal}},
      {60, {V::kFatal, V::kFatal, V::kDeliver, V::kFatal}},
      {79, {V::kFatal, V::kFatal, V::kUnimplemented, V::kFatal}},
      {80, {V::kFatal, V::kFatal, V::kFatal, V::kRefuse}},
      {82, {V::kFatal, V::kFatal, V::kFatal, V::kDeliver}},
      {90, {V::kFatal, V::kFatal, V::kFatal, V::kRefuse}},
      {95, {V::kFatal, V::kFatal, V::kFatal, V::kIgnore}},
      {98, {V::kFatal, V::kFatal, V::kFatal, V::kRefuse}},
      {100, {V::kFatal, V::kFatal, V::kFatal, V::kDeliver}},
      {127, {V::kFatal, V::kFatal, V::kFatal, V::kUnimplemented}},
      {150, {V::kUnimplemented, V::kUnimplemented, V::kUnimplemented, V::kUnimplemented}},
  };
  // The phase is also the column: v[0] is what a policy built for phase 0 must answer.
  for (int phase = 0; phase < 4; ++phase) {
    const V policy(phase);
    for (const Case& c : cases) EXPECT_EQ(policy.Of(c.msg), c.v[phase]) << "message " << c.msg << " phase " << phase;
  }
}

// The identity of an SSH session (which proxy fields make a different session)
// and the table of local channel numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "ssh/ssh_chan.h"
#include "ssh/ssh_server.h"

namespace {

// Gives a fresh, fully set server each time, so that a test can change one field and know that
// nothing else differs.
PROXY_SERVER Base() {
  PROXY_SERVER p;
  p.name = "b";
  p.type = PROXY_SERVER::kSsh2;
  p.host = "ssh.example";
  p.port = 22;
  p.auth_methods = {PROXY_SERVER::kAuthPassword};
  p.username = "u";
  p.password = "p";
  return p;
}

void SetBlob(CReallocBuffer& b, const char* text) { std::memcpy(b.GetBuffer(static_cast<int>(std::strlen(text))), text, std::strlen(text)); }

TEST(SshIdentity, FieldsThatMakeAnotherSession) {
  struct Case {
    const char* field;
    std::function<void(PROXY_SERVER&)> change;
    bool same;
  };
  // The last member says whether the hash must stay the same. The public and private blobs may
  // change without making another session, while the key's type and its aux blob may not.
  const std::vector<Case> cases = {
      {"comment", [](PROXY_SERVER& p) { p.comment = "x"; }, true},
      {"preferred cipher", [](PROXY_SERVER& p) { p.preferred_cipher = "aes256-ctr"; }, true},
      {"public key blob", [](PROXY_SERVER& p) { SetBlob(p.key.public_blob, "pub"); }, true},
      {"private key blob", [](PROXY_SERVER& p) { SetBlob(p.key.private_blob, "priv"); }, true},
      {"name", [](PROXY_SERVER& p) { p.name = "c"; }, false},
      {"host", [](PROXY_SERVER& p) { p.host = "other.example"; }, false},
      {"port", [](PROXY_SERVER& p) { p.port = 2222; }, false},
      {"methods", [](PROXY_SERVER& p) { p.auth_methods.push_back(PROXY_SERVER::kAuthKey); }, false},
      {"user name", [](PROXY_SERVER& p) { p.username = "v"; }, false},
      {"password", [](PROXY_SERVER& p) { p.password = "q"; }, false},
      {"key kind", [](PROXY_SERVER& p) { p.key.type = SSH_KEY_BLOB::kSsh2Rsa; }, false},
      {"key aux blob", [](PROXY_SERVER& p) { SetBlob(p.key.aux_blob, "aux"); }, false},
      {"host key kind", [](PROXY_SERVER& p) { p.host_key.type = SSH_KEY_BLOB::kSsh2Ecdsa; }, false},
      {"compression", [](PROXY_SERVER& p) { p.enable_compression = true; }, false},
  };
  const SSshServer base(Base());
  for (const auto& c : cases) {
    PROXY_SERVER p = Base();
    c.change(p);
    // The 16 hash bytes are the whole comparison. A mismatch names the field, and the loop goes on
    // to the remaining cases.
    EXPECT_EQ(c.same, std::memcmp(base.hash, SSshServer(p).hash, 16) == 0) << c.field;
  }
}

TEST(SshIdentity, ViaHashCoversEveryHopInOrder) {
  PROXY_SERVER a = Base(), b = Base();
  a.name = "a";
  const PROXY_SERVER* ab[] = {&a, &b};
  const PROXY_SERVER* ba[] = {&b, &a};
  // The four chains are empty, a alone, a then b, and b then a. The last two hold the same hops,
  // so just their order can tell them apart.
  const SSshVia none, one(ab, 1), both(ab, 2), swapped(ba, 2);
  unsigned char empty[16];
  CMd5::Hash("", 0, empty);
  // A chain without hops hashes as MD5 over no input, not as zeros.
  EXPECT_EQ(0, std::memcmp(none.hash, empty, 16));
  EXPECT_NE(0, std::memcmp(one.hash, both.hash, 16));
  EXPECT_NE(0, std::memcmp(both.hash, swapped.hash, 16));
  // A copy must carry the same hash as its source.
  EXPECT_EQ(0, std::memcmp(SSshVia(both).hash, both.hash, 16));
  EXPECT_EQ(2u, both.Chain().size());
}

TEST(SshChannelNumbers, LowestFreeNumberUpToTenThousand) {
  CSshChanNumbers numbers;
  CSshChanList::Position none{};
  // Numbers start at 1, which leaves 0 free to mean that none is available.
  for (uint32_t i = 1; i <= CSshChanNumbers::kMax; ++i) ASSERT_EQ(i, numbers.Take(none));
  EXPECT_EQ(0u, numbers.Take(none)) << "the 10001st channel has no number";
  numbers.Release(1);
  numbers.Release(500);
  CSshChanList::Position pos;
  EXPECT_FALSE(numbers.Lookup(1, &pos));
  EXPECT_TRUE(numbers.Lookup(2, &pos));
  // With 1 and 500 released, the lower one is handed out first, then 500, and the table is full
  // again.
  EXPECT_EQ(1u, numbers.Take(none));
  EXPECT_EQ(500u, numbers.Take(none));
  EXPECT_EQ(0u, numbers.Take(none));
}

}  // namespace

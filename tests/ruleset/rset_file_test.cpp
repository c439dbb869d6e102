// The rule set file and the key file: the exact byte layout, secrets under the
// installation key, the loader's failure texts, exclusive saves and the
// program path check.
#include "ruleset/rset_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "foundation/bsd_sockets.h"
#include "platform/paths.h"
#include "tests/support/namespace.h"
#include "tests/support/rset_builders.h"

namespace {

using zlvtest::Ip;
using zlvtest::Name;
using zlvtest::Range;
using zlvtest::Subnet;

using Bytes = std::string;

// Builds rule sets in memory, saves them through CRsetMnpl and compares the files with bytes made
// by encoders written here, so an error shared by the saver and the loader cannot cancel itself
// out. Everything() and EverythingPayload() are a pair: a change to one needs the matching change
// in the other. Hand-made payloads wrapped by Frame() drive the loader into its failure paths. The
// RsetFile fixture gives each of its tests a fresh folder, through which Image() and Load() pass
// their files. The last two tests stand outside it: one uses the default paths, the other checks
// program paths without any file.
const unsigned char kKey[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const unsigned char kOtherKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Independent encoders for the expected images.
struct Payload {
  // The bytes so far. The methods append to it and return *this, so a chained call reads in file
  // order.
  Bytes b;
  Payload& U32(uint32_t v) {
    // Lowest byte first whatever the host's byte order: 443 is 0x1BB and gives BB 01 00 00.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  // Used for proxy and chain indexes. The cast keeps the two's complement bits, so -1 is written
  // as FF FF FF FF.
  Payload& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  Payload& Byte(unsigned v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  // A 32-bit byte count and then the bytes, with no terminator, so embedded NULs survive. "pw5"
  // becomes 03 00 00 00 70 77 35, and an empty string is four zero bytes.
  Payload& Str(const Bytes& s) {
    U32(static_cast<uint32_t>(s.size()));
    b += s;
    return *this;
  }
  Payload& Raw(const Bytes& s) {
    b += s;
    return *this;
  }
  // A family byte of 1, four address bytes and 12 zeros of padding, which makes 17 bytes like the
  // IPv6 form. V4(192, 168, 1, 2) starts 01 02 01 A8 C0.
  Payload& V4(uint8_t a, uint8_t b1, uint8_t c, uint8_t d) {  // host-order value, little-endian
    Byte(1).Byte(d).Byte(c).Byte(b1).Byte(a);
    b.append(12, '\0');
    return *this;
  }
  // A family byte of 0 and then the 16 bytes just as CBsdSockets::InetAddr leaves them, with no
  // reordering as in V4().
  Payload& V6(const char* text) {
    IP_ADDR ip;
    EXPECT_TRUE(CBsdSockets::InetAddr(text, &ip));
    Byte(0);
    b.append(reinterpret_cast<const char*>(ip.addr), 16);
    return *this;
  }
};

// Plain RC4 written out by hand, as a check on the product's own cipher. It XORs a key stream over
// the data, so the length stays the same and a second run with the same key restores the input.
Bytes Rc4(const Bytes& in, const unsigned char key[8]) {
  unsigned char s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    // The 8-byte key is repeated over the 256 rounds by i % 8, and the mask keeps j a valid index
    // into s.
    j = (j + s[i] + key[i % 8]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  Bytes out = in;
  for (size_t n = 0, i = 0, j = 0; n < out.size(); ++n) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    out[n] = static_cast<char>(out[n] ^ s[(s[i] + s[j]) & 0xFF]);
  }
  return out;
}

// The four marker bytes are encrypted together with the secret, so "pw1" takes 7 bytes on disk. A
// decryption whose last four bytes are not the marker shows that the key was wrong.
Bytes Secret(const Bytes& plain, const unsigned char key[8]) { return Rc4(plain + "ZLVK", key); }

Bytes Md5(const Bytes& data) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  return Bytes(reinterpret_cast<char*>(d), 16);
}

// "$ZMPS" and the payload in 65,535-byte blocks, each behind its MD5.
Bytes Frame(const Bytes& payload) {
  // A payload of 70,000 bytes gives blocks of 65,535 and 4,465 bytes and a file of 5 + 2 * 16 +
  // 70,000 = 70,037 bytes. An empty payload gives the magic alone, with no block behind it.
  Bytes out = "$ZMPS";
  for (size_t pos = 0; pos < payload.size(); pos += 65535) {
    Bytes block = payload.substr(pos, 65535);
    out += Md5(block) + block;
  }
  return out;
}

// Copies the bytes without a terminator. An empty string leaves the buffer as it was, so a fresh
// buffer keeps its zero length.
void Fill(CReallocBuffer& b, const Bytes& s) {
  if (s.empty()) return;
  std::memcpy(b.GetBuffer(static_cast<int>(s.size())), s.data(), s.size());
}

Bytes Str(const CReallocBuffer& b) { return b.len ? Bytes(reinterpret_cast<char*>(b.data), b.len) : Bytes(); }

// One of everything: every proxy type, both keys, a chain with a default
// hop, a rule of each action with programs, ports and every target type,
// both DNS lists and a spoofed list.
std::unique_ptr<CRset> Everything() {
  // The order of the AddNew() calls fixes the indexes that the file uses for references: web 0,
  // tls 1, s4 2, s5 3, ssh1 4, ssh2 5. Moving a proxy changes the default proxy, chain and route
  // numbers in EverythingPayload().
  auto rs = std::make_unique<CRset>();
  PROXY_SERVER* web = rs->proxies.AddNew();
  web->name = "web";
  web->comment = "office HTTP";
  web->type = PROXY_SERVER::kHttp;
  web->host = "proxy.example";
  web->port = 3128;
  web->auth_methods = {PROXY_SERVER::kAuthPassword};
  web->username = "alice";
  web->password = "pw1";

  PROXY_SERVER* tls = rs->proxies.AddNew();
  tls->name = "tls";
  tls->type = PROXY_SERVER::kHttps;
  tls->host = "10.0.0.2";
  tls->port = 443;

  PROXY_SERVER* s4 = rs->proxies.AddNew();
  s4->name = "s4";
  s4->type = PROXY_SERVER::kSocks4;
  s4->host = "s4.example";
  s4->port = 1080;
  s4->username = "id4";
  // Written as the byte right after the user name; s4 is the one proxy here that has it set.
  s4->socks4_user_set = true;

  PROXY_SERVER* s5 = rs->proxies.AddNew();
  s5->name = "s5";
  s5->type = PROXY_SERVER::kSocks5;
  s5->host = "s5.example";
  s5->port = 1081;
  s5->auth_methods = {PROXY_SERVER::kAuthPassword};
  s5->username = "bob";
  s5->password = "pw5";

  PROXY_SERVER* ssh1 = rs->proxies.AddNew();
  ssh1->name = "ssh1";
  ssh1->type = PROXY_SERVER::kSsh1;
  ssh1->host = "old.example";
  ssh1->port = 22;
  ssh1->auth_methods = {PROXY_SERVER::kAuthKey};
  ssh1->username = "carol";
  ssh1->key.type = SSH_KEY_BLOB::kSsh1Rsa;
  Fill(ssh1->key.public_blob, "pub1");
  Fill(ssh1->key.private_blob, "private-one");
  Fill(ssh1->key.aux_blob, "aux1");
  ssh1->host_key.type = SSH_KEY_BLOB::kSsh1Rsa;
  Fill(ssh1->host_key.public_blob, "hk1");

  PROXY_SERVER* ssh2 = rs->proxies.AddNew();
  ssh2->name = "ssh2";
  ssh2->type = PROXY_SERVER::kSsh2;
  ssh2->host = "2001:db8::22";
  ssh2->port = 2222;
  ssh2->auth_methods = {PROXY_SERVER::kAuthKey, PROXY_SERVER::kAuthPassword};
  ssh2->username = "dave";
  ssh2->password = "pw6";
  ssh2->key.type = SSH_KEY_BLOB::kSsh2Ecdsa;
  Fill(ssh2->key.public_blob, "pub2");
  // The explicit length of 8 keeps the NUL in the middle; a C string would stop after "priv" and
  // hide a loader or saver that cuts keys at a NUL.
  Fill(ssh2->key.private_blob, Bytes("priv\0two", 8));
  ssh2->host_key.type = SSH_KEY_BLOB::kSsh2Dsa;
  Fill(ssh2->host_key.public_blob, "hk2");
  Fill(ssh2->host_key.aux_blob, "hkaux");
  ssh2->preferred_cipher = "aes256-ctr";
  ssh2->enable_compression = true;

  rs->default_proxy = s5;

  PROXY_CHAIN* chain = rs->chains.AddNew();
  chain->name = "out";
  chain->comment = "via jump";
  // A null hop stands for the default proxy. The file holds the hops as 5, -1, 0, and a null hop
  // needs default_proxy to be set or the loader refuses the file.
  chain->proxies = {ssh2, nullptr, web};

  // Each rule is filled in completely before the next emplace_back(), which may move the earlier
  // elements and leave this reference dangling.
  ROUTING_RULE& tunnel = rs->rules.emplace_back();
  tunnel.name = "tunnel";
  tunnel.comment = "main";
  tunnel.action = ROUTING_RULE::kTunnel;
  tunnel.via.type = VIA::kChain;
  tunnel.via.chain = chain;
  tunnel.programs = {{RULE_PROGRAM::kFilePath, "/usr/bin/curl", "cli"},
                     {RULE_PROGRAM::kFolderPath, "/opt/app", ""},
                     {RULE_PROGRAM::kFileName, "ssh", ""}};
  // The first field selects the form: false uses the single port, true uses the two range ends.
  // Only the fields of the chosen form reach the file, so 443 is one number and 8000 to 8080 are
  // two.
  tunnel.ports = {{false, 443, 0, 0, "tls"}, {true, 0, 8000, 8080, ""}};
  tunnel.targets = {Subnet("10.0.0.0", 8, "lan"), Subnet("2001:db8::", 32), Range("192.168.1.2", "192.168.1.9"),
                    Range("2001:db8::1", "2001:db8::ff"), Name("*.corp", "corp")};

  ROUTING_RULE& dflt = rs->rules.emplace_back();
  dflt.name = "default";
  dflt.action = ROUTING_RULE::kTunnel;
  dflt.via.type = VIA::kProxy;  // null proxy: the default

  ROUTING_RULE& single = rs->rules.emplace_back();
  single.name = "single";
  single.action = ROUTING_RULE::kTunnel;
  single.via.type = VIA::kProxy;
  single.via.proxy = tls;

  ROUTING_RULE& direct = rs->rules.emplace_back();
  direct.name = "direct";
  direct.comment = "off for now";
  direct.action = ROUTING_RULE::kDirect;
  // The one disabled rule, at index 3. A full load keeps it and an evaluation load leaves it out.
  direct.disabled = true;

  ROUTING_RULE& block = rs->rules.emplace_back();
  block.name = "block";
  block.action = ROUTING_RULE::kBlock;
  block.ports = {{false, 25, 0, 0, ""}};

  ROUTING_RULE& udp = rs->rules.emplace_back();
  udp.name = "udp";
  udp.action = ROUTING_RULE::kBlockUdp;

  rs->dns_mode = CRset::kDnsLocalThenRemote;
  rs->dns_local_names = {Name("localhost"), Name("*.lan")};
  rs->dns_remote_names = {Name("*.onion")};
  rs->spoofed_ips = {Subnet("198.18.0.0", 15), Range("fd00::1", "fd00::9")};
  return rs;
}

// The expected payload of Everything() saved with kKey, built from the layout.
Bytes EverythingPayload() {
  Payload m;
  // The version is two bare ASCII digits without a length prefix, followed by the number of
  // proxies.
  m.Raw("11").U32(6);
  // web
  m.Str("web").Str("office HTTP").U32(0).Str("proxy.example").U32(3128).U32(1).U32(0).Str("alice").Byte(0);
  // The byte behind the password tells whether it is encrypted. Here it is 1, and the string
  // before it is 7 bytes long.
  m.Str(Secret("pw1", kKey)).Byte(1);
  // The end of a proxy without keys. In order: key type, public part, private part, its encrypted
  // flag and aux part; then host key type, public part and aux part; then the preferred cipher and
  // the compression flag.
  m.U32(0).Str("").Str("").Byte(0).Str("").U32(0).Str("").Str("").Str("").Byte(0);
  // tls: an empty password stays empty with flag 0
  m.Str("tls").Str("").U32(1).Str("10.0.0.2").U32(443).U32(0).Str("").Byte(0).Str("").Byte(0);
  m.U32(0).Str("").Str("").Byte(0).Str("").U32(0).Str("").Str("").Str("").Byte(0);
  // s4
  m.Str("s4").Str("").U32(2).Str("s4.example").U32(1080).U32(0).Str("id4").Byte(1).Str("").Byte(0);
  m.U32(0).Str("").Str("").Byte(0).Str("").U32(0).Str("").Str("").Str("").Byte(0);
  // s5
  m.Str("s5").Str("").U32(3).Str("s5.example").U32(1081).U32(1).U32(0).Str("bob").Byte(0);
  m.Str(Secret("pw5", kKey)).Byte(1);
  m.U32(0).Str("").Str("").Byte(0).Str("").U32(0).Str("").Str("").Str("").Byte(0);
  // ssh1
  m.Str("ssh1").Str("").U32(4).Str("old.example").U32(22).U32(1).U32(1).Str("carol").Byte(0).Str("").Byte(0);
  // The private part alone is encrypted, so 11 bytes of "private-one" become 15. The public and
  // aux parts stay in clear.
  m.U32(1).Str("pub1").Str(Secret("private-one", kKey)).Byte(1).Str("aux1");
  m.U32(1).Str("hk1").Str("").Str("").Byte(0);
  // ssh2
  m.Str("ssh2").Str("").U32(5).Str("2001:db8::22").U32(2222).U32(2).U32(1).U32(0).Str("dave").Byte(0);
  m.Str(Secret("pw6", kKey)).Byte(1);
  m.U32(4).Str("pub2").Str(Secret(Bytes("priv\0two", 8), kKey)).Byte(1).Str("");
  m.U32(3).Str("hk2").Str("hkaux").Str("aes256-ctr").Byte(1);
  // default proxy: s5
  m.I32(3);
  // chains
  m.U32(1).Str("out").Str("via jump").U32(3).I32(5).I32(-1).I32(0);
  // rules
  m.U32(6);
  // Name, comment, action 0 for a tunnel, then route type 2 for a chain and its index 0.
  m.Str("tunnel").Str("main").U32(0).U32(2).I32(0);
  // Each program is a type, a value and a comment, with type 0 for a file path, 1 for a folder and
  // 2 for a bare file name.
  m.U32(3).U32(0).Str("/usr/bin/curl").Str("cli").U32(1).Str("/opt/app").Str("").U32(2).Str("ssh").Str("");
  m.U32(2).Byte(0).U32(443).Str("tls").Byte(1).U32(8000).U32(8080).Str("");
  m.U32(5);
  // Targets start with their type. Type 0 is an address and a prefix length, type 1 is two
  // addresses, type 2 is a host name pattern, and each ends with its comment.
  m.U32(0).V4(10, 0, 0, 0).U32(8).Str("lan");
  m.U32(0).V6("2001:db8::").U32(32).Str("");
  m.U32(1).V4(192, 168, 1, 2).V4(192, 168, 1, 9).Str("");
  m.U32(1).V6("2001:db8::1").V6("2001:db8::ff").Str("");
  m.U32(2).Str("*.corp").Str("corp");
  m.Byte(0);
  // Route type 1 names a single proxy, and index -1 means the default one. The three zeros are
  // empty program, port and target lists, and the last byte is the disabled flag.
  m.Str("default").Str("").U32(0).U32(1).I32(-1).U32(0).U32(0).U32(0).Byte(0);
  m.Str("single").Str("").U32(0).U32(1).I32(1).U32(0).U32(0).U32(0).Byte(0);
  // Route type 0 has no index behind it, so the three empty list counts follow at once. Reading an
  // index here would shift everything after it by four bytes.
  m.Str("direct").Str("off for now").U32(1).U32(0).U32(0).U32(0).U32(0).Byte(1);
  m.Str("block").Str("").U32(2).U32(0).U32(0).U32(1).Byte(0).U32(25).Str("").U32(0).Byte(0);
  m.Str("udp").Str("").U32(3).U32(0).U32(0).U32(0).U32(0).Byte(0);
  // DNS
  m.U32(2).U32(2).Str("localhost").Str("*.lan").U32(1).Str("*.onion");
  // Spoofed entries use the encoding of rule targets but carry no comment string: 0, the address
  // and 15 for the subnet, then 1 and two addresses for the range.
  m.U32(2).U32(0).V4(198, 18, 0, 0).U32(15).U32(1).V6("fd00::1").V6("fd00::9");
  return m.b;
}

class RsetFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zlv_rset_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const char* name) const { return dir_ + "/" + name; }
  static Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads raw bytes, NULs included, up to the end-of-stream iterator made by {}. A file that
    // cannot be opened reads as empty.
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteAll(const std::string& path, const Bytes& data) {
    // Truncates an existing file in place, so its mode and any open descriptor on it stay
    // attached, unlike after a replacing save.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  // Saves without a key and returns the bytes: a compact whole-set comparison.
  Bytes Image(const CRset& rs) {
    std::string err;
    // Each call uses the same name, so the old image is removed first. Otherwise a failed save
    // would return the bytes of the previous rule set.
    std::string p = Path("image.zmps");
    ::unlink(p.c_str());
    EXPECT_TRUE(CRsetMnpl::SaveRuleset(&rs, p.c_str(), nullptr, err)) << err;
    return ReadAll(p);
  }
  // Writes the bytes to a file and loads that. The result is null on failure, with the reason in
  // err; the caller owns the loaded set, hence the unique_ptr around the raw pointer.
  std::unique_ptr<CRset> Load(const Bytes& file, bool full, const unsigned char* key, std::string& err,
                              int* keyState = nullptr) {
    std::string p = Path("load.zmps");
    WriteAll(p, file);
    return std::unique_ptr<CRset>(CRsetMnpl::LoadRuleset(p.c_str(), full, key, err, keyState));
  }

  std::string dir_;
};

TEST_F(RsetFile, SavedBytesFollowTheLayout) {
  auto rs = Everything();
  std::string err;
  std::string p = Path("all.zmps");
  ASSERT_TRUE(CRsetMnpl::SaveRuleset(rs.get(), p.c_str(), kKey, err)) << err;
  Bytes expected = Frame(EverythingPayload());
  Bytes actual = ReadAll(p);
  // The sizes must match before the contents are compared, because std::mismatch with three
  // iterators reads as many bytes from the second range as the first one has.
  ASSERT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(actual == expected) << "first difference at byte "
                                  << std::mismatch(actual.begin(), actual.end(), expected.begin()).first -
                                         actual.begin();

  // Reading it back with the key gives the same rule set again.
  int keyState = 0;
  auto back = Load(actual, true, kKey, err, &keyState);
  ASSERT_TRUE(back) << err;
  EXPECT_EQ(keyState, 0);
  // Both images are written without a key, so this compares the decrypted secrets and every other
  // saved field at once.
  EXPECT_EQ(Image(*back), Image(*rs));
  // The references must point at objects of the loaded set, not of the original. The next lines
  // check the same for hops and routes, and that a null hop or route stays null instead of being
  // replaced by the default proxy.
  EXPECT_EQ(back->default_proxy, back->proxies[3].get());
  EXPECT_EQ(back->chains[0]->proxies[1], nullptr);
  EXPECT_EQ(back->chains[0]->proxies[2], back->proxies[0].get());
  EXPECT_EQ(back->rules[0].via.chain, back->chains[0].get());
  EXPECT_EQ(back->rules[1].via.proxy, nullptr);
  EXPECT_EQ(back->rules[2].via.proxy, back->proxies[1].get());
  EXPECT_EQ(back->proxies[5]->password, "pw6");
  EXPECT_EQ(Str(back->proxies[5]->key.private_blob), Bytes("priv\0two", 8));
}

TEST_F(RsetFile, PayloadsLongerThanABlockSpanSeveralBlocks) {
  auto rs = std::make_unique<CRset>();
  ROUTING_RULE& r = rs->rules.emplace_back();
  r.name = "big";
  // Each program takes 4 + 4 + 4,095 + 4 = 4,107 bytes, so twenty of them make 82,140 bytes and
  // need two blocks. The fill letter runs from 'a' to 't', so a lost or swapped piece shows up.
  for (int i = 0; i < 20; ++i) r.programs.push_back({RULE_PROGRAM::kFilePath, "/" + Bytes(4094, 'a' + i), ""});
  Bytes file = Image(*rs);
  Payload payload;
  payload.Raw("11").U32(0).I32(-1).U32(0).U32(1).Str("big").Str("").U32(0).U32(0).U32(20);
  for (int i = 0; i < 20; ++i) payload.U32(0).Str("/" + Bytes(4094, 'a' + i)).Str("");
  // No ports, no targets and not disabled, then DNS mode 0 and empty local, remote and spoofed
  // lists.
  payload.U32(0).U32(0).Byte(0).U32(0).U32(0).U32(0).U32(0);
  ASSERT_GT(payload.b.size(), 65535u);
  EXPECT_TRUE(file == Frame(payload.b));
  std::string err;
  auto back = Load(file, true, nullptr, err);
  ASSERT_TRUE(back) << err;
  EXPECT_EQ(Image(*back), file);
}

TEST_F(RsetFile, VersionTenHasNoRemoteNamesOrSpoofedList) {
  Payload m;
  m.Raw("10").U32(0).I32(-1).U32(0).U32(1);
  m.Str("r").Str("").U32(1).U32(0).U32(0).U32(0).U32(0).Byte(0);
  // DNS mode 1 and one local name end a version 10 payload. A loader that went on to read the two
  // later lists would run past the end and fail.
  m.U32(1).U32(1).Str("*.lan");
  std::string err;
  auto rs = Load(Frame(m.b), true, nullptr, err);
  ASSERT_TRUE(rs) << err;
  EXPECT_EQ(rs->dns_mode, 1u);
  ASSERT_EQ(rs->dns_local_names.size(), 1u);
  EXPECT_EQ(rs->dns_local_names[0].hostname, "*.lan");
  EXPECT_EQ(rs->dns_local_names[0].type, ADDR_RANGE::kHostname);
  EXPECT_TRUE(rs->dns_remote_names.empty());
  EXPECT_TRUE(rs->spoofed_ips.empty());
  ASSERT_EQ(rs->rules.size(), 1u);
  EXPECT_EQ(rs->rules[0].action, ROUTING_RULE::kDirect);
}

TEST_F(RsetFile, SecretsStayEncryptedWithoutTheKey) {
  auto rs = Everything();
  std::string err;
  std::string p = Path("k.zmps");
  ASSERT_TRUE(CRsetMnpl::SaveRuleset(rs.get(), p.c_str(), kKey, err)) << err;

  int keyState = 0;
  std::unique_ptr<CRset> locked(CRsetMnpl::LoadRuleset(p.c_str(), true, nullptr, err, &keyState));
  ASSERT_TRUE(locked) << err;
  // The load succeeds, and the key state is the only sign that the secrets are still ciphertext.
  EXPECT_EQ(keyState, kKeyStateNoKey);
  for (size_t i = 0; i < rs->proxies.size(); ++i) {
    const PROXY_SERVER& orig = *rs->proxies[i];
    const PROXY_SERVER& got = *locked->proxies[i];
    SCOPED_TRACE(orig.name);
    EXPECT_EQ(got.password_encrypted, !orig.password.empty());
    // The ciphertext is kept whole with its four marker bytes: "pw5" is held as 7 bytes. An empty
    // password was never encrypted and stays empty.
    EXPECT_EQ(got.password.size(), orig.password.empty() ? 0 : orig.password.size() + 4);
    EXPECT_EQ(got.key.private_encrypted, orig.key.private_blob.len > 0);
    EXPECT_EQ(got.key.private_blob.len, orig.key.private_blob.len ? orig.key.private_blob.len + 4 : 0);
  }

  // Saving the still-encrypted secrets with the key writes them back as they are.
  std::string p2 = Path("k2.zmps");
  // Encrypting again would be worse than useless: a second RC4 pass with the same key undoes the
  // first and would put the secret into the file in clear.
  ASSERT_TRUE(CRsetMnpl::SaveRuleset(locked.get(), p2.c_str(), kKey, err)) << err;
  EXPECT_EQ(ReadAll(p2), ReadAll(p));
  // A value no load produces here, so that a write to keyState on success would be noticed.
  keyState = -7;
  std::unique_ptr<CRset> open(CRsetMnpl::LoadRuleset(p2.c_str(), true, kKey, err, &keyState));
  ASSERT_TRUE(open) << err;
  EXPECT_EQ(keyState, -7);  // untouched on success
  for (size_t i = 0; i < rs->proxies.size(); ++i) {
    EXPECT_EQ(open->proxies[i]->password, rs->proxies[i]->password);
    EXPECT_FALSE(open->proxies[i]->password_encrypted);
    EXPECT_EQ(Str(open->proxies[i]->key.private_blob), Str(rs->proxies[i]->key.private_blob));
    EXPECT_FALSE(open->proxies[i]->key.private_encrypted);
  }

  keyState = 0;
  std::unique_ptr<CRset> wrong(CRsetMnpl::LoadRuleset(p.c_str(), true, kOtherKey, err, &keyState));
  EXPECT_FALSE(wrong);
  EXPECT_EQ(err, "Wrong decryption key.");
  EXPECT_EQ(keyState, kKeyStateWrongKey);
}

TEST_F(RsetFile, SaveWithoutKeyKeepsSecretsInClear) {
  auto rs = Everything();
  Bytes file = Image(*rs);
  // The 8 bytes are the length 3, the plain text and an encrypted flag of 0. The count is passed
  // because the literal contains NULs.
  EXPECT_NE(file.find("\x03\0\0\0pw5\0", 0, 8), Bytes::npos);
  std::string err;
  int keyState = 0;
  // A key given for a file with clear secrets must be ignored: the flag in the file decides
  // whether to decrypt, not the presence of a key.
  auto back = Load(file, true, kKey, err, &keyState);
  ASSERT_TRUE(back) << err;
  EXPECT_EQ(keyState, 0);
  EXPECT_EQ(back->proxies[3]->password, "pw5");
}

TEST_F(RsetFile, EvaluationLoadDropsCommentsAndDisabledRules) {
  auto rs = Everything();
  std::string err;
  std::string p = Path("e.zmps");
  ASSERT_TRUE(CRsetMnpl::SaveRuleset(rs.get(), p.c_str(), kKey, err)) << err;
  std::unique_ptr<CRset> eval(CRsetMnpl::LoadRuleset(p.c_str(), false, kKey, err, nullptr));
  ASSERT_TRUE(eval) << err;
  std::vector<std::string> names;
  for (const ROUTING_RULE& r : eval->rules) names.push_back(r.name);
  // "direct" is missing because it is disabled, so "block" is at index 3 here but at index 4 after
  // a full load.
  EXPECT_EQ(names, (std::vector<std::string>{"tunnel", "default", "single", "block", "udp"}));
  EXPECT_EQ(eval->proxies[0]->comment, "");
  EXPECT_EQ(eval->chains[0]->comment, "");
  const ROUTING_RULE& t = eval->rules[0];
  EXPECT_EQ(t.comment, "");
  EXPECT_EQ(t.programs[0].comment, "");
  EXPECT_EQ(t.programs[0].value, "/usr/bin/curl");
  EXPECT_EQ(t.ports[0].comment, "");
  EXPECT_EQ(t.targets[0].comment, "");
  EXPECT_EQ(t.targets[4].comment, "");
  EXPECT_EQ(t.targets[4].hostname, "*.corp");
  EXPECT_EQ(t.via.chain, eval->chains[0].get());

  std::unique_ptr<CRset> full(CRsetMnpl::LoadRuleset(p.c_str(), true, kKey, err, nullptr));
  ASSERT_TRUE(full) << err;
  EXPECT_EQ(full->rules.size(), 6u);
  EXPECT_TRUE(full->rules[3].disabled);
  EXPECT_EQ(full->rules[3].comment, "off for now");
  EXPECT_EQ(full->rules[0].targets[0].comment, "lan");
}

// A well-formed payload prefix: version 11, no proxies, no default proxy.
Payload Head() {
  Payload m;
  m.Raw("11").U32(0).I32(-1);
  return m;
}

TEST_F(RsetFile, LoaderRejectsDamagedFiles) {
  // The six zeros are no chains, no rules, DNS mode 0 and empty local, remote and spoofed lists.
  // The damaged variants start from this file.
  Bytes good = Frame(Head().U32(0).U32(0).U32(0).U32(0).U32(0).U32(0).b);
  Bytes bad_digest = good;
  // The magic fills bytes 0 to 4 and the digest bytes 5 to 20, so byte 7 lies in the digest. The
  // last byte of the file, changed below, lies in the data.
  bad_digest[7] ^= 1;
  Bytes bad_data = good;
  bad_data.back() ^= 1;
  Payload one_proxy;  // a proxy with an encrypted password of 3 bytes
  // Three bytes marked as encrypted cannot even hold the four-byte marker, so the loader must fail
  // before it can judge the key.
  one_proxy.Raw("11").U32(1).Str("p").Str("").U32(3).Str("h").U32(1).U32(0).Str("").Byte(0).Str("abc").Byte(1);
  one_proxy.U32(0).Str("").Str("").Byte(0).Str("").U32(0).Str("").Str("").Str("").Byte(0);
  // Stops right before the route type of its single tunnel rule. The cases append to a copy, since
  // the Payload methods change the object they are called on.
  Payload rule_head = Head();
  rule_head.U32(0).U32(1).Str("r").Str("").U32(0);
  // Frame() computes correct digests for the damaged payloads, so they pass the block check and
  // reach the parser. The files altered after framing test the checks on the magic and the blocks.
  struct Case {
    const char* what;
    Bytes file;
    const char* text;
  } cases[] = {
      {"empty file", "", "Not a valid ZMPS file."},
      {"short magic", "$ZMP", "Not a valid ZMPS file."},
      {"wrong magic", "$ZMPT" + good.substr(5), "Not a valid ZMPS file."},
      {"bad digest", bad_digest, "Data is corrupted."},
      {"bad data", bad_data, "Data is corrupted."},
      {"magic only", "$ZMPS", "Data is corrupted."},
      {"cut inside the block", good.substr(0, good.size() - 3), "Data is corrupted."},
      {"payload ends early", Frame(Head().U32(0).b), "Data is corrupted."},
      {"version 12", Frame(Payload().Raw("12").b), "Unsupported ZMPS version: '12'."},
      {"version 1x", Frame(Payload().Raw("1x").b), "Unsupported ZMPS version: '1x'."},
      {"default proxy out of list", Frame(Payload().Raw("11").U32(0).I32(0).U32(0).U32(0).U32(0).U32(0).b),
       "Data is corrupted."},
      {"default proxy negative", Frame(Payload().Raw("11").U32(0).I32(-2).U32(0).U32(0).U32(0).U32(0).b),
       "Data is corrupted."},
      {"hop out of list", Frame(Head().U32(1).Str("c").Str("").U32(2).I32(7).b), "Data is corrupted."},
      {"default hop without default", Frame(Head().U32(1).Str("c").Str("").U32(1).I32(-1).b),
       "Data is corrupted."},
      {"route to missing chain", Frame(Payload(rule_head).U32(2).I32(0).b), "Data is corrupted."},
      {"route to missing proxy", Frame(Payload(rule_head).U32(1).I32(3).b), "Data is corrupted."},
      {"route to default without default", Frame(Payload(rule_head).U32(1).I32(-1).b), "Data is corrupted."},
      {"unknown route type", Frame(Payload(rule_head).U32(3).I32(0).b), "Data is corrupted."},
      {"unknown target type", Frame(Payload(rule_head).U32(0).U32(0).U32(0).U32(1).U32(3).b), "Data is corrupted."},
      {"bad address family", Frame(Payload(rule_head).U32(0).U32(0).U32(0).U32(1).U32(1).Byte(2).Raw(Bytes(32, '\0')).b),
       "Data is corrupted."},
      {"huge string", Frame(Payload().Raw("11").U32(1).U32(0xFFFFFFFF).b), "Data is corrupted."},
      {"huge count", Frame(Payload().Raw("11").U32(0xFFFFFFFF).b), "Data is corrupted."},
      {"spoofed host name", Frame(Head().U32(0).U32(0).U32(0).U32(0).U32(0).U32(1).U32(2).Str("x").b),
       "Data is corrupted."},
      {"short secret", Frame(one_proxy.b), "Encrypted data is too short."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    int keyState = 0;
    EXPECT_FALSE(Load(c.file, true, kKey, err, &keyState));
    EXPECT_EQ(err, c.text);
    // Damage is not a key problem, so the state stays 0 even for the short secret.
    EXPECT_EQ(keyState, 0);
  }
  std::string err;
  // The undamaged file loads, so the variants above fail because of their damage and not because
  // of the base they share.
  EXPECT_TRUE(Load(good, true, kKey, err)) << err;
  EXPECT_FALSE(CRsetMnpl::LoadRuleset(Path("missing").c_str(), true, nullptr, err, nullptr));
  EXPECT_EQ(err, "No such file or directory.");
}

TEST_F(RsetFile, EveryTruncationFailsCleanly) {
  std::string err;
  ASSERT_TRUE(CRsetMnpl::SaveRuleset(Everything().get(), Path("t.zmps").c_str(), kKey, err));
  Bytes file = ReadAll(Path("t.zmps"));
  // Covers every cut from the empty file to one byte short. Cuts of 0 to 4 bytes leave the magic
  // incomplete; later ones hit the digest or the data. The first wrong result stops the test and
  // prints its length.
  for (size_t n = 0; n < file.size(); ++n) {
    auto rs = Load(file.substr(0, n), true, kKey, err);
    ASSERT_FALSE(rs) << n;
    ASSERT_TRUE(err == "Data is corrupted." || err == "Not a valid ZMPS file.") << n << ": " << err;
  }
}

TEST_F(RsetFile, SecretPrimitives) {
  std::string enc;
  CRsetMnpl::EncryptPasswd("hunter2", kKey, enc);
  EXPECT_EQ(enc, Secret("hunter2", kKey));
  std::string data = enc;
  // Decrypts in place and removes the marker. The encrypt calls write to a separate output
  // instead.
  CRsetMnpl::DecryptPasswd(data, kKey, nullptr);
  EXPECT_EQ(data, "hunter2");

  CReallocBuffer plain, cipher;
  Fill(plain, "key");
  CRsetMnpl::EncryptPriv(plain, kKey, cipher);
  EXPECT_EQ(Str(cipher), Secret("key", kKey));
  CRsetMnpl::DecryptPriv(cipher, kKey, nullptr);
  EXPECT_EQ(Str(cipher), "key");

  int keyState = 0;
  data = enc;
  // The primitives report failure by throwing a std::string, whereas LoadRuleset returns null and
  // fills err. Reaching the line after the call means that nothing was thrown.
  try {
    CRsetMnpl::DecryptPasswd(data, kOtherKey, &keyState);
    ADD_FAILURE() << "no exception";
  } catch (const std::string& text) {
    EXPECT_EQ(text, "Wrong decryption key.");
  }
  EXPECT_EQ(keyState, kKeyStateWrongKey);
  EXPECT_EQ(data, enc);  // left as it was
  data = "abc";
  keyState = 0;
  try {
    CRsetMnpl::DecryptPasswd(data, kKey, &keyState);
    ADD_FAILURE() << "no exception";
  } catch (const std::string& text) {
    EXPECT_EQ(text, "Encrypted data is too short.");
  }
  EXPECT_EQ(keyState, 0);
}

TEST_F(RsetFile, ExclusiveSaveNeverReusesAName) {
  auto rs = Everything();
  std::string err;
  // With this mask an ordinary new file could end up as 0644, so the 0600 below must come from the
  // save itself. The mask belongs to the whole process and is put back afterwards.
  mode_t old = ::umask(022);
  std::string fresh = Path("fresh.zmps");
  ASSERT_TRUE(CRsetMnpl::SaveRuleset(rs.get(), fresh.c_str(), nullptr, err, true)) << err;
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // secrets in clear: owner only
  std::string keyed = Path("keyed.zmps");
  ASSERT_TRUE(CRsetMnpl::SaveRuleset(rs.get(), keyed.c_str(), kKey, err, true)) << err;
  ASSERT_EQ(::stat(keyed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // encrypted secrets too: one key, no nonce
  ::umask(old);

  // An existing file, a link to a file and a dangling link are all refused.
  std::string victim = Path("victim");
  WriteAll(victim, "keep me");
  std::string link = Path("link.zmps");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  std::string dangling = Path("dangling.zmps");
  std::string target = Path("created-through-link");
  ASSERT_EQ(::symlink(target.c_str(), dangling.c_str()), 0);
  for (const std::string& p : {fresh, victim, link, dangling}) {
    EXPECT_FALSE(CRsetMnpl::SaveRuleset(rs.get(), p.c_str(), nullptr, err, true)) << p;
    EXPECT_EQ(err, "File exists.");
  }
  EXPECT_EQ(ReadAll(victim), "keep me");
  // The refused save must not have followed the dangling link and created its target.
  EXPECT_NE(::access(target.c_str(), F_OK), 0);

  // Without `exclusive` an existing file is replaced.
  ASSERT_TRUE(CRsetMnpl::SaveRuleset(rs.get(), victim.c_str(), nullptr, err)) << err;
  EXPECT_EQ(ReadAll(victim), Image(*rs));
  EXPECT_FALSE(CRsetMnpl::SaveRuleset(rs.get(), Path("no/such/dir").c_str(), nullptr, err));
  EXPECT_EQ(err, "No such file or directory.");
}

// Both files of secrets are owner-only after they are created and after an
// older world-readable file is rewritten; a descriptor opened on the older
// file never sees the new contents.
TEST_F(RsetFile, SecretFilesAreOwnerOnly) {
  auto rs = Everything();
  struct Case {
    const char* name;
    // Gives both kinds of save one signature, so the same steps run for the rule set and the key
    // file.
    std::function<bool(const std::string&)> save;
  };
  const Case cases[] = {
      {"rule set with key",
       [&](const std::string& p) {
         std::string err;
         return CRsetMnpl::SaveRuleset(rs.get(), p.c_str(), kKey, err);
       }},
      {"key file", [](const std::string& p) { return CCryptKeyMnpl::SaveKeyToFile(p.c_str(), kKey); }},
  };
  mode_t old = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st;
    // Both cases use this name, so the first case's file is removed to make the second one a true
    // creation.
    std::string created = Path("created");
    ::unlink(created.c_str());
    ASSERT_TRUE(c.save(created));
    ASSERT_EQ(::stat(created.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string rewritten = Path("rewritten");
    WriteAll(rewritten, "old contents");
    ASSERT_EQ(::chmod(rewritten.c_str(), 0644), 0);
    // Opened before the save and read after it. The old text is still there only if the save put a
    // new file in place of the old one instead of truncating it.
    int held = ::open(rewritten.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(c.save(rewritten));
    ASSERT_EQ(::stat(rewritten.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The same input gives the same bytes each time, so a rewritten file must equal a newly
    // created one.
    EXPECT_EQ(ReadAll(rewritten), ReadAll(created));
    char buf[64];
    ssize_t n = ::pread(held, buf, sizeof buf, 0);
    ::close(held);
    // pread() returns -1 on error, which must not be turned into a huge size.
    EXPECT_EQ(Bytes(buf, n > 0 ? static_cast<size_t>(n) : 0), "old contents");
  }
  ::umask(old);
  // Nothing but the saved files is left in the folder.
  EXPECT_EQ(std::system(("test $(ls -A '" + dir_ + "' | wc -l) -eq 2").c_str()), 0);
}

TEST_F(RsetFile, KeyFile) {
  std::string p = Path("k.zck");
  WriteAll(p, "old contents");
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(CCryptKeyMnpl::SaveKeyToFile(p.c_str(), kKey));
  // The key file is the 8 raw key bytes, with no header or checksum, so its length is all there is
  // to check on loading.
  EXPECT_EQ(ReadAll(p), Bytes(reinterpret_cast<const char*>(kKey), 8));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  unsigned char key[8] = {};
  ASSERT_TRUE(CCryptKeyMnpl::LoadKeyFromFile(p.c_str(), key));
  EXPECT_EQ(std::memcmp(key, kKey, 8), 0);

  // One byte short, one byte long and empty: a longer file is refused, not cut to its first 8
  // bytes.
  for (const Bytes& wrong : {Bytes("1234567"), Bytes("123456789"), Bytes()}) {
    WriteAll(p, wrong);
    EXPECT_FALSE(CCryptKeyMnpl::LoadKeyFromFile(p.c_str(), key)) << wrong.size();
  }
  EXPECT_FALSE(CCryptKeyMnpl::LoadKeyFromFile(Path("missing").c_str(), key));
  EXPECT_FALSE(CCryptKeyMnpl::LoadKeyFromFile(dir_.c_str(), key));  // a directory
  EXPECT_FALSE(CCryptKeyMnpl::SaveKeyToFile(Path("no/dir").c_str(), kKey));
}

TEST(RsetFileDefaults, DefaultPathsUnderLibraryPreferences) {
  // The calls without a path work on the default files under zlv::paths, so the body runs inside
  // the namespace helper. A failing ASSERT leaves the lambda.
  ZLV_IN_NAMESPACE(::zlvtest::NsOptions(), [] {
    std::string err;
    // No file yet: an empty rule set, not an error.
    std::unique_ptr<CRset> empty(CRsetMnpl::LoadRuleset(true, nullptr, err, nullptr));
    ASSERT_TRUE(empty) << err;
    EXPECT_TRUE(empty->proxies.empty() && empty->rules.empty() && empty->chains.empty());
    EXPECT_EQ(empty->dns_mode, 0u);

    unsigned char key[8];
    EXPECT_FALSE(CCryptKeyMnpl::LoadKey(key));
    // create_directories() returns true only when it creates something, so this also checks that
    // the state folder did not exist before.
    ASSERT_TRUE(std::filesystem::create_directories(zlv::paths::kStateDir));
    ASSERT_TRUE(CCryptKeyMnpl::SaveKey(kKey));
    ASSERT_TRUE(CCryptKeyMnpl::LoadKey(key));
    EXPECT_EQ(std::memcmp(key, kKey, 8), 0);
    struct stat st;
    ASSERT_EQ(::stat(zlv::paths::kKeyFile, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto rs = Everything();
    ASSERT_TRUE(CRsetMnpl::SaveRuleset(rs.get(), key, err)) << err;
    ASSERT_EQ(::access(zlv::paths::kRulesetFile, R_OK), 0);
    int keyState = 0;
    std::unique_ptr<CRset> back(CRsetMnpl::LoadRuleset(true, key, err, &keyState));
    ASSERT_TRUE(back) << err;
    EXPECT_EQ(back->proxies.size(), 6u);
    EXPECT_EQ(back->proxies[0]->password, "pw1");

    // A status failure other than "no such file" is an error.
    ASSERT_EQ(::unlink(zlv::paths::kRulesetFile), 0);
    ASSERT_EQ(::symlink(zlv::paths::kRulesetFile, zlv::paths::kRulesetFile), 0);
    EXPECT_FALSE(CRsetMnpl::LoadRuleset(true, key, err, nullptr));
    EXPECT_EQ(err, "Too many levels of symbolic links.");
  });
}

TEST(RsetAppPaths, FirstViolationIsReported) {
  using P = RULE_PROGRAM;
  // Each inner list holds the programs of one rule. Checking follows rule and program order: in
  // the last case 'curl' is reported and the relative folder "x" behind it is not. Names with an
  // embedded NUL are invalid, and the message shows them only up to the NUL, so "ss\0h" prints as
  // 'ss'.
  struct Case {
    std::vector<std::vector<RULE_PROGRAM>> rules;
    const char* text;  // null: conforms
  } cases[] = {
      {{{{P::kFilePath, "/usr/bin/curl", ""}, {P::kFolderPath, "/opt/", ""}, {P::kFileName, "ssh", ""}}}, nullptr},
      {{}, nullptr},
      {{{{P::kFileName, "bin/ssh", ""}}}, "Program's executable file is invalid: 'bin/ssh'."},
      {{{{P::kFileName, Bytes("ss\0h", 4), ""}}}, "Program's executable file is invalid: 'ss'."},
      {{{{P::kFolderPath, Bytes("/op\0t", 5), ""}}}, "Program's folder path is invalid: '/op'."},
      {{{{P::kFolderPath, "opt/app", ""}, {P::kFilePath, "rel", ""}}},
       "Program's folder path must be an absolute path (must start with '/'): 'opt/app'."},
      {{{{P::kFilePath, Bytes("/bin\0", 5), ""}}}, "Program path is invalid: '/bin'."},
      {{{{P::kFilePath, "/ok", ""}}, {{P::kFilePath, "curl", ""}, {P::kFolderPath, "x", ""}}},
       "Program path must be an absolute file path (must start with '/'): 'curl'."},
  };
  for (const Case& c : cases) {
    CRset rs;
    // Adds one rule per inner list; a case without lists leaves the rule set empty, which
    // conforms.
    for (const auto& programs : c.rules) rs.rules.emplace_back().programs = programs;
    std::string err;
    bool ok = CRsetMnpl::AppPathsConformToOs(&rs, err);
    EXPECT_EQ(ok, c.text == nullptr) << err;
    if (c.text) EXPECT_EQ(err, c.text);
  }
}

}  // namespace

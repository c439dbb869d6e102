// Round trips: a rule set written as a settings document and imported again
// is the same rule set, in clear and under a passphrase; an imported rule set
// saved as a rule set file and loaded again is the same as the import.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "admin/zpsx_export.h"
#include "admin/zpsx_import.h"
#include "foundation/bsd_sockets.h"
#include "ruleset/rset_file.h"
#include "tests/admin/rset_equal.h"
#include "tests/support/rset_builders.h"

namespace {

using zlvtest::Ip;
using zlvtest::Name;
using zlvtest::Range;
using zlvtest::Subnet;
using zlvtest::SetBytes;

// A rule set that uses every field the settings format carries.
std::unique_ptr<CRset> FullRuleset() {
  auto rs = std::make_unique<CRset>();
  // The list owns its proxies through pointers, so those returned by AddNew stay valid as it
  // grows; the default proxy, the chains and the rules below rely on that.
  PROXY_SERVER* http = rs->proxies.AddNew();
  http->name = "Web filter";
  // Quotes, an ampersand, angle brackets and letters outside ASCII would break or change the
  // attribute if they were not escaped and encoded properly.
  http->comment = "Äußerer Filter <HQ> & \"friends\"";
  http->type = PROXY_SERVER::kHttp;
  http->host = "filter.example.net";
  http->port = 8080;
  http->auth_methods = {PROXY_SERVER::kAuthPassword};
  http->username = "svc-web";
  // XML turns a literal tab or line break in an attribute into a space, so the exporter must write
  // them as character references. The spaces at both ends have to survive as well.
  http->password = "  tab\tand\nnewline & <angle> \"quote\" ";

  PROXY_SERVER* https = rs->proxies.AddNew();
  https->name = "Gateway";
  https->type = PROXY_SERVER::kHttps;
  // An IPv6 host is stored without brackets.
  https->host = "2001:db8::10";
  https->port = 443;

  PROXY_SERVER* socks4 = rs->proxies.AddNew();
  socks4->name = "Legacy";
  socks4->type = PROXY_SERVER::kSocks4;
  socks4->host = "10.0.0.4";
  socks4->port = 1080;
  socks4->username = "ident";
  // SOCKS4 has no authentication method to imply a user name, so this flag has to accompany it.
  socks4->socks4_user_set = true;

  PROXY_SERVER* socks5 = rs->proxies.AddNew();
  socks5->name = "Socks";
  socks5->type = PROXY_SERVER::kSocks5;
  socks5->host = "socks.example.net";
  socks5->port = 1081;
  socks5->auth_methods = {PROXY_SERVER::kAuthPassword};
  socks5->username = "alice";
  socks5->password = "wonder";

  PROXY_SERVER* ssh1 = rs->proxies.AddNew();
  ssh1->name = "Old tunnel";
  ssh1->type = PROXY_SERVER::kSsh1;
  ssh1->host = "old.example.net";
  ssh1->port = 22;
  ssh1->auth_methods = {PROXY_SERVER::kAuthKey};
  ssh1->username = "root";
  ssh1->key.type = SSH_KEY_BLOB::kSsh1Rsa;
  // The size is passed because the bytes begin with zeros, which would make a plain literal look
  // empty.
  SetBytes(ssh1->key.public_blob, std::string("\0\0\4\0\1\0\1", 7));
  // A length of 300 does not fit in one byte, so this exercises more than the lowest byte of the
  // stored length.
  SetBytes(ssh1->key.private_blob, std::string(300, '\x5a'));
  ssh1->host_key.type = SSH_KEY_BLOB::kSsh1Rsa;
  SetBytes(ssh1->host_key.public_blob, "ssh1-host");

  PROXY_SERVER* ssh2 = rs->proxies.AddNew();
  ssh2->name = "Tunnel";
  ssh2->comment = "jump host";
  ssh2->type = PROXY_SERVER::kSsh2;
  ssh2->host = "ssh.example.net";
  ssh2->port = 2222;
  ssh2->auth_methods = {PROXY_SERVER::kAuthKey, PROXY_SERVER::kAuthPassword};
  ssh2->username = "deploy";
  ssh2->password = "hunter2";
  ssh2->key.type = SSH_KEY_BLOB::kSsh2Ecdsa;
  // The name is 19 bytes long, hence the prefix ending in 0x13 and a total of 23. The literal is
  // split because the letters after \x13 are hex digits and would be read as part of the escape.
  SetBytes(ssh2->key.public_blob, std::string("\0\0\0\x13"
                                              "ecdsa-sha2-nistp256",
                                              23));
  SetBytes(ssh2->key.private_blob, std::string("\0\x01\x02\xff", 4));
  SetBytes(ssh2->key.aux_blob, "aux data");
  ssh2->host_key.type = SSH_KEY_BLOB::kSsh2Rsa;
  SetBytes(ssh2->host_key.public_blob, std::string("\0\0\0\7ssh-rsa", 11));
  SetBytes(ssh2->host_key.aux_blob, "fingerprint note");
  ssh2->preferred_cipher = "aes128-gcm@openssh.com";
  ssh2->enable_compression = true;

  // The default is deliberately the second proxy here, so taking the first one on import would be
  // noticed.
  rs->default_proxy = https;

  PROXY_CHAIN* chain = rs->chains.AddNew();
  chain->name = "Out via tunnel";
  chain->comment = "ends at the filter";
  // The null hop in the middle stands for the default proxy and must come back as null, not as a
  // pointer to Gateway.
  chain->proxies = {ssh2, nullptr, http};
  PROXY_CHAIN* chain2 = rs->chains.AddNew();
  chain2->name = "Socks pair";
  // The hops run against the order of the proxy list, so a chain rebuilt in list order would not
  // match.
  chain2->proxies = {socks5, socks4};

  ROUTING_RULE r;
  r.name = "Browsers";
  r.comment = "through the chain";
  r.action = ROUTING_RULE::kTunnel;
  r.via.type = VIA::kChain;
  r.via.chain = chain;
  r.programs = {{RULE_PROGRAM::kFilePath, "/usr/bin/firefox", "Firefox"},
                {RULE_PROGRAM::kFolderPath, "/opt/browsers/", ""},
                {RULE_PROGRAM::kFileName, "chromium", "any chromium"}};
  // A single port fills the second field and leaves both range ends at zero; a range does the
  // reverse, here 8000 to 8999.
  r.ports = {{false, 443, 0, 0, "tls"}, {true, 0, 8000, 8999, ""}};
  r.targets.push_back(Subnet("192.168.10.0", 24, "lab"));
  // Networks, a single address, ranges and a name pattern are mixed, in both address families,
  // with and without comments. Their order is part of what must survive.
  r.targets.push_back(Subnet("10.1.2.3", 32));
  r.targets.push_back(Subnet("2001:db8:1::", 48, "v6 lab"));
  r.targets.push_back(Range("172.16.0.1", "172.16.0.200"));
  r.targets.push_back(Range("fd00::1", "fd00::ff", "ula"));
  r.targets.push_back(Name("*.example.org", "web"));
  // The rule is copied into the list, but its route still points at the chain owned by rs.
  rs->rules.push_back(r);

  ROUTING_RULE d;
  d.name = "Default route";
  d.action = ROUTING_RULE::kTunnel;
  d.via.type = VIA::kProxy;
  // Written out to show the intent: a proxy route with null goes through the default proxy.
  d.via.proxy = nullptr;
  d.disabled = true;
  rs->rules.push_back(d);

  ROUTING_RULE s;
  s.name = "Single";
  s.action = ROUTING_RULE::kTunnel;
  s.via.type = VIA::kProxy;
  s.via.proxy = socks5;
  rs->rules.push_back(s);

  // These actions take no route, so via is left as constructed. The action number in the name
  // keeps the three rules apart.
  const uint32_t others[] = {ROUTING_RULE::kDirect, ROUTING_RULE::kBlock, ROUTING_RULE::kBlockUdp};
  for (uint32_t action : others) {
    ROUTING_RULE o;
    o.name = "Action " + std::to_string(action);
    o.action = action;
    o.ports = {{false, 53, 0, 0, ""}};
    rs->rules.push_back(o);
  }

  // Both name lists are filled, along with addresses to spoof, which needs the 1.1 form of the DNS
  // element; version 1.0 would drop the remote names and the addresses.
  rs->dns_mode = CRset::kDnsLocalThenRemote;
  rs->dns_local_names.push_back(Name("printer.local"));
  rs->dns_local_names.push_back(Name("*.lan"));
  rs->dns_remote_names.push_back(Name("*.onion"));
  rs->spoofed_ips.push_back(Subnet("198.18.0.0", 15));
  rs->spoofed_ips.push_back(Subnet("203.0.113.7", 32));
  rs->spoofed_ips.push_back(Range("100.64.0.1", "100.64.0.9"));
  rs->spoofed_ips.push_back(Subnet("fd00::", 8));
  return rs;
}

// No prompt is passed, so a missing passphrase shows up as an error in err.
std::unique_ptr<CRset> ImportText(const std::string& xml, const char* passphrase, std::string& err) {
  return std::unique_ptr<CRset>(ImportZpsx(xml.data(), static_cast<int>(xml.size()), passphrase, nullptr, &err));
}

TEST(ZpsxRoundTrip, ExportThenImportGivesTheSameRuleset) {
  auto original = FullRuleset();
  // Null means a document in clear, while an empty passphrase still encrypts. The cast gives the
  // list one element type, as a bare nullptr would not match the literals.
  for (const char* passphrase : {static_cast<const char*>(nullptr), "correct horse", ""}) {
    SCOPED_TRACE(passphrase ? std::string("passphrase '") + passphrase + "'" : "in clear");
    std::string xml, err;
    ASSERT_TRUE(ExportZpsx(original.get(), passphrase, xml, err)) << err;
    EXPECT_NE(xml.find("<ZPSX version=\"1.1\""), std::string::npos);
    // One known password serves as the probe: it must be readable in the clear document and absent
    // from both encrypted ones.
    EXPECT_EQ(xml.find("hunter2") == std::string::npos, passphrase != nullptr);
    auto back = ImportText(xml, passphrase, err);
    ASSERT_TRUE(back) << err << "\n" << xml;
    zlvtest::ExpectRsetEq(*original, *back);
  }
}

// The encrypted form is byte-exact: the same password under the same
// passphrase as a document written by another implementation.
TEST(ZpsxRoundTrip, EncryptedPasswordMatchesTheFormat) {
  CRset rs;
  PROXY_SERVER* p = rs.proxies.AddNew();
  p->name = "P";
  p->type = PROXY_SERVER::kHttp;
  p->host = "web.example.net";
  p->port = 8080;
  p->auth_methods = {PROXY_SERVER::kAuthPassword};
  p->username = "u";
  p->password = "secret";
  rs.default_proxy = p;
  std::string xml, err;
  ASSERT_TRUE(ExportZpsx(&rs, "correct horse", xml, err)) << err;
  // Comparing fixed text works because the encryption adds nothing random: the same password and
  // passphrase give the same attribute on each export.
  EXPECT_NE(xml.find("password=\"7pVYrPWcEQco5ug3MKfkLH==\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("passwordsEncrypted=\"true\""), std::string::npos);
}

TEST(ZpsxRoundTrip, SecretsStillUnderTheInstallationKeyAreNotExported) {
  auto rs = FullRuleset();
  // The flag alone makes the exporter refuse, whatever the password field holds. The error counts
  // proxies from one, so index 0 is reported as proxy 1.
  rs->proxies[0]->password_encrypted = true;
  std::string xml, err;
  EXPECT_FALSE(ExportZpsx(rs.get(), nullptr, xml, err));
  EXPECT_EQ(err, "proxy 1: 'password' is encrypted.");
  // A refused export leaves no partial document behind.
  EXPECT_TRUE(xml.empty());
}

// Gives each test a fresh directory and removes it with its contents afterwards, so saved files
// cannot carry over from one test to another.
class ZpsxToRulesetFile : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zpsx_rset_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ZpsxToRulesetFile, SavedImportLoadsAsTheImport) {
  std::string xml, err;
  // The temporary rule set lives until the export has returned; from then on the test needs only
  // the text.
  ASSERT_TRUE(ExportZpsx(FullRuleset().get(), "pass", xml, err)) << err;
  auto imported = ImportText(xml, "pass", err);
  ASSERT_TRUE(imported) << err;

  // Elements not listed are set to zero, so the key is fully defined and the same for saving and
  // loading.
  const unsigned char key[kCryptKeyLen] = {1, 2, 3, 4, 5, 6, 7, 8};
  // A null key saves in clear; the second case must use the same key on both sides.
  struct Case {
    const char* file;
    const unsigned char* key;
  } cases[] = {{"/clear.zmps", nullptr}, {"/keyed.zmps", key}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir_ + c.file;
    ASSERT_TRUE(CRsetMnpl::SaveRuleset(imported.get(), path.c_str(), c.key, err, true)) << err;
    int keyState = 0;
    std::unique_ptr<CRset> loaded(CRsetMnpl::LoadRuleset(path.c_str(), true, c.key, err, &keyState));
    ASSERT_TRUE(loaded) << err;
    EXPECT_EQ(keyState, 0);
    // The comparison is with the import and not with FullRuleset, so a difference here points to
    // saving or loading, not to the settings format.
    zlvtest::ExpectRsetEq(*imported, *loaded);
  }
}

}  // namespace

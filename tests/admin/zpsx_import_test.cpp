// What accepted settings documents turn into, the passphrase prompt, and the
// documents that must never make the parser reach outside.
#include "admin/zpsx_import.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "admin/zpsx_export.h"
#include "foundation/bsd_sockets.h"
#include "foundation/codecs.h"
#include "foundation/crypto.h"
#include "ruleset/rset_file.h"
#include "ruleset/ssh_key_file.h"
#include "tests/support/key_dir.h"

namespace {

// Owns the result at once, so a test that leaves early through ASSERT leaks nothing. With both
// defaults left null, a document holding an encrypted value is refused instead of prompting.
std::unique_ptr<CRset> Import(const std::string& xml, std::string* err, const char* passphrase = nullptr,
                              void (*ask)(std::string&) = nullptr) {
  return std::unique_ptr<CRset>(ImportZpsx(xml.data(), static_cast<int>(xml.size()), passphrase, ask, err));
}

// Builds a document with the DNS element after the body. The pieces are pasted in unescaped, so
// callers must pass well-formed XML; root is the raw attribute text, which lets a test pick
// version 1.0 or add attributes.
std::string Doc(const std::string& body, const std::string& dns = R"(<DNS value="resolveNamesLocally"/>)",
                const std::string& root = R"(version="1.1")") {
  return "<?xml version=\"1.0\"?>\n<ZPSX " + root + ">\n" + body + "\n" + dns + "\n</ZPSX>\n";
}

// Placed first in a proxy list, this becomes proxies[0] and the default proxy, so the next proxy
// in the same list is proxies[1].
const char kOffice[] = R"(<proxy name="Office" type="HTTPS" host="proxy.example.net" port="3128" isDefault="true"/>)";

// Addresses are compared as text, which treats IPv4 and IPv6 alike and makes a failure readable.
std::string Ip(const IP_ADDR& ip) {
  std::string s;
  CBsdSockets::InetNtoa(&ip, &s);
  return s;
}

TEST(ZpsxImport, TargetsPortsAndRoutes) {
  std::string err;
  // The raw string needs the doc delimiter: the text contains "(default)" in quotes, and its
  // closing parenthesis followed by a quote would end a plain raw string.
  auto rs = Import(Doc(std::string("<proxies>") + kOffice +
                       R"doc(<proxy name="Exit" type="SOCKS5" host="exit.example.net" port="1080"/></proxies>
      <chains><chain name="Out" comment="two hops"><proxy name="(default)"/><proxy name="Exit"/></chain></chains>
      <rules>
        <rule name="Via default" action="tunnelThroughProxy"><proxyOrChain name=" (default) "/>
          <targetHosts>
            <addressRange type="IPAddressRange" value=" 10.0.0.200 - 10.0.0.10 " comment="swapped"/>
            <addressRange type="IPAddressRange" value="fd00::9-fd00::1"/>
            <addressRange type="IPAddressOrSubnet" value="192.168.0.0 / 16"/>
            <addressRange type="IPAddressOrSubnet" value="2001:db8::1"/>
            <addressRange type="hostname" value="*.corp"/>
          </targetHosts>
        </rule>
        <rule name="Via chain" action="tunnelThroughProxy" isDisabled="true"><proxyOrChain name="Out"/>
          <targetPorts><portOrRange isRange="true" value="80-8080"/><portOrRange isRange="false" value="443" comment="tls"/></targetPorts>
          <programs><program type="folderPath" value="/opt/tools"/><program type="fileName" value="curl"/></programs>
        </rule>
        <rule name="Dropped route" action="block"><proxyOrChain name="Exit"/></rule>
      </rules>)doc"),
                   &err);
  ASSERT_TRUE(rs) << err;
  EXPECT_EQ(err, "");
  ASSERT_EQ(rs->chains.size(), 1u);
  // The "(default)" hop stays null and is not resolved to Office, although Office is the default
  // proxy. Code that walks a chain must therefore supply default_proxy itself.
  EXPECT_EQ(rs->chains[0]->proxies[0], nullptr);
  EXPECT_EQ(rs->chains[0]->proxies[1], rs->proxies[1].get());

  const ROUTING_RULE& r1 = rs->rules[0];
  EXPECT_EQ(r1.via.type, VIA::kProxy);
  // The name was written as " (default) " in the rule, so this also shows that surrounding spaces
  // are dropped before the name is matched.
  EXPECT_EQ(r1.via.proxy, nullptr);
  ASSERT_EQ(r1.targets.size(), 5u);
  EXPECT_EQ(r1.targets[0].type, ADDR_RANGE::kRange);
  EXPECT_EQ(Ip(r1.targets[0].from), "10.0.0.10");
  EXPECT_EQ(Ip(r1.targets[0].to), "10.0.0.200");
  EXPECT_EQ(r1.targets[0].comment, "swapped");
  // IPv6 ends are put in order the same way: fd00::9-fd00::1 becomes fd00::1 to fd00::9.
  EXPECT_EQ(Ip(r1.targets[1].from), "fd00::1");
  EXPECT_EQ(Ip(r1.targets[1].to), "fd00::9");
  EXPECT_EQ(Ip(r1.targets[2].ip), "192.168.0.0");
  EXPECT_EQ(r1.targets[2].prefix_len, 16u);
  // An address without a slash is stored as a subnet of full length, 128 bits for this IPv6
  // address.
  EXPECT_EQ(r1.targets[3].prefix_len, 128u);
  EXPECT_EQ(r1.targets[4].hostname, "*.corp");

  const ROUTING_RULE& r2 = rs->rules[1];
  // A disabled rule is still imported whole, with its route, ports and programs, and merely
  // carries the flag.
  EXPECT_TRUE(r2.disabled);
  EXPECT_EQ(r2.via.type, VIA::kChain);
  EXPECT_EQ(r2.via.chain, rs->chains[0].get());
  ASSERT_EQ(r2.ports.size(), 2u);
  EXPECT_TRUE(r2.ports[0].is_range);
  // A range fills from and to, so "80-8080" gives 80 and 8080, while a single port such as 443
  // goes into the separate port field.
  EXPECT_EQ(r2.ports[0].from, 80u);
  EXPECT_EQ(r2.ports[0].to, 8080u);
  EXPECT_EQ(r2.ports[1].port, 443u);
  EXPECT_EQ(r2.programs[0].type, RULE_PROGRAM::kFolderPath);
  EXPECT_EQ(r2.programs[1].value, "curl");

  EXPECT_EQ(rs->rules[2].action, ROUTING_RULE::kBlock);
  // The document names the proxy Exit for this rule, but a blocking rule has no use for a route,
  // so the name is accepted and the route stays kNone.
  EXPECT_EQ(rs->rules[2].via.type, VIA::kNone);
}

// Each version reads its own DNS attributes and ignores the other's.
TEST(ZpsxImport, DnsAttributesOfEachVersion) {
  // One set of attributes serves both versions below. Each list has different contents, so reading
  // the wrong attribute shows up in the comparison.
  const std::string attrs =
      R"(value="attemptLocalThenRemote" exceptions="printer.local, *.lan" namesToResolveLocally="intranet"
         namesToResolveRemotely="*.onion, hidden.example" spoofedIPAddresses="198.18.0.0/15, 10.9.9.9 - 10.9.9.1, fd00::1")";
  std::string err;
  auto v10 = Import(Doc("", "<DNS " + attrs + "/>", R"(version="1.0")"), &err);
  ASSERT_TRUE(v10) << err;
  EXPECT_EQ(v10->dns_mode, CRset::kDnsLocalThenRemote);
  std::string names;
  v10->dns_local_names.NamesToString(names);
  // In version 1.0 the exceptions attribute supplies the names resolved locally;
  // namesToResolveLocally, with "intranet", is passed over.
  EXPECT_EQ(names, "printer.local, *.lan");
  EXPECT_TRUE(v10->dns_remote_names.empty());
  EXPECT_TRUE(v10->spoofed_ips.empty());

  // Doc's default root says version 1.1, which is the sole difference from the import above.
  auto v11 = Import(Doc("", "<DNS " + attrs + "/>"), &err);
  ASSERT_TRUE(v11) << err;
  v11->dns_local_names.NamesToString(names);
  EXPECT_EQ(names, "intranet");
  v11->dns_remote_names.NamesToString(names);
  EXPECT_EQ(names, "*.onion, hidden.example");
  std::string ips;
  v11->spoofed_ips.IpsToString(ips);
  EXPECT_EQ(ips, "198.18.0.0/15, 10.9.9.1-10.9.9.9, fd00::1");
}

TEST(ZpsxImport, ProxyFieldsPerType) {
  // Builds a key container by hand: the four marker bytes, the type 2, then three blocks, each led
  // by a four-byte length with the high byte first: 3 for "pub", 4 for "priv" and 0 for the aux
  // block. The explicit sizes are needed because the literals contain zero bytes. The tail after
  // the last block must be tolerated.
  std::string key = std::string(kKeyCheckMarker, 4) + std::string("\0\0\0\2", 4) + std::string("\0\0\0\3pub", 7) +
                    std::string("\0\0\0\4priv", 8) + std::string("\0\0\0\0", 4) + "ignored tail";
  // Encode returns an array that the caller must release with delete[]. That happens further down,
  // after the text has been copied into body.
  char* keyText = CBase64::Encode(reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
  std::string body = std::string("<proxies>") +
                     R"(<proxy name="Tunnel" type="SSH2" host="ssh.example.net" port="22" isDefault="true"
                               authentication="key, password" username=" admin " password=" p&amp;w&lt;d "
                               preferredCipher="aes256-gcm@openssh.com" enableCompression="true" key=")" +
                     keyText +
                     R"("/>
      <proxy name="Socks" type="SOCKS4" host="10.1.1.1" port="1080" username="ident" authentication="bogus"/>
      <proxy name="Plain" type="HTTP" host="web" port="8080" username="ignored"/></proxies>)";
  delete[] keyText;
  std::string err;
  auto rs = Import(Doc(body), &err);
  ASSERT_TRUE(rs) << err;
  const PROXY_SERVER& ssh = *rs->proxies[0];
  EXPECT_EQ(rs->default_proxy, &ssh);
  // The methods keep the order in which the document lists them, so key comes before password
  // here.
  EXPECT_EQ(ssh.auth_methods, (std::vector<uint32_t>{PROXY_SERVER::kAuthKey, PROXY_SERVER::kAuthPassword}));
  // Unlike the password below, the user name loses its surrounding spaces.
  EXPECT_EQ(ssh.username, "admin");
  EXPECT_EQ(ssh.password, " p&w<d ");  // a clear password keeps its spaces
  // The number 2 in the container maps to this type.
  EXPECT_EQ(ssh.key.type, SSH_KEY_BLOB::kSsh2Rsa);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ssh.key.private_blob.data), 4), "priv");
  EXPECT_EQ(ssh.key.aux_blob.len, 0);
  EXPECT_EQ(ssh.preferred_cipher, "aes256-gcm@openssh.com");
  EXPECT_TRUE(ssh.enable_compression);
  EXPECT_FALSE(ssh.password_encrypted);

  const PROXY_SERVER& socks = *rs->proxies[1];  // SOCKS4 never reads authentication
  // A SOCKS4 user name needs no authentication method; its presence sets this flag as well as the
  // name.
  EXPECT_TRUE(socks.socks4_user_set);
  EXPECT_EQ(socks.username, "ident");
  EXPECT_TRUE(socks.auth_methods.empty());
  EXPECT_EQ(rs->proxies[2]->username, "");  // not needed without authentication
}

// Exports two SSH proxies that differ in name and password, so the document holds several
// encrypted values under one passphrase. The list holds its proxies by pointer, so p is still
// valid after the second one is added. The export is checked with EXPECT because ASSERT cannot be
// used in a function that returns a value.
std::string EncryptedDoc(const char* passphrase) {
  CRset rs;
  PROXY_SERVER* p = rs.proxies.AddNew();
  p->name = "Tunnel";
  p->type = PROXY_SERVER::kSsh2;
  p->host = "ssh.example.net";
  p->port = 22;
  p->username = "admin";
  p->auth_methods = {PROXY_SERVER::kAuthPassword, PROXY_SERVER::kAuthKey};
  p->password = "s3cret";
  p->key.type = SSH_KEY_BLOB::kSsh2Ecdsa;
  std::memcpy(p->key.public_blob.GetBuffer(3), "pub", 3);
  std::memcpy(p->key.private_blob.GetBuffer(4), "priv", 4);
  // Add copies the first proxy, so the second has the same key and changes below leave the first
  // untouched.
  PROXY_SERVER* q = rs.proxies.Add(*p);
  q->name = "Second";
  q->password = "other";
  rs.default_proxy = p;
  std::string xml, err;
  EXPECT_TRUE(ExportZpsx(&rs, passphrase, xml, err)) << err;
  return xml;
}

// The prompt is a plain function pointer and cannot carry state, so calls are counted in a global
// that each test must reset first.
int gAsked = 0;
void AskRight(std::string& out) {
  ++gAsked;
  out = "right one";
}
// Used both to check that a wrong answer fails without a second prompt and to prove that a given
// passphrase keeps the prompt from being called.
void AskWrong(std::string& out) {
  ++gAsked;
  out = "wrong one";
}

TEST(ZpsxImport, PassphraseIsAskedOnceAtTheFirstEncryptedValue) {
  const std::string xml = EncryptedDoc("right one");
  // The first case supplies a wrong prompt beside the right passphrase: had the prompt been used,
  // the import would fail. A wrong passphrase and a wrong answer give the same error, while having
  // neither is reported as an encrypted value. Errors number proxies from one.
  struct Case {
    const char* passphrase;
    void (*ask)(std::string&);
    int asked;
    const char* err;
  } cases[] = {
      {"right one", AskWrong, 0, ""},
      {nullptr, AskRight, 1, ""},
      {nullptr, AskWrong, 1, "proxy 1: 'password' decryption error."},
      {"wrong one", nullptr, 0, "proxy 1: 'password' decryption error."},
      {nullptr, nullptr, 0, "proxy 1: 'password' is encrypted."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    gAsked = 0;
    std::string err;
    auto rs = Import(xml, &err, c.passphrase, c.ask);
    EXPECT_EQ(gAsked, c.asked);
    EXPECT_EQ(err, c.err);
    // The result is null in the failing cases, where the error text has already been compared. In
    // the others, the second proxy's password and key show that a single answer served the whole
    // document.
    if (rs) {
      EXPECT_EQ(rs->proxies[0]->password, "s3cret");
      EXPECT_EQ(rs->proxies[1]->password, "other");
      EXPECT_EQ(std::string(reinterpret_cast<char*>(rs->proxies[1]->key.private_blob.data), 4), "priv");
    }
  }
  // A document without encrypted values never prompts.
  gAsked = 0;
  std::string err;
  // The root claims encrypted passwords but no proxy carries one; the attribute alone must not
  // trigger the prompt.
  EXPECT_TRUE(Import(Doc("", R"(<DNS value="resolveNamesLocally"/>)", R"(version="1.1" passwordsEncrypted="true")"),
                     &err, nullptr, AskRight));
  EXPECT_EQ(gAsked, 0);
}

// Where MD5 is not offered (a restricted crypto configuration), the key
// cannot be prepared and the import says so.
TEST(ZpsxImport, KeyPreparationFailsWithoutMd5) {
  // The document is made before the library context is switched, since the export prepares the
  // same kind of key and would fail too.
  const std::string xml = EncryptedDoc("right one");
  OSSL_LIB_CTX* restricted = OSSL_LIB_CTX_new();
  ASSERT_NE(restricted, nullptr);
  // Loading a provider explicitly keeps OpenSSL from falling back to its default provider, which
  // does offer MD5. The base provider has no digests.
  OSSL_PROVIDER* base = OSSL_PROVIDER_load(restricted, "base");
  // This replaces the default context for the current thread and returns the former one, which has
  // to be put back before the restricted context is freed.
  OSSL_LIB_CTX* previous = OSSL_LIB_CTX_set0_default(restricted);
  std::string err;
  auto rs = Import(xml, &err, "right one");
  // The restore comes before the expectations, so the later tests on this thread get their digests
  // back whatever the import returned. The provider is unloaded before its context is freed.
  OSSL_LIB_CTX_set0_default(previous);
  OSSL_PROVIDER_unload(base);
  OSSL_LIB_CTX_free(restricted);
  EXPECT_FALSE(rs);
  EXPECT_EQ(err, "Crypto key preparation error.");
}

TEST(ZpsxImport, ArgumentsOutsideTheFormat) {
  std::string err;
  // A negative length is refused with the general message, although the text itself would be
  // well-formed XML.
  EXPECT_FALSE(ImportZpsx("<ZPSX/>", -1, nullptr, nullptr, &err));
  EXPECT_EQ(err, "Unknown error.");

  // One byte over the limit. The message shows that the size is what gets refused, not the blank
  // content.
  std::string big(static_cast<size_t>(kZpsxMaxDocumentSize) + 1, ' ');
  EXPECT_FALSE(Import(big, &err));
  EXPECT_EQ(err, "ZPSX: document is too large.");

  // Without a text the result is the same.
  const std::string good = Doc("");
  // Cutting 12 bytes removes the closing root tag with the line breaks around it, which is 9, and
  // the last 3 characters of the DNS element, so the text ends inside an attribute. The failure
  // must cope with a null error pointer.
  EXPECT_FALSE(ImportZpsx(good.data(), static_cast<int>(good.size()) - 12, nullptr, nullptr, nullptr));
  std::unique_ptr<CRset> rs(ImportZpsx(good.data(), static_cast<int>(good.size()), nullptr, nullptr, nullptr));
  EXPECT_TRUE(rs);
}

// An external subset or entity pointing at a file is never opened: the FIFO
// below hands its bytes to any reader, and they are still there after. A
// parser that did open it would wait for more bytes; closing the writing end
// then lets it finish so that the test fails instead of hanging.
TEST(ZpsxImport, NeverReadsExternalFiles) {
  // mkdtemp writes the chosen name over the Xs, so this must be a writable array.
  char dir[] = "/tmp/zpsx_fifo_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/dtd";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The order matters. Opening a FIFO for reading with O_NONBLOCK succeeds without a writer, and
  // the blocking open for writing that follows returns at once because a reader exists. O_NONBLOCK
  // also keeps the final read from hanging if the bytes are gone.
  int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  int wr = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(wr, 0);
  const char kBait[] = "<!ENTITY bait \"x\">";
  ASSERT_EQ(write(wr, kBait, sizeof kBait - 1), static_cast<ssize_t>(sizeof kBait - 1));

  // Four ways to name the FIFO: an external subset by path, the same by file URL beside an
  // internal subset, a general entity used in an attribute, and a parameter entity expanded inside
  // the DTD.
  const std::string docs[] = {
      "<?xml version=\"1.0\"?><!DOCTYPE ZPSX SYSTEM \"" + fifo +
          "\"><ZPSX version=\"1.1\"><DNS value=\"resolveNamesLocally\"/></ZPSX>",
      "<?xml version=\"1.0\"?><!DOCTYPE ZPSX SYSTEM \"file://" + fifo +
          "\" [<!ATTLIST DNS value CDATA \"resolveNamesLocally\">]><ZPSX version=\"1.1\"><DNS/></ZPSX>",
      "<?xml version=\"1.0\"?><!DOCTYPE ZPSX [<!ENTITY x SYSTEM \"" + fifo +
          "\">]><ZPSX version=\"1.1\"><rules><rule name=\"&x;\" action=\"block\"/></rules>"
          "<DNS value=\"resolveNamesLocally\"/></ZPSX>",
      "<?xml version=\"1.0\"?><!DOCTYPE ZPSX [<!ENTITY % x SYSTEM \"" + fifo +
          "\"> %x;]><ZPSX version=\"1.1\"><DNS value=\"resolveNamesLocally\"/></ZPSX>",
  };
  // An external subset alone is ignored and the document imports. In the second document the
  // attribute default from the internal subset is not applied either, so value counts as missing.
  // Declaring an entity is refused outright.
  const char* const expected[] = {"", "/ZPSX/DNS: 'value' is missing.", "Line 1: Entity declarations are not allowed.",
                                  "Line 1: Entity declarations are not allowed."};
  // The imports run on their own thread so that a parser stuck on the FIFO can be timed out. The
  // lambda refers to docs, which must outlive it; run.get() below waits for that.
  auto run = std::async(std::launch::async, [&] {
    std::vector<std::string> errs;
    for (const std::string& d : docs) {
      std::string err;
      Import(d, &err);
      errs.push_back(err);
    }
    return errs;
  });
  bool finished = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // This must come before run.get(): while the writing end is open, a reader that has drained the
  // bytes would wait for ever, and closing it gives that reader an end of file.
  close(wr);
  EXPECT_TRUE(finished) << "the parser opened the FIFO";
  std::vector<std::string> errs = run.get();
  for (size_t i = 0; i < std::size(docs); ++i) EXPECT_EQ(errs[i], expected[i]) << docs[i];
  char back[64] = {};
  // The buffer is larger than the bait, so a result equal to the bait's length means that no byte
  // was taken before.
  EXPECT_EQ(read(rd, back, sizeof back), static_cast<ssize_t>(sizeof kBait - 1));
  close(rd);
  // The FIFO has to go first, as rmdir removes only an empty directory.
  unlink(fifo.c_str());
  rmdir(dir);
}

TEST(ZpsxSecrets, ContainersReadWhatTheyWrite) {
  SSH_KEY_BLOB k;
  k.type = SSH_KEY_BLOB::kSsh2Dsa;
  // The zero byte inside the block shows that its length is stored, and that the reader does not
  // stop at a zero.
  std::memcpy(k.public_blob.GetBuffer(5), "pub\0x", 5);
  std::memcpy(k.aux_blob.GetBuffer(3), "aux", 3);
  std::string c;
  CZpsxSecrets::MakeHostKey(k, c);
  SSH_KEY_BLOB back;
  // The container is read into a separate record, so the values compared below can come from
  // nowhere but the text.
  ASSERT_TRUE(CZpsxSecrets::ReadHostKey(c, back));
  EXPECT_EQ(back.type, k.type);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back.public_blob.data), 5), std::string("pub\0x", 5));
  // Host keys end exactly after the aux block; every shorter prefix fails.
  for (size_t n = 0; n < c.size(); ++n) EXPECT_FALSE(CZpsxSecrets::ReadHostKey(c.substr(0, n), back)) << n;
  // Even one byte after the aux block makes a host key invalid, whereas the key container below
  // accepts trailing bytes.
  EXPECT_FALSE(CZpsxSecrets::ReadHostKey(c + "x", back));

  CZpsxSecrets::MakeKey(k, c);
  // Fewer than 4 bytes cannot hold the marker and give kKeyNoMarker. From 4 bytes on the marker is
  // recognised, so a container that breaks off later is kKeyInvalid.
  for (size_t n = 0; n < c.size(); ++n)
    EXPECT_EQ(CZpsxSecrets::ReadKey(c.substr(0, n), back),
              n < 4 ? CZpsxSecrets::kKeyNoMarker : CZpsxSecrets::kKeyInvalid)
        << n;
  // Trailing bytes must be accepted here because a key is filled up to a cipher block before it is
  // encrypted, and the reader sees that fill.
  EXPECT_EQ(CZpsxSecrets::ReadKey(c + "fill", back), CZpsxSecrets::kKeyOk);

  // The fill reaches the next block boundary with the container's own digest.
  std::string pw;
  CZpsxSecrets::MakePassword("0123456789", pw);  // 18 bytes
  // The unpadded container is kept, as the digest below is taken over it and not over the filled
  // copy.
  std::string padded = pw;
  CZpsxSecrets::PadForCipher(padded);
  ASSERT_EQ(padded.size(), 32u);
  EXPECT_EQ(padded.substr(0, 18), pw);
  unsigned char digest[16];
  CMd5::Hash(pw.data(), pw.size(), digest);
  // Filling 18 bytes up to 32 takes 14, so the first 14 of the digest's 16 bytes are used.
  EXPECT_EQ(padded.substr(18), std::string(reinterpret_cast<char*>(digest), 14));
  std::string read;
  // The reader takes the filled container and returns just the ten characters, so the fill never
  // becomes part of the password.
  ASSERT_TRUE(CZpsxSecrets::ReadPassword(padded, read));
  EXPECT_EQ(read, "0123456789");
  // A text that already ends on a block boundary gets nothing added, unlike padding schemes that
  // append a full block.
  std::string whole(32, 'x');
  CZpsxSecrets::PadForCipher(whole);
  EXPECT_EQ(whole.size(), 32u);
}

}  // namespace

namespace {

// The test sets the answer before the imports and clears the log itself; neither is reset by the
// callback.
std::string g_key_passphrase;
std::vector<std::string> g_asked_for;
// Records which file was asked about before answering. An empty answer counts as no passphrase,
// which has its own error message below.
void AnswerKeyPassphrase(const std::string& file, std::string& out) {
  g_asked_for.push_back(file);
  out = g_key_passphrase;
}

}  // namespace

// A proxy names its key file and its host key the way OpenSSH users hold
// them: the key is read (its passphrase asked for with the file's name) into
// the same record a 'key' container gives, the exporter writes containers
// again, and every fault of the file is its own message with nothing imported.
TEST(ZpsxImport, KeyFilesAndOpensshHostKeys) {
  zlvtest::CKeyDir d;
  // The user key is protected and the host key is not. The option -a 2 lowers the key derivation
  // rounds to keep the test quick.
  d.Keygen("-t ed25519 -a 2 -N 'file pass'", "user");
  d.Keygen("-t ecdsa -N ''", "host");
  d.Run("openssl genpkey -algorithm ED448 -out '" + d.Path("ed448") + "'");
  SSH_KEY_BLOB want, wantHost;
  // The same files are read directly first, to give the records that the imported proxies are
  // compared with.
  ASSERT_EQ(CSshKeyFile::ReadPrivate(d.Read("user"), "file pass", want), CSshKeyFile::kOk);
  ASSERT_TRUE(CSshKeyFile::ReadHostKey(d.Read("host.pub"), wantHost));
  auto doc = [&](const std::string& file, const std::string& hostKey) {
    return Doc(R"(<proxies><proxy name="S" type="SSH2" host="ssh.example.net" port="22" username="u" )"
               R"(authentication="key" privateKeyFile=")" + file + R"(" hostKey=")" + hostKey +
               R"(" isDefault="true"/></proxies>)");
  };
  // Calls the form of ImportZpsx that takes a separate callback for key file passphrases. The
  // document's own passphrase and prompt stay null, as nothing in it is encrypted.
  auto import = [&](const std::string& xml, std::string* err) {
    return std::unique_ptr<CRset>(ImportZpsx(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                             AnswerKeyPassphrase, err));
  };
  auto bytes = [](const CReallocBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data), b.len); };

  std::string err;
  g_key_passphrase = "file pass";
  g_asked_for.clear();
  // The host key is given first as the public key line without its line break, then as a
  // fingerprint.
  for (const std::string& hostKey : {d.Read("host.pub").substr(0, d.Read("host.pub").find('\n')), d.Fingerprint(d.Path("host.pub"))}) {
    SCOPED_TRACE(hostKey);
    auto rs = import(doc(d.Path("user"), hostKey), &err);
    ASSERT_TRUE(rs) << err;
    const PROXY_SERVER& p = *rs->proxies.front();
    EXPECT_EQ(p.key.type, SSH_KEY_BLOB::kSsh2Ed25519);
    EXPECT_EQ(bytes(p.key.public_blob), bytes(want.public_blob));
    EXPECT_EQ(bytes(p.key.private_blob), bytes(want.private_blob));
    if (hostKey.rfind("SHA256:", 0) == 0) {
      EXPECT_EQ(p.host_key.type, SSH_KEY_BLOB::kSha256Fingerprint);
      // A fingerprint keeps just the 32 raw bytes of the SHA-256 digest, not a public key.
      EXPECT_EQ(p.host_key.public_blob.len, 32);
    } else {
      EXPECT_EQ(p.host_key.type, SSH_KEY_BLOB::kSsh2Ecdsa);
      EXPECT_EQ(bytes(p.host_key.public_blob), bytes(wantHost.public_blob));
    }
    // The exporter writes the containers, which import to the same records.
    std::string xml, exportErr;
    ASSERT_TRUE(ExportZpsx(rs.get(), nullptr, xml, exportErr)) << exportErr;
    EXPECT_EQ(xml.find("privateKeyFile"), std::string::npos);
    // This import has no key file callback, so it succeeds because the key now travels inside the
    // document.
    auto again = Import(xml, &err);
    ASSERT_TRUE(again) << err;
    EXPECT_EQ(bytes(again->proxies.front()->key.private_blob), bytes(want.private_blob));
    EXPECT_EQ(again->proxies.front()->host_key.type, p.host_key.type);
    EXPECT_EQ(bytes(again->proxies.front()->host_key.public_blob), bytes(p.host_key.public_blob));
  }
  // One entry for each of the two passes: the file is asked about once per import, and reading the
  // exported document again asks nothing.
  EXPECT_EQ(g_asked_for, std::vector<std::string>(2, d.Path("user")));

  struct Fault {
    std::string file;
    std::string passphrase;
    std::string message;
  };
  std::string damaged = d.Read("host");
  // Replaces the middle character with an A, or with a B if it was an A already, so the file is
  // certain to differ while keeping its length.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  {
    // The temporary stream is closed at the end of the statement, so the whole file is on disk
    // before it is imported.
    std::ofstream(d.Path("damaged")) << damaged;
  }
  const Fault faults[] = {
      {d.Path("user"), "not it", "proxy 1: 'privateKeyFile': wrong passphrase."},
      {d.Path("user"), "", "proxy 1: 'privateKeyFile': the key is protected by a passphrase."},
      {d.Path("damaged"), "", "proxy 1: 'privateKeyFile': not a private key file, or a damaged one."},
      {d.Path("host.pub"), "", "proxy 1: 'privateKeyFile': a public key, not a private key."},
      {d.Path("ed448"), "", "proxy 1: 'privateKeyFile': unsupported key type or protection."},
      {d.Path("none"), "", "proxy 1: 'privateKeyFile' cannot be read."},
  };
  for (const Fault& f : faults) {
    g_key_passphrase = f.passphrase;
    // The host key is valid throughout, so the error can come only from the key file.
    EXPECT_FALSE(import(doc(f.file, d.Fingerprint(d.Path("host.pub"))), &err)) << f.file;
    EXPECT_EQ(err, f.message);
  }
}

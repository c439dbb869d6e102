// The settings files shipped in examples/ import into what they describe.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "admin/zpsx_import.h"
#include "ruleset/rset_file.h"

namespace {

// Describes one shipped file: the exact number of proxies, chains and rules it must give, its DNS
// mode, and a check for details that counts cannot show.
struct Example {
  const char* file;
  size_t proxies, chains, rules;
  uint32_t dnsMode;
  std::function<void(const CRset&)> check;
};

TEST(ZpsxExamples, ImportAsDescribed) {
  const Example examples[] = {
      {"socks5-one-program.zpsx", 1, 0, 2, CRset::kDnsLocal,
       [](const CRset& rs) {
         EXPECT_EQ(rs.proxies[0]->type, PROXY_SERVER::kSocks5);
         EXPECT_EQ(rs.proxies[0]->password, "change me");
         // A route points at an object in the rule set's own proxy list, so identity is compared
         // here, not the name.
         EXPECT_EQ(rs.rules[0].via.proxy, rs.proxies[0].get());
         // A failed ASSERT returns from this lambda alone; the loop below still goes on to the
         // next example.
         ASSERT_EQ(rs.rules[0].programs.size(), 1u);
         EXPECT_EQ(rs.rules[0].programs[0].value, "/usr/bin/pidgin");
       }},
      {"office-chain.zpsx", 2, 1, 4, CRset::kDnsLocal,
       [](const CRset& rs) {
         EXPECT_EQ(rs.default_proxy, rs.proxies[0].get());
         EXPECT_EQ(rs.rules[1].action, ROUTING_RULE::kBlockUdp);
         EXPECT_EQ(rs.rules[2].via.chain, rs.chains[0].get());
         // The default proxy is passed beside the route because a route or a hop can hold null in
         // its place.
         EXPECT_TRUE(CVias::IsHttp(rs.rules[2].via, rs.default_proxy));
         // kProxy with a null pointer is a route through the default proxy, which differs from
         // having no route at all.
         EXPECT_EQ(rs.rules[3].via.type, VIA::kProxy);
         EXPECT_EQ(rs.rules[3].via.proxy, nullptr);
       }},
      {"remote-dns.zpsx", 1, 0, 2, CRset::kDnsRemote,
       [](const CRset& rs) {
         std::string s;
         rs.dns_local_names.NamesToString(s);
         EXPECT_EQ(s, "*.local, printer.lan, router.lan");
         // The same string is reused, and the next expectation holds just the addresses, so the
         // call must replace the text and not append to it.
         rs.spoofed_ips.IpsToString(s);
         EXPECT_EQ(s, "198.18.0.0/15, 203.0.113.1-203.0.113.9");
         EXPECT_EQ(rs.proxies[0]->preferred_cipher, "aes256-gcm@openssh.com");
       }},
      {"refuse-quic.zpsx", 0, 0, 2, CRset::kDnsLocal,
       [](const CRset& rs) {
         EXPECT_EQ(rs.rules[0].action, ROUTING_RULE::kBlockUdp);
         EXPECT_EQ(rs.rules[0].ports.size(), 2u);
         EXPECT_EQ(rs.rules[1].action, ROUTING_RULE::kDirect);
       }},
      {"lan-direct.zpsx", 1, 0, 2, CRset::kDnsRemote,
       [](const CRset& rs) {
         EXPECT_EQ(rs.rules[0].action, ROUTING_RULE::kDirect);
         EXPECT_EQ(rs.rules[0].targets.size(), 6u);
         std::string s;
         rs.dns_local_names.NamesToString(s);
         EXPECT_EQ(s, "*.lan, *.local");
         EXPECT_EQ(rs.rules[1].via.proxy, nullptr);  // the default proxy
       }},
      {"lab-one-program.zpsx", 1, 0, 2, CRset::kDnsRemote,
       [](const CRset& rs) {
         EXPECT_EQ(rs.proxies[0]->host, "10.77.0.2");
         EXPECT_TRUE(rs.proxies[0]->auth_methods.empty());
         ASSERT_EQ(rs.rules[0].programs.size(), 1u);
         EXPECT_EQ(rs.rules[0].programs[0].type, RULE_PROGRAM::kFileName);
         EXPECT_EQ(rs.rules[0].programs[0].value, "carried-curl");
       }},
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(e.file);
    // ZLV_EXAMPLES_DIR has to come from the build. Binary mode hands the importer the bytes
    // exactly as shipped.
    std::ifstream in(std::string(ZLV_EXAMPLES_DIR) + "/" + e.file, std::ios::binary);
    ASSERT_TRUE(in) << "missing example";
    std::ostringstream text;
    text << in.rdbuf();
    const std::string xml = text.str();
    std::string err;
    // No passphrase and no prompt are given, so an example holding an encrypted value would fail
    // here. The result is owned by the caller.
    std::unique_ptr<CRset> rs(ImportZpsx(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, &err));
    ASSERT_TRUE(rs) << err;
    EXPECT_EQ(rs->proxies.size(), e.proxies);
    EXPECT_EQ(rs->chains.size(), e.chains);
    EXPECT_EQ(rs->rules.size(), e.rules);
    EXPECT_EQ(rs->dns_mode, e.dnsMode);
    EXPECT_TRUE(CRsetMnpl::AppPathsConformToOs(rs.get(), err)) << err;
    e.check(*rs);
  }
}

}  // namespace

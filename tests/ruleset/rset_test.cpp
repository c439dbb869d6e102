// The rule set model: unique names, lookups, address rendering and routes.
#include "ruleset/rset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/bsd_sockets.h"
#include "tests/support/rset_builders.h"

namespace {

using zlvtest::Ip;

// The list owns the record and the returned pointer is borrowed. Tests keep such pointers while
// they add more proxies, so records must stay where they are as the list grows.
PROXY_SERVER* AddProxy(CRset& rs, const char* name, uint32_t type = PROXY_SERVER::kSocks5) {
  PROXY_SERVER* p = rs.proxies.AddNew();
  p->name = name;
  p->type = type;
  return p;
}

// The hops are borrowed pointers to proxies of the same rule set, in connection order, and a null
// hop stands for the default proxy.
PROXY_CHAIN* AddChain(CRset& rs, const char* name, std::vector<PROXY_SERVER*> hops) {
  PROXY_CHAIN* c = rs.chains.AddNew();
  c->name = name;
  c->proxies = std::move(hops);
  return c;
}

// A name counts as taken if either list has it. In the second row "My proxy" is a chain and "My
// proxy(2)" a proxy, so the first free number is 3. The generated names are not added, so the
// second call sees the same lists as the first.
TEST(RsetNames, UniqueProxyAndChainNamesAvoidBothLists) {
  struct Case {
    std::vector<const char*> proxies, chains;
    const char* proxy_name;
    const char* chain_name;
  } cases[] = {
      {{}, {}, "My proxy", "My chain"},
      {{"My proxy(2)"}, {"My proxy"}, "My proxy(3)", "My chain"},
      {{"My chain", "My chain(2)"}, {"My chain(3)"}, "My proxy", "My chain(4)"},
      {{"my proxy"}, {}, "My proxy", "My chain"},  // names compare exactly
  };
  for (const Case& c : cases) {
    CRset rs;
    for (const char* n : c.proxies) AddProxy(rs, n);
    for (const char* n : c.chains) AddChain(rs, n, {});
    std::string out;
    rs.MakeUniqProxyName(&out);
    EXPECT_EQ(out, c.proxy_name);
    rs.MakeUniqChainName(&out);
    EXPECT_EQ(out, c.chain_name);
  }
}

TEST(RsetNames, UniqueRuleName) {
  CRset rs;
  std::string out;
  rs.MakeUniqRuleName(&out, "Web");
  EXPECT_EQ(out, "Web");
  rs.rules.emplace_back().name = "Web";
  rs.rules.emplace_back().name = "Web(2)";
  rs.MakeUniqRuleName(&out, "Web");
  EXPECT_EQ(out, "Web(3)");
  out = "Web";
  // The base points into the string that receives the result, so it must be read in full before
  // that string is changed.
  rs.MakeUniqRuleName(&out, out.c_str());  // the base may be the output itself
  EXPECT_EQ(out, "Web(3)");
}

// The name "Office" is present at 0 and 2, and the lookup gives the first. Names go by exact text,
// while IndexOf goes by the record's address and gives -1 for null.
TEST(RsetLists, FindIsExactAndCaseSensitive) {
  CRset rs;
  AddProxy(rs, "Office");
  AddProxy(rs, "Home");
  AddProxy(rs, "Office");
  AddChain(rs, "Via office", {});
  rs.rules.emplace_back().name = "Mail";
  EXPECT_EQ(rs.proxies.Find("Office"), 0);
  EXPECT_EQ(rs.proxies.Find("office"), -1);
  EXPECT_EQ(rs.proxies.Find("Home"), 1);
  EXPECT_EQ(rs.proxies.Find("Hom"), -1);
  EXPECT_EQ(rs.chains.Find("Via office"), 0);
  EXPECT_EQ(rs.chains.Find("via office"), -1);
  EXPECT_EQ(rs.rules.Find("Mail"), 0);
  EXPECT_EQ(rs.rules.Find("MAIL"), -1);
  EXPECT_EQ(rs.proxies.IndexOf(rs.proxies[1].get()), 1);
  EXPECT_EQ(rs.proxies.IndexOf(nullptr), -1);
}

// A full-length prefix is left out, and what is full depends on the family: 32 hides the suffix
// for IPv4 but must still be shown for IPv6. The variables a and r are reused because push_back
// stores copies.
TEST(RsetAddresses, Rendering) {
  CAddresses list;
  ADDR_RANGE a;
  a.type = ADDR_RANGE::kSubnet;
  a.ip = Ip("10.1.2.3");
  a.prefix_len = 32;
  list.push_back(a);
  a.ip = Ip("192.168.5.0");
  a.prefix_len = 24;
  list.push_back(a);
  a.ip = Ip("2001:db8::1");
  a.prefix_len = 128;
  list.push_back(a);
  a.ip = Ip("2001:db8::");
  a.prefix_len = 32;
  list.push_back(a);
  ADDR_RANGE r;
  r.type = ADDR_RANGE::kRange;
  r.from = Ip("2001:db8::1");
  r.to = Ip("2001:db8::ff");
  list.push_back(r);
  r.from = Ip("10.0.0.1");
  r.to = Ip("10.0.0.9");
  list.push_back(r);
  std::string out;
  list.IpsToString(out);
  EXPECT_EQ(out, "10.1.2.3, 192.168.5.0/24, 2001:db8::1, 2001:db8::/32, 2001:db8::1-2001:db8::ff, 10.0.0.1-10.0.0.9");

  CAddresses names;
  for (const char* n : {"*.corp", "intranet"}) {
    ADDR_RANGE h;
    h.type = ADDR_RANGE::kHostname;
    h.hostname = n;
    names.push_back(h);
  }
  names.NamesToString(out);
  EXPECT_EQ(out, "*.corp, intranet");
  // The string still holds the previous text, so this shows that rendering replaces it even when
  // the list is empty.
  CAddresses().NamesToString(out);
  EXPECT_EQ(out, "");
}

// The pointers below refer to records owned by rs. The fixture is rebuilt for each test, so a test
// may alter a proxy without affecting the others.
class RsetRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    http = AddProxy(rs, "web", PROXY_SERVER::kHttp);
    https = AddProxy(rs, "tls", PROXY_SERVER::kHttps);
    ssh = AddProxy(rs, "jump", PROXY_SERVER::kSsh2);
    to_http = AddChain(rs, "to web", {ssh, http});
    to_https = AddChain(rs, "to tls", {ssh, https});
    to_default = AddChain(rs, "to default", {ssh, nullptr});
  }
  static VIA Via(uint32_t type, PROXY_SERVER* p = nullptr, PROXY_CHAIN* c = nullptr) {
    VIA v;
    v.type = type;
    v.proxy = p;
    v.chain = c;
    return v;
  }
  CRset rs;
  PROXY_SERVER *http, *https, *ssh;
  PROXY_CHAIN *to_http, *to_https, *to_default;
};

TEST_F(RsetRoutes, NamesEqualityAndOrder) {
  EXPECT_EQ(CVias::GetName(Via(VIA::kProxy)), "(default)");
  EXPECT_EQ(CVias::GetName(Via(VIA::kProxy, ssh)), "jump");
  EXPECT_EQ(CVias::GetName(Via(VIA::kChain, nullptr, to_http)), "to web");
  EXPECT_EQ(CVias::GetName(Via(VIA::kNone)), "");

  EXPECT_TRUE(CVias::Equals(Via(VIA::kProxy, ssh), Via(VIA::kProxy, ssh)));
  EXPECT_FALSE(CVias::Equals(Via(VIA::kProxy, ssh), Via(VIA::kProxy, http)));
  EXPECT_FALSE(CVias::Equals(Via(VIA::kProxy, ssh), Via(VIA::kChain, ssh, to_http)));
  // For a chain route only the chain is compared; the differing proxy pointers are ignored.
  EXPECT_TRUE(CVias::Equals(Via(VIA::kChain, http, to_http), Via(VIA::kChain, ssh, to_http)));

  // The first byte, 0xC3, is negative where char is signed, so a signed comparison would sort this
  // name to the front instead of the end.
  PROXY_SERVER* accented = AddProxy(rs, "\xC3\xA9t\xC3\xA9");
  PROXY_SERVER* zed = AddProxy(rs, "z");
  PROXY_SERVER* jumpx = AddProxy(rs, "jumpx");
  CVias vias;
  for (PROXY_SERVER* p : {accented, zed, jumpx, ssh}) vias.push_back(Via(VIA::kProxy, p));
  vias.push_back(Via(VIA::kProxy));
  vias.push_back(Via(VIA::kChain, nullptr, to_https));
  EXPECT_EQ(vias.Find(Via(VIA::kProxy, zed)), 1);
  EXPECT_EQ(vias.Find(Via(VIA::kProxy, http)), -1);
  vias.Sort();
  std::vector<std::string> names;
  for (const VIA& v : vias) names.push_back(CVias::GetName(v));
  // Unsigned bytes: '(' < 'j' < 't' < 'z' < 0xC3; a proper prefix first.
  EXPECT_EQ(names, (std::vector<std::string>{"(default)", "jump", "jumpx", "to tls", "z", "\xC3\xA9t\xC3\xA9"}));
}

// A null last hop, or a proxy route without a proxy, is judged by the default passed in. An
// explicit last hop ignores it: the chain ending in https stays false even with an http default.
TEST_F(RsetRoutes, IsHttpLooksAtTheLastHop) {
  struct Case {
    VIA via;
    const PROXY_SERVER* dflt;
    bool http;
  } cases[] = {
      {Via(VIA::kChain, nullptr, to_http), nullptr, true},
      {Via(VIA::kChain, nullptr, to_https), http, false},
      {Via(VIA::kChain, nullptr, to_default), http, true},
      {Via(VIA::kChain, nullptr, to_default), https, false},
      {Via(VIA::kProxy, http), https, true},
      {Via(VIA::kProxy, ssh), http, false},
      {Via(VIA::kProxy), http, true},
      {Via(VIA::kProxy), ssh, false},
      {Via(VIA::kNone), http, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CVias::IsHttp(c.via, c.dflt), c.http) << CVias::GetName(c.via) << " dflt " << (c.dflt ? c.dflt->name : "-");
}

TEST_F(RsetRoutes, ProxyChainHandsOutIndependentCopies) {
  ssh->password = "s3cret";
  ssh->key.type = SSH_KEY_BLOB::kSsh2Rsa;
  std::memcpy(ssh->key.private_blob.GetBuffer(3), "abc", 3);
  CProxyServers out;
  std::string name;
  Via(VIA::kChain, nullptr, to_http).ProxyChain(out, name);
  EXPECT_EQ(name, "to web");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->name, "jump");
  EXPECT_EQ(out[1]->name, "web");
  EXPECT_NE(out[0].get(), ssh);
  EXPECT_NE(out[0]->key.private_blob.data, ssh->key.private_blob.data);
  // Changes the originals after the copy was made. Had the copies shared the password or the key
  // buffer, the two checks that follow would see the new values.
  ssh->password = "changed";
  ssh->key.private_blob.data[0] = 'X';
  EXPECT_EQ(out[0]->password, "s3cret");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out[0]->key.private_blob.data), 3), "abc");

  // Adds to the list instead of replacing it, so the two earlier hops stay and the new one lands
  // at index 2. The name is overwritten, whereas a route of type kNone touches neither.
  Via(VIA::kProxy, https).ProxyChain(out, name);
  EXPECT_EQ(name, "tls");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2]->type, PROXY_SERVER::kHttps);
  name = "unchanged";
  Via(VIA::kNone).ProxyChain(out, name);
  EXPECT_EQ(name, "unchanged");
  EXPECT_EQ(out.size(), 3u);

  CProxyServers copy(out);  // copying a list copies its records
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_NE(copy[0].get(), out[0].get());
  EXPECT_EQ(copy[0]->password, "s3cret");
}

}  // namespace

// A proxy record wipes its clear password when it goes: its storage no longer
// holds the text once the record is destroyed.
TEST(RsetSecrets, ProxyRecordWipesItsPasswordWhenFreed) {
  // The record is built in a local buffer so that its bytes can still be examined after the
  // destructor has run. The alignment is required for placement new.
  alignas(PROXY_SERVER) unsigned char storage[sizeof(PROXY_SERVER)];
  // Depends on the string class keeping short text inside the object. A longer value would live on
  // the heap, outside the bytes searched here.
  const std::string secret = "pw-4f9c";  // short enough to sit inside the record
  auto* p = new (storage) PROXY_SERVER;
  p->password = secret;
  // Confirms that the search can find the text while the record lives; otherwise the last check
  // would pass without proving a wipe.
  ASSERT_NE(std::search(storage, storage + sizeof storage, secret.begin(), secret.end()), storage + sizeof storage);
  p->~PROXY_SERVER();
  EXPECT_EQ(std::search(storage, storage + sizeof storage, secret.begin(), secret.end()), storage + sizeof storage);
}

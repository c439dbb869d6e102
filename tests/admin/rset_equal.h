// Field-by-field comparison of two rule sets for the settings tests: every
// stored field, with proxy and chain pointers compared by their positions.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "foundation/buffers.h"
#include "ruleset/rset.h"

namespace zlvtest {

// Compares two rule sets through gtest checks, so a test can tell whether settings came through a
// conversion unchanged. ExpectRsetEq walks proxies, chains, rules and the DNS settings in turn and
// hands keys and address lists to the smaller helpers, which turn raw bytes into strings for
// comparison. EXPECT checks record a difference and go on, while ASSERT checks on list sizes leave
// the function they stand in, because the loops after them index both sides with one counter.
inline std::string Bytes(const CReallocBuffer& b) {
  // The explicit length keeps zero bytes inside the blob; a length of zero or less gives an empty
  // string without reading data.
  return b.len > 0 ? std::string(reinterpret_cast<const char*>(b.data), static_cast<size_t>(b.len)) : std::string();
}

inline void ExpectKeyEq(const SSH_KEY_BLOB& a, const SSH_KEY_BLOB& b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(Bytes(a.public_blob), Bytes(b.public_blob));
  EXPECT_EQ(Bytes(a.private_blob), Bytes(b.private_blob));
  EXPECT_EQ(a.private_encrypted, b.private_encrypted);
  EXPECT_EQ(Bytes(a.aux_blob), Bytes(b.aux_blob));
}

inline void ExpectIpEq(const IP_ADDR& a, const IP_ADDR& b) {
  EXPECT_EQ(a.is_v4, b.is_v4);
  // All 16 bytes count, whatever is_v4 says, so an IPv4 pair must also agree in the bytes its
  // address does not use.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.addr), 16),
            std::string(reinterpret_cast<const char*>(b.addr), 16));
}

inline void ExpectAddressesEq(const CAddresses& a, const CAddresses& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE("address " + std::to_string(i + 1));
    EXPECT_EQ(a[i].type, b[i].type);
    EXPECT_EQ(a[i].comment, b[i].comment);
    // The type of `a` picks the fields; if `b` has another type, that failure is already recorded
    // above and the comparison still runs.
    switch (a[i].type) {
      case ADDR_RANGE::kSubnet:
        ExpectIpEq(a[i].ip, b[i].ip);
        EXPECT_EQ(a[i].prefix_len, b[i].prefix_len);
        break;
      case ADDR_RANGE::kRange:
        ExpectIpEq(a[i].from, b[i].from);
        ExpectIpEq(a[i].to, b[i].to);
        break;
      default:
        EXPECT_EQ(a[i].hostname, b[i].hostname);
    }
  }
}

inline void ExpectRsetEq(const CRset& a, const CRset& b) {
  ASSERT_EQ(a.proxies.size(), b.proxies.size());
  for (size_t i = 0; i < a.proxies.size(); ++i) {
    SCOPED_TRACE("proxy " + std::to_string(i + 1));
    const PROXY_SERVER& x = *a.proxies[i];
    const PROXY_SERVER& y = *b.proxies[i];
    EXPECT_EQ(x.name, y.name);
    EXPECT_EQ(x.comment, y.comment);
    EXPECT_EQ(x.type, y.type);
    EXPECT_EQ(x.host, y.host);
    EXPECT_EQ(x.port, y.port);
    EXPECT_EQ(x.auth_methods, y.auth_methods);
    EXPECT_EQ(x.username, y.username);
    EXPECT_EQ(x.socks4_user_set, y.socks4_user_set);
    EXPECT_EQ(x.password, y.password);
    EXPECT_EQ(x.password_encrypted, y.password_encrypted);
    ExpectKeyEq(x.key, y.key);
    // Only these three fields of the host key are compared, whereas ExpectKeyEq also covers the
    // private parts of the login key.
    EXPECT_EQ(x.host_key.type, y.host_key.type);
    EXPECT_EQ(Bytes(x.host_key.public_blob), Bytes(y.host_key.public_blob));
    EXPECT_EQ(Bytes(x.host_key.aux_blob), Bytes(y.host_key.aux_blob));
    EXPECT_EQ(x.preferred_cipher, y.preferred_cipher);
    EXPECT_EQ(x.enable_compression, y.enable_compression);
  }
  // Each rule set points into its own proxy list, so the addresses differ even between equal sets;
  // the positions are what must match.
  EXPECT_EQ(a.proxies.IndexOf(a.default_proxy), b.proxies.IndexOf(b.default_proxy));

  ASSERT_EQ(a.chains.size(), b.chains.size());
  for (size_t i = 0; i < a.chains.size(); ++i) {
    SCOPED_TRACE("chain " + std::to_string(i + 1));
    EXPECT_EQ(a.chains[i]->name, b.chains[i]->name);
    EXPECT_EQ(a.chains[i]->comment, b.chains[i]->comment);
    ASSERT_EQ(a.chains[i]->proxies.size(), b.chains[i]->proxies.size());
    for (size_t j = 0; j < a.chains[i]->proxies.size(); ++j) {
      const PROXY_SERVER* hx = a.chains[i]->proxies[j];
      const PROXY_SERVER* hy = b.chains[i]->proxies[j];
      // Checked apart from the positions, so that a null hop against a set one fails whatever
      // IndexOf returns for null.
      EXPECT_EQ(hx == nullptr, hy == nullptr);
      EXPECT_EQ(a.proxies.IndexOf(hx), b.proxies.IndexOf(hy));
    }
  }

  ASSERT_EQ(a.rules.size(), b.rules.size());
  for (size_t i = 0; i < a.rules.size(); ++i) {
    SCOPED_TRACE("rule " + std::to_string(i + 1));
    const ROUTING_RULE& x = a.rules[i];
    const ROUTING_RULE& y = b.rules[i];
    EXPECT_EQ(x.name, y.name);
    EXPECT_EQ(x.comment, y.comment);
    EXPECT_EQ(x.action, y.action);
    EXPECT_EQ(x.disabled, y.disabled);
    // With a type other than proxy or chain, the type is all that is compared of the route.
    EXPECT_EQ(x.via.type, y.via.type);
    if (x.via.type == VIA::kProxy) {
      EXPECT_EQ(x.via.proxy == nullptr, y.via.proxy == nullptr);
      EXPECT_EQ(a.proxies.IndexOf(x.via.proxy), b.proxies.IndexOf(y.via.proxy));
    } else if (x.via.type == VIA::kChain) {
      EXPECT_EQ(a.chains.IndexOf(x.via.chain), b.chains.IndexOf(y.via.chain));
    }
    // A size mismatch here ends ExpectRsetEq itself, so later rules and the DNS settings go
    // unchecked.
    ASSERT_EQ(x.programs.size(), y.programs.size());
    for (size_t k = 0; k < x.programs.size(); ++k) {
      EXPECT_EQ(x.programs[k].type, y.programs[k].type);
      EXPECT_EQ(x.programs[k].value, y.programs[k].value);
      EXPECT_EQ(x.programs[k].comment, y.programs[k].comment);
    }
    ASSERT_EQ(x.ports.size(), y.ports.size());
    for (size_t k = 0; k < x.ports.size(); ++k) {
      EXPECT_EQ(x.ports[k].is_range, y.ports[k].is_range);
      // Only the fields that is_range selects are compared; the others may differ unnoticed.
      if (x.ports[k].is_range) {
        EXPECT_EQ(x.ports[k].from, y.ports[k].from);
        EXPECT_EQ(x.ports[k].to, y.ports[k].to);
      } else {
        EXPECT_EQ(x.ports[k].port, y.ports[k].port);
      }
      EXPECT_EQ(x.ports[k].comment, y.ports[k].comment);
    }
    // A size mismatch inside this call leaves only the helper; the next rules are still compared.
    ExpectAddressesEq(x.targets, y.targets);
  }

  EXPECT_EQ(a.dns_mode, b.dns_mode);
  {
    // The braces end each label with its list; otherwise a failure in the spoofed addresses would
    // carry all three labels.
    SCOPED_TRACE("names resolved locally");
    ExpectAddressesEq(a.dns_local_names, b.dns_local_names);
  }
  {
    SCOPED_TRACE("names resolved remotely");
    ExpectAddressesEq(a.dns_remote_names, b.dns_remote_names);
  }
  {
    SCOPED_TRACE("spoofed addresses");
    ExpectAddressesEq(a.spoofed_ips, b.spoofed_ips);
  }
}

}  // namespace zlvtest

/*
 * Builds the keys by which SSH sessions are told apart and keeps the list of SSH servers in the
 * current rule set. A server's MD5 covers its own settings, while the MD5 of an SSshVia runs over
 * its hops in order, so a session is found by comparing two 16-byte hashes. The copies held here
 * carry passwords and private keys, which are overwritten before the copies go away.
 */
#include "ssh/ssh_server.h"

#include <openssl/crypto.h>

#include <cstring>

CSshServers ssh_servers;

namespace {

void HashDword(uint32_t v, CMd5* md5) { md5->Update(&v, 4); }

void HashText(const std::string& s, CMd5* md5) { md5->Update(s.data(), s.size()); }

void HashBlob(const CReallocBuffer& b, CMd5* md5) {
  if (b.len > 0) md5->Update(b.data, static_cast<size_t>(b.len));
}

void Wipe(std::string& s) {
  // OPENSSL_cleanse is a write the compiler does not drop, unlike a memset on memory about to be
  // freed.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

void Wipe(CReallocBuffer& b) {
  if (b.len > 0) OPENSSL_cleanse(b.data, static_cast<size_t>(b.len));
}

}  // namespace

// A field left out here does not separate sessions, and a changed order changes every hash.
void HashProxyServer(const PROXY_SERVER* p, CMd5* md5) {
  HashText(p->name, md5);
  HashDword(p->type, md5);
  HashText(p->host, md5);
  HashDword(p->port, md5);
  for (uint32_t m : p->auth_methods) HashDword(m, md5);
  HashText(p->username, md5);
  HashText(p->password, md5);
  HashDword(p->key.type, md5);
  HashBlob(p->key.aux_blob, md5);
  HashDword(p->host_key.type, md5);
  HashBlob(p->host_key.aux_blob, md5);
  unsigned char c = p->enable_compression ? 1 : 0;
  md5->Update(&c, 1);
}

void WipeProxySecrets(PROXY_SERVER* p) {
  Wipe(p->password);
  Wipe(p->key.private_blob);
}

SSshServer::SSshServer(const PROXY_SERVER& p) : proxy(p) {
  CMd5 md5;
  HashProxyServer(&proxy, &md5);
  md5.Final(hash);
}

// Zero hops give the MD5 of no input, so direct sessions agree on this hash.
SSshVia::SSshVia() : SSshVia(nullptr, 0) {}

SSshVia::SSshVia(const PROXY_SERVER* const* h, size_t count) {
  CMd5 md5;
  for (size_t i = 0; i < count; ++i) {
    hops.push_back(std::make_unique<PROXY_SERVER>(*h[i]));
    HashProxyServer(h[i], &md5);
  }
  md5.Final(hash);
}

SSshVia::SSshVia(const SSshVia& other) { *this = other; }

SSshVia& SSshVia::operator=(const SSshVia& other) {
  // Without this test a self-assignment would wipe and clear its own source.
  if (this == &other) return *this;
  for (auto& h : hops) WipeProxySecrets(h.get());
  hops.clear();
  for (const auto& h : other.hops) hops.push_back(std::make_unique<PROXY_SERVER>(*h));
  std::memcpy(hash, other.hash, sizeof hash);
  return *this;
}

SSshVia::~SSshVia() {
  for (auto& h : hops) WipeProxySecrets(h.get());
}

CProxyServers SSshVia::Chain() const {
  CProxyServers c;
  for (const auto& h : hops) c.Add(*h);
  return c;
}

void CSshServers::FromRset(const CRset* rset) {
  // Destroying the old entries wipes their secrets.
  clear();
  if (rset == nullptr) return;
  for (const auto& p : rset->proxies)
    if (p->type == PROXY_SERVER::kSsh1 || p->type == PROXY_SERVER::kSsh2) emplace_back(*p);
}

int CSshServers::Find(const unsigned char* hash) const {
  for (size_t i = 0; i < size(); ++i)
    if (std::memcmp((*this)[i].hash, hash, 16) == 0) return static_cast<int>(i);
  return -1;
}

#include "ssh/ssh_sess.h"

#include <cstring>
#include <mutex>

#include "foundation/counted_ref.h"

CSshServers ssh_servers;
CSessionContainer ssh_sess_cont;

namespace {

void HashDword(uint32_t v, CMd5* md5) { md5->Update(&v, 4); }

void HashText(const std::string& s, CMd5* md5) { md5->Update(s.data(), s.size()); }

}  // namespace

void HashProxyServer(const PROXY_SERVER* p, CMd5* md5) {
  HashText(p->name, md5);
  HashDword(p->type, md5);
  HashText(p->host, md5);
  HashDword(p->port, md5);
  for (uint32_t m : p->auth_methods) HashDword(m, md5);
  HashText(p->username, md5);
  HashText(p->password, md5);
  HashDword(p->key.type, md5);
  if (p->key.aux_blob.len > 0) md5->Update(p->key.aux_blob.data, static_cast<size_t>(p->key.aux_blob.len));
  HashDword(p->host_key.type, md5);
  if (p->host_key.aux_blob.len > 0)
    md5->Update(p->host_key.aux_blob.data, static_cast<size_t>(p->host_key.aux_blob.len));
  unsigned char c = p->enable_compression ? 1 : 0;
  md5->Update(&c, 1);
}

void CSshServers::FromRset(const CRset* rset) {
  clear();
  if (rset == nullptr) return;
  for (const auto& p : rset->proxies) {
    if (p->type != PROXY_SERVER::kSsh1 && p->type != PROXY_SERVER::kSsh2) continue;
    SSshServer& s = emplace_back();
    s.proxy = *p;
    CMd5 md5;
    HashProxyServer(p.get(), &md5);
    md5.Final(s.hash);
  }
}

int CSshServers::Find(const unsigned char* hash) const {
  for (size_t i = 0; i < size(); ++i)
    if (std::memcmp((*this)[i].hash, hash, 16) == 0) return static_cast<int>(i);
  return -1;
}

void CSshSess::OnRsetModified() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  // No SSH session runs in this build: nothing to mark.
}

void CSshSess::ScheduleDisconnect(const unsigned char*, const unsigned char*) {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
}

void CSshSess::GetStatSshTunnels(std::vector<SVC_STAT_SSH_TUNNEL>*) {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
}

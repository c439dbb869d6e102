// Helpers of the DNS tests: DNS messages built byte by byte, system files
// replaced inside the test's mount namespace, and a dnsmasq server started by
// the test itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace dnstest {

using Bytes = std::vector<unsigned char>;

// A message under construction.
struct Msg {
  Bytes b;
  Msg& U16(uint32_t v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
    return *this;
  }
  Msg& U32(uint32_t v) { return U16(v >> 16).U16(v & 0xFFFF); }
  Msg& Raw(std::initializer_list<int> bytes) {
    for (int x : bytes) b.push_back(static_cast<unsigned char>(x));
    return *this;
  }
  Msg& Raw(const Bytes& bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Labels of a dotted name and the final zero.
  Msg& Name(const std::string& dotted);
  Msg& Header(uint32_t id, uint32_t flags, uint32_t qd, uint32_t an, uint32_t ns, uint32_t ar) {
    return U16(id).U16(flags).U16(qd).U16(an).U16(ns).U16(ar);
  }
  Msg& Question(const std::string& name, uint32_t type, uint32_t cls = 1) { return Name(name).U16(type).U16(cls); }
  // A record whose owner is the pointer C0 0C.
  Msg& Record(uint32_t type, const Bytes& data, uint32_t cls = 1, uint32_t ttl = 60) {
    return Raw({0xC0, 0x0C}).U16(type).U16(cls).U32(ttl).U16(static_cast<uint32_t>(data.size())).Raw(data);
  }
};

// A standard query with RD for one question.
Bytes Query(const std::string& name, uint32_t type, uint32_t id = 0x1234);
// The wire form of a dotted name.
Bytes WireName(const std::string& dotted);
Bytes V4Bytes(const char* text);
Bytes V6Bytes(const char* text);

// What came back for one query: its sender, code, first A record ("" when
// none), whether it had an additional record, and how long it took.
struct Reply {
  bool came = false;
  std::string from;  // "addr:port"
  int rcode = -1;
  std::string a;
  bool opt = false;
  double seconds = 0;
};
// One A query to `server` port 53 over an unconnected socket, with an EDNS
// OPT record when asked; waits `timeoutMs` for the answer.
Reply AskA(const std::string& server, const std::string& name, bool edns = false, int timeoutMs = 5000);

// Writes `content` into a file on the test's private /tmp and mounts it over
// `target` (for example "/etc/resolv.conf") in this mount namespace only.
// Returns the path of the file behind the mount, which the test may rewrite.
std::string ReplaceSystemFile(const char* target, const std::string& content);
// Rewrites a file in place (keeping its inode, so a bind mount shows it).
void RewriteFile(const std::string& path, const std::string& content);

// dnsmasq answering on `listen` port 53 with the given extra options, for the
// lifetime of the object. Start() waits until it answers.
class Dnsmasq {
 public:
  Dnsmasq() = default;
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;
  ~Dnsmasq();
  bool Start(const std::string& listen, const std::vector<std::string>& options);

 private:
  pid_t pid_ = -1;
};

}  // namespace dnstest

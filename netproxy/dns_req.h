// What the extension does with the DNS traffic of programs. CProcessOutDnsReq
// answers an outgoing query itself when the name is to be resolved by the
// proxy (a pseudo address) or locally first (a real address); CParseInDnsReq
// learns which addresses belong to a name, from the answers to the queries it
// saw go out to the system's own DNS servers, and from nothing else.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "dns/provid_sockets.h"

class CRsetRef;

// Called with every address (16 bytes, IPv4 as IPv4-mapped) that a DNS answer
// gives names for, before the answer goes on to the program; null: none.
using AddressLearnedHook = void (*)(void* ctx, const unsigned char* addr16);
void SetAddressLearnedHook(AddressLearnedHook hook, void* ctx);

class CProcessOutDnsReq : public CBaseProvidCancelArrCompatSocket {
 public:
  CProcessOutDnsReq() = default;

  // Turns the query in `msg` (`len` bytes in a buffer of dns::kMaxMessage
  // bytes) of local user `user` into a complete response and sets `len` to
  // its length: true. False when the query is to be sent on unchanged. A
  // query with an EDNS OPT record is answered with one. When no pseudo
  // address can be had the answer is SERVFAIL. A cancelled local lookup
  // propagates as the code 0.
  bool CheckProcessReq(CRsetRef* ref, unsigned char* msg, int& len, uint32_t user = 0);
};

class CParseInDnsReq {
 public:
  // Queries whose answers are still awaited, per program socket; the oldest
  // is forgotten past it.
  static constexpr size_t kMaxPending = 64;
  // An answer later than this after its query teaches nothing.
  static constexpr int kPendingSeconds = 15;

  // Whether `server` (numeric text) is one of the system's own DNS servers
  // (TrustedDnsServers, read again at most every few seconds).
  static bool IsTrustedServer(const std::string& server);

  // Notes a query sent on unchanged to `server` ("host:port"), so that its
  // answer may teach names.
  void NoteQuery(const std::string& server, const unsigned char* msg, int len);
  // Records the addresses of a response from `server` under the name asked,
  // in the reverse-DNS memory, when it answers a noted query (same server,
  // ID and question); never changes the message.
  void DoParseReq(CRsetRef* ref, const std::string& server, const unsigned char* msg, int len);

 private:
  struct SPending {
    std::string server;
    uint32_t id = 0;
    std::string qname;
    uint32_t qtype = 0;
    int64_t at = 0;
  };
  // Takes the noted query that the answer's header and question match.
  bool TakePending(const std::string& server, uint32_t id, const std::string& qname, uint32_t qtype);

  std::mutex mutex_;
  std::deque<SPending> pending_;
};

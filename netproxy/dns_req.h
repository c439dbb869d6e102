// What the extension does with the DNS traffic of programs. CProcessOutDnsReq
// answers an outgoing query itself when the name is to be resolved by the
// proxy (a pseudo address) or locally first (a real address); CParseInDnsReq
// learns from an incoming response which addresses belong to the name asked.
#pragma once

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
  // bytes) into a complete response and sets `len` to its length: true. False
  // when the query is to be sent on unchanged. A cancelled local lookup
  // propagates as the code 0.
  bool CheckProcessReq(CRsetRef* ref, unsigned char* msg, int& len);
};

class CParseInDnsReq {
 public:
  // Records the addresses of a response under the name asked, in the
  // reverse-DNS memory; never changes the message.
  void DoParseReq(CRsetRef* ref, const unsigned char* msg, int len);
};

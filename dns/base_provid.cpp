/*
 * Resolves a host name by sending one question twice over UDP, under two transaction IDs, and
 * taking the first address from a matching reply. CLookupScope sets a thread-local link that tells
 * GetHostByName which socket is asking. The lookup's own socket is entered in that link under
 * sockets_lock, where CancelLookup can reach it from another thread. A false result means no
 * address was obtained, while a thrown 0 means the lookup was cancelled.
 */
#include "dns/base_provid.h"

#include <openssl/rand.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "dns/dns_proto.h"
#include "foundation/bsd_sockets.h"
#include "foundation/common.h"
#include "foundation/counted_ref.h"
#include "platform/dns_config.h"

namespace {

constexpr uint16_t kDnsPort = 53;

thread_local SLookupLink* t_link = nullptr;

// Two distinct, unpredictable transaction IDs.
bool RandomIds(uint32_t* a, uint32_t* b) {
  unsigned char r[4];
  // Random bytes 12 34 12 34 would give 0x1234 twice, so the loop draws again.
  do {
    if (RAND_bytes(r, sizeof r) != 1) return false;
    *a = (uint32_t(r[0]) << 8) | r[1];
    *b = (uint32_t(r[2]) << 8) | r[3];
  } while (*a == *b);
  return true;
}

// Registers the lookup's socket with the asker for the lifetime of the lookup.
class CAttachedLookup {
 public:
  CAttachedLookup(SLookupLink* link, CBlockingSocket* sock) : link_(link) {
    if (link_ == nullptr) return;
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    // The test and the registration share one lock: a cancellation is either seen here or finds
    // `running` set. Throwing from the constructor skips the destructor, which is fine because
    // nothing is registered yet.
    if (link_->asker != nullptr && link_->asker->cancelled) throw 0;
    link_->running = sock;
  }
  ~CAttachedLookup() {
    if (link_ == nullptr) return;
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    link_->running = nullptr;
  }
  CAttachedLookup(const CAttachedLookup&) = delete;
  CAttachedLookup& operator=(const CAttachedLookup&) = delete;

 private:
  SLookupLink* link_;
};

enum class Verdict { kIgnore, kFail, kFound };

// Judges one datagram: whether it answers our query and what it says.
Verdict JudgeAnswer(const char* msg, int len, uint32_t id1, uint32_t id2, const ZLV_DNS_QUERY& asked, IP_ADDR* out) {
  const char* end = msg + len;
  const char* p = msg;
  ZLV_DNS_HEADER h;
  if (!CDnsProtoMnpl::ReadDnsHeader(p, end, &h)) return Verdict::kIgnore;
  if (h.id != id1 && h.id != id2) return Verdict::kIgnore;
  if (!(h.flags & dns::kFlagQr) || h.qdcount != 1) return Verdict::kIgnore;
  ZLV_DNS_QUERY q;
  if (!CDnsProtoMnpl::ReadDnsQuery(p, msg, end, &q)) return Verdict::kIgnore;
  // A mismatch is ignored instead of failed, so a stray datagram does not end the wait. Names are
  // compared without regard to case.
  if (q.qtype != asked.qtype || q.qclass != asked.qclass || strcasecmp(q.qname.c_str(), asked.qname.c_str()) != 0)
    return Verdict::kIgnore;
  // From here on the datagram is the server's answer to our question.
  for (uint32_t i = 0; i < h.ancount; ++i) {
    std::string owner;
    IP_ADDR a;
    // A result of 0 is a CNAME and the loop moves on: a CNAME followed by an A record yields the A
    // address on the second pass. A reply with no address record ends in kFail.
    int r = CDnsProtoMnpl::ReadDnsAnswer(p, msg, end, owner, &a);
    if (r < 0) return Verdict::kFail;
    if (r == 1) {
      *out = a;
      return Verdict::kFound;
    }
  }
  return Verdict::kFail;
}

}  // namespace

// Keeping the previous link lets scopes nest; the destructor puts the outer one back.
CBaseProvid::CLookupScope::CLookupScope(SLookupLink* link) : prev_(t_link) { t_link = link; }

CBaseProvid::CLookupScope::~CLookupScope() { t_link = prev_; }

void CBaseProvid::CancelLookup(SLookupLink* link) {
  // While this lock is held the lookup cannot clear `running`, so the socket stays alive during
  // Cancel.
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  if (link->running != nullptr) link->running->Cancel();
}

bool CBaseProvid::GetFirstDnsServer(IP_ADDR* server) {
  zlv::platform::DnsServerEntry e;
  if (!zlv::platform::FirstDnsServer(&e)) return false;
  if (e.address.size() > 255) return false;
  IP_ADDR ip;
  if (!CBsdSockets::InetAddr(e.address.c_str(), &ip)) return false;
  if (!ip.is_v4 && CBsdSockets::IsLinkLocal(ip.addr)) {
    uint32_t index = zlv::platform::InterfaceIndex(e.interface);
    if (index == 0) return false;
    ip.scope_id = index;
  }
  *server = ip;
  return true;
}

bool CBaseProvid::GetHostByName(const char* name, bool ipv4, IP_ADDR* out) {
  SLookupLink* link = t_link;
  std::unique_ptr<char[]> ascii(CBsdSockets::Hostname_U2A(name));
  if (!ascii) return false;
  std::string qname = ascii.get();
  // WriteDnsQuery rejects empty labels, so "example.com." must lose its final dot. A bare "."
  // becomes empty and fails there.
  if (!qname.empty() && qname.back() == '.') qname.pop_back();

  TCP_ADDR server;
  server.port = kDnsPort;
  if (!GetFirstDnsServer(&server.ip)) return false;

  uint32_t id1, id2;
  if (!RandomIds(&id1, &id2)) return false;
  ZLV_DNS_HEADER hdr;
  hdr.id = id1;
  hdr.flags = dns::kFlagRd;
  hdr.qdcount = 1;
  ZLV_DNS_QUERY query;
  query.qname = qname;
  query.qtype = ipv4 ? dns::kTypeA : dns::kTypeAaaa;
  query.qclass = dns::kClassIn;

  std::vector<char> buf(dns::kMaxMessage);
  char* w = buf.data();
  const char* bufEnd = buf.data() + buf.size();
  if (!CDnsProtoMnpl::WriteDnsHeader(&hdr, w, bufEnd) || !CDnsProtoMnpl::WriteDnsQuery(&query, w, bufEnd)) return false;
  int queryLen = static_cast<int>(w - buf.data());

  CBlockingSocket udp(-1, nullptr, nullptr, kRecvTimeout, kSendTimeout);
  // Declared after `udp` and therefore destroyed before it, so the link never points to a dead
  // socket.
  CAttachedLookup attached(link, &udp);
  try {
    udp.Create(server.ip.is_v4 != 0, false);
    udp.UdpSend(buf.data(), queryLen, &server);
    // Only the fixed-size header is rewritten in place; the question behind it and `queryLen` stay
    // valid for the second send.
    hdr.id = id2;
    char* h = buf.data();
    CDnsProtoMnpl::WriteDnsHeader(&hdr, h, bufEnd);
    udp.UdpSend(buf.data(), queryLen, &server);

    // Only the server's answer to our question counts; anything else that
    // arrives is dropped and the wait goes on until the time-out.
    CTimeMeter waited;
    const uint32_t limitMs = static_cast<uint32_t>(kRecvTimeout) * 1000;
    for (;;) {
      // The limit covers the whole wait, not each datagram: if ignored ones have used 3000 of the
      // 10000 ms, the next wait lasts at most 7000.
      uint32_t spent = waited.TimeElapsed();
      if (spent >= limitMs || !udp.CanTransfer(true, limitMs - spent)) break;
      TCP_ADDR from;
      int n = udp.UdpReceive(buf.data(), dns::kMaxMessage, &from);
      if (from.port != server.port || from.ip.is_v4 != server.ip.is_v4 || !CBsdSockets::IpsEqual(&from.ip, &server.ip))
        continue;
      IP_ADDR found;
      switch (JudgeAnswer(buf.data(), n, id1, id2, query, &found)) {
        case Verdict::kIgnore:
          continue;
        case Verdict::kFail:
          return false;
        case Verdict::kFound:
          *out = found;
          return true;
      }
    }
  } catch (int) {
    // Cancellation may surface as a socket error here or as an ended wait below; both paths turn
    // it into a thrown 0.
    if (udp.cancelled) throw 0;
    return false;
  }
  if (udp.cancelled) throw 0;
  return false;
}

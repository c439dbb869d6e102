/*
 * Answers programs' address queries in place and learns names from the real answers that come
 * back. An outgoing query goes through CheckProcessReq, which either overwrites it with a finished
 * response or returns false to have it sent on. A query sent on has to reach NoteQuery before its
 * answer reaches DoParseReq, because an answer teaches names only when TakePending finds its
 * query. Real addresses go to the learned hook and, when the rule set needs reverse DNS, into the
 * reverse-DNS memory. The hook and the trusted server list are shared by the whole process, while
 * the noted queries belong to one CParseInDnsReq and are guarded by its mutex.
 */
#include "netproxy/dns_req.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "dns/dns_proto.h"
#include "dns/pseudo_dns.h"
#include "foundation/bsd_sockets.h"
#include "foundation/str_ext.h"
#include "platform/dns_config.h"
#include "ruleset/rset_ref.h"

namespace {

std::atomic<AddressLearnedHook> learned_hook{nullptr};
std::atomic<void*> learned_ctx{nullptr};

void Learned(const IP_ADDR& ip) {
  // Loaded once, so the pointer tested for null is the very one called below.
  AddressLearnedHook hook = learned_hook.load();
  if (hook == nullptr) return;
  unsigned char a[16];
  if (ip.is_v4)
    CBsdSockets::MapIp(ip.v4(), a);
  else
    std::memcpy(a, ip.addr, 16);
  hook(learned_ctx.load(), a);
}

constexpr int kTrustedRereadSeconds = 5;

// Steady time, so a change of the wall clock neither expires noted queries nor keeps a server list
// too long.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The numeric text of an address in one spelling, empty when it is none.
std::string Canonical(const std::string& text) {
  IP_ADDR ip;
  std::string out;
  // Parsing and printing again makes two spellings compare equal as strings: 0:0:0:0:0:0:0:1 and
  // ::1 give the same text.
  if (!CBsdSockets::InetAddr(text.c_str(), &ip) || !CBsdSockets::InetNtoa(&ip, &out)) return {};
  return out;
}

// The name of a question in its Unicode form, or null.
std::unique_ptr<char[]> UnicodeName(const std::string& ascii) {
  return std::unique_ptr<char[]>(CBsdSockets::Hostname_A2U(ascii.c_str()));
}

void Remember(const char* name, const IP_ADDR& ip) {
  // The hook runs before the name is stored, and so before CheckProcessReq returns the answer for
  // the program.
  Learned(ip);
  if (ip.is_v4) {
    CReverseDns::Insert(name, std::set<uint32_t>{ip.v4()});
  } else {
    std::array<unsigned char, 16> a;
    std::memcpy(a.data(), ip.addr, 16);
    CReverseDns::Insert(name, CIp6Set{a});
  }
}

}  // namespace

void SetAddressLearnedHook(AddressLearnedHook hook, void* ctx) {
  // The context is stored before the hook: Learned loads them in the opposite order, so a thread
  // that sees a newly set hook also finds its context.
  learned_ctx.store(ctx);
  learned_hook.store(hook);
}

bool CParseInDnsReq::IsTrustedServer(const std::string& server) {
  static std::mutex mutex;
  static std::vector<std::string> trusted;
  // Starting at minus the interval forces a read on the first call: even at clock 0, 0 - (-5) is
  // 5, which meets the limit.
  static int64_t read_at = -kTrustedRereadSeconds;
  const std::string ip = Canonical(server);
  if (ip.empty()) return false;
  // Held across the reread as well, so concurrent callers wait for one fresh list instead of each
  // reading it.
  std::lock_guard<std::mutex> g(mutex);
  if (NowSeconds() - read_at >= kTrustedRereadSeconds) {
    trusted.clear();
    for (const std::string& t : zlv::platform::TrustedDnsServers())
      if (std::string c = Canonical(t); !c.empty()) trusted.push_back(std::move(c));
    read_at = NowSeconds();
  }
  return std::find(trusted.begin(), trusted.end(), ip) != trusted.end();
}

bool CProcessOutDnsReq::CheckProcessReq(CRsetRef* ref, unsigned char* msg, int& len, uint32_t user) {
  if (ref == nullptr || ref->rset == nullptr) return false;
  const CRset& rs = *ref->rset;
  // In local mode with no names marked for remote resolution there is nothing to answer here, so
  // parsing is skipped.
  if (rs.dns_mode == CRset::kDnsLocal && rs.dns_remote_names.empty()) return false;
  if (len < 0 || len > dns::kMaxMessage) return false;

  const char* start = reinterpret_cast<const char*>(msg);
  const char* end = start + len;
  const char* p = start;
  ZLV_DNS_HEADER hdr;
  if (!CDnsProtoMnpl::ReadDnsHeader(p, end, &hdr)) return false;
  // Just a plain standard query is taken over: not a response, opcode 0, one question and no
  // records except possibly one additional.
  if ((hdr.flags & dns::kFlagQr) || (hdr.flags & dns::kOpcodeMask) || hdr.qdcount != 1 || hdr.ancount != 0 ||
      hdr.nscount != 0 || hdr.arcount > 1)
    return false;
  ZLV_DNS_QUERY q;
  if (!CDnsProtoMnpl::ReadDnsQuery(p, start, end, &q)) return false;
  // The one additional record a plain query may carry is EDNS's OPT (most
  // resolvers send one); its answer carries one back. Anything else there
  // (a signature, a newer EDNS version) is left to the server.
  const char* question_end = p;
  if (hdr.arcount == 1) {
    uint32_t payload = 0, version = 0;
    const char* o = p;
    // The OPT record must end exactly at the end of the message, so trailing bytes also leave the
    // query to the server. Reading through the copy `o` keeps `p` at the end of the question.
    if (!CDnsProtoMnpl::ReadDnsOpt(o, start, end, &payload, &version) || version != 0 || o != end) return false;
  }
  p = question_end;
  std::unique_ptr<char[]> name = UnicodeName(q.qname);
  if (!name) return false;
  if ((q.qtype != dns::kTypeA && q.qtype != dns::kTypeAaaa) || q.qclass != dns::kClassIn) return false;
  const bool wantV4 = q.qtype == dns::kTypeA;

  bool tryLocalFirst = false;
  if (!ref->NeedPseudoDns(name.get(), &tryLocalFirst)) return false;

  IP_ADDR answer;
  bool haveAnswer = false;
  if (tryLocalFirst) {
    try {
      IP_ADDR ip;
      ip.is_v4 = wantV4 ? 1 : 0;
      // The family wanted is passed in through `ip`, and the one found comes back in it. Failure
      // arrives as a thrown int, caught below.
      Resolve(name.get(), &ip, true);
      // A numeric name can come back in the other family: that is no answer
      // to this question.
      if ((ip.is_v4 != 0) == wantV4 && !ref->IsSpoofed(ip)) {
        if (ref->need_reverse_dns) Remember(name.get(), ip);
        answer = ip;
        haveAnswer = true;
      }
    } catch (int code) {
      // A cancelled lookup must leave as 0 and not fall through to a pseudo address, while other
      // codes just mean that no local answer was found.
      if (code == 0 || cancelled) throw 0;
      haveAnswer = false;
    } catch (const std::bad_alloc&) {
      haveAnswer = false;
    }
  }
  bool failed = false;
  // Pseudo addresses are IPv4, so an AAAA question without a local answer gets a successful
  // response with zero answers, not a failure.
  if (!haveAnswer && wantV4) {
    // 0: no address can be had now (none old enough to recycle, or the
    // user's rate of new names is spent): the program is told to try again
    // later rather than given an address another name still owns.
    uint32_t pseudo = CPseudoDns::Lookup(name.get(), user);
    answer.SetV4(pseudo);
    haveAnswer = pseudo != 0;
    failed = pseudo == 0;
  }

  // Everything after the question is replaced by the answer.
  char* w = reinterpret_cast<char*>(msg) + (p - start);
  // The limit is the buffer's full capacity, not `len`, since the response is usually longer than
  // the query it overwrites.
  const char* bufEnd = reinterpret_cast<const char*>(msg) + dns::kMaxMessage;
  hdr.ancount = 0;
  if (haveAnswer) {
    if (!CDnsProtoMnpl::WriteDnsAnswer(&answer, w, bufEnd)) return false;
    hdr.ancount = 1;
  }
  if (hdr.arcount == 1 && !CDnsProtoMnpl::WriteDnsOpt(w, bufEnd)) return false;
  // Of the query's flags only RD survives; QR and RA are set, and the response code stays 0 unless
  // no pseudo address could be had.
  hdr.flags = (hdr.flags & dns::kFlagRd) | dns::kFlagQr | dns::kFlagRa | (failed ? dns::kRcodeServFail : 0);
  char* h = reinterpret_cast<char*>(msg);
  // Written last because the answer count and flags are known only now. `h` is a separate cursor,
  // so `w` still marks the end of the message for `len`.
  CDnsProtoMnpl::WriteDnsHeader(&hdr, h, bufEnd);
  len = static_cast<int>(w - reinterpret_cast<char*>(msg));
  return true;
}

void CParseInDnsReq::NoteQuery(const std::string& server, const unsigned char* msg, int len) {
  if (msg == nullptr || len < 0) return;
  const char* start = reinterpret_cast<const char*>(msg);
  const char* end = start + len;
  const char* p = start;
  ZLV_DNS_HEADER hdr;
  ZLV_DNS_QUERY q;
  if (!CDnsProtoMnpl::ReadDnsHeader(p, end, &hdr) || (hdr.flags & dns::kFlagQr) || hdr.qdcount != 1 ||
      !CDnsProtoMnpl::ReadDnsQuery(p, start, end, &q))
    return;
  if (q.qclass != dns::kClassIn || (q.qtype != dns::kTypeA && q.qtype != dns::kTypeAaaa)) return;
  // Names are matched without regard to case: DoParseReq lowers the answer's name too, so a query
  // for Example.COM matches an answer for example.com.
  CStrExt::MakeLower(q.qname);
  std::lock_guard<std::mutex> g(mutex_);
  // At 64 noted queries the oldest goes first, so the queue never exceeds kMaxPending.
  if (pending_.size() >= kMaxPending) pending_.pop_front();
  pending_.push_back({server, hdr.id, std::move(q.qname), q.qtype, NowSeconds()});
}

bool CParseInDnsReq::TakePending(const std::string& server, uint32_t id, const std::string& qname, uint32_t qtype) {
  std::lock_guard<std::mutex> g(mutex_);
  // Entries are appended in time order, so expiry need only look at the front. One noted at second
  // 100 still matches at 115 and is dropped at 116.
  const int64_t now = NowSeconds();
  while (!pending_.empty() && now - pending_.front().at > kPendingSeconds) pending_.pop_front();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->id != id || it->qtype != qtype || it->server != server || it->qname != qname) continue;
    // Each noted query is used up by its first match, so a repeated answer finds nothing unless
    // the query was noted again.
    pending_.erase(it);
    return true;
  }
  return false;
}

void CParseInDnsReq::DoParseReq(CRsetRef* ref, const std::string& server, const unsigned char* msg, int len) {
  if (ref == nullptr || !ref->need_reverse_dns) return;
  if (msg == nullptr || len < 0) return;
  const char* start = reinterpret_cast<const char*>(msg);
  const char* end = start + len;
  const char* p = start;
  ZLV_DNS_HEADER hdr;
  if (!CDnsProtoMnpl::ReadDnsHeader(p, end, &hdr)) return;
  if (!(hdr.flags & dns::kFlagQr) || hdr.qdcount != 1 || hdr.ancount < 1) return;
  ZLV_DNS_QUERY q;
  if (!CDnsProtoMnpl::ReadDnsQuery(p, start, end, &q)) return;
  if (q.qclass != dns::kClassIn || (q.qtype != dns::kTypeA && q.qtype != dns::kTypeAaaa)) return;
  std::string lower = q.qname;
  CStrExt::MakeLower(lower);
  if (!TakePending(server, hdr.id, lower, q.qtype)) return;  // nobody asked this server this
  std::unique_ptr<char[]> name = UnicodeName(q.qname);
  if (!name) return;

  std::set<uint32_t> v4;
  CIp6Set v6;
  // The smallest TTL of the address records applies to all of them: with 300 and 60, both are
  // stored for 60. The start value gives way to the first record's TTL.
  uint32_t ttl = UINT32_MAX;
  for (uint32_t i = 0; i < hdr.ancount; ++i) {
    std::string owner;
    IP_ADDR a;
    uint32_t recordTtl = 0;
    int r = CDnsProtoMnpl::ReadDnsAnswer(p, start, end, owner, &a, &recordTtl);
    if (r < 0) return;  // one unreadable record spoils the whole answer
    if (r == 0) continue;
    ttl = std::min(ttl, recordTtl);
    Learned(a);
    if (a.is_v4) {
      v4.insert(a.v4());
    } else {
      std::array<unsigned char, 16> b;
      std::memcpy(b.data(), a.addr, 16);
      v6.insert(b);
    }
  }
  // Stored only after the loop, so an answer that turns out unreadable halfway adds no names.
  if (!v4.empty()) CReverseDns::Insert(name.get(), v4, ttl);
  if (!v6.empty()) CReverseDns::Insert(name.get(), v6, ttl);
}

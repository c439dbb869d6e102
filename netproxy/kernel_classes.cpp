/*
 * Turns the routing rules that accept a program's path into a fixed-size class, keeping their
 * order. RulesState has to run before ClassOf: it takes a counted reference to the current rule
 * set, and ClassOf compiles from that one, not from whatever is newest. Compile and ProgramMatches
 * use no object state, so they also serve callers that have no classifier. A rule too large for
 * its slot becomes a wider one that hands its flows to the service.
 */
#include "netproxy/kernel_classes.h"

#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "control/stat_mon.h"
#include "foundation/common.h"
#include "ruleset/rset_ref.h"

namespace {

std::atomic<bool> attached{false};

inline unsigned char AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Both texts must hold at least n bytes; the callers compare lengths first.
bool EqualNoCase(const std::string& value, const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (AsciiLower(static_cast<unsigned char>(value[i])) != AsciiLower(static_cast<unsigned char>(text[i])))
      return false;
  return true;
}

uint8_t Verdict(uint32_t action) {
  switch (action) {
    case ROUTING_RULE::kDirect:
      return ZLV_LEAVE;
    case ROUTING_RULE::kBlock:
    case ROUTING_RULE::kBlockUdp:
      return ZLV_REFUSE;
    default:
      return ZLV_SERVICE;  // through a proxy, or an action the kernel does not know
  }
}

// Every flow of the protocol that reaches this rule goes to the service.
zlv_rule ToService(bool tcp) {
  zlv_rule r{};
  r.action = ZLV_SERVICE;
  r.tcp = tcp;
  r.any_port = 1;
  r.any_target = 1;
  return r;
}

// The rule in the kernel's form; false when it does not fit.
bool CompileRule(const ROUTING_RULE& rule, zlv_rule* out) {
  zlv_rule r{};
  r.action = Verdict(rule.action);
  // An entry covers one protocol: kBlockUdp rules are for UDP, all others for TCP.
  r.tcp = rule.action != ROUTING_RULE::kBlockUdp;
  // Taken from the rule's own list, not from nports: if every port below is skipped, the entry
  // matches no port instead of all of them.
  r.any_port = rule.ports.empty();
  for (const RULE_PORT& p : rule.ports) {
    uint32_t lo = p.is_range ? p.from : p.port, hi = p.is_range ? p.to : p.port;
    if (lo > hi || lo > 65535) continue;  // matches no port
    if (r.nports == ZLV_MAX_PORTS) return false;
    r.port_lo[r.nports] = static_cast<uint16_t>(lo);
    // A range of 60000 to 70000 is stored as 60000 to 65535, while one starting at 70000 was
    // skipped above.
    r.port_hi[r.nports] = static_cast<uint16_t>(std::min<uint32_t>(hi, 65535));
    ++r.nports;
  }
  r.any_target = rule.targets.empty();
  for (const ADDR_RANGE& a : rule.targets) {
    if (a.type == ADDR_RANGE::kHostname) {
      // Only the presence of a pattern is recorded, not its text.
      r.names = 1;
    } else if (a.type != ADDR_RANGE::kRange || a.from.is_v4 != a.to.is_v4) {
      continue;  // matches no address
    } else if (a.from.is_v4) {
      if (a.from.v4() > a.to.v4()) continue;
      if (r.nv4 == ZLV_MAX_V4) return false;
      r.v4_lo[r.nv4] = a.from.v4();
      r.v4_hi[r.nv4] = a.to.v4();
      ++r.nv4;
    } else {
      if (std::memcmp(a.from.addr, a.to.addr, 16) > 0) continue;
      if (r.nv6 == ZLV_MAX_V6) return false;
      std::memcpy(r.v6_lo[r.nv6], a.from.addr, 16);
      std::memcpy(r.v6_hi[r.nv6], a.to.addr, 16);
      ++r.nv6;
    }
  }
  *out = r;
  return true;
}

}  // namespace

CKernelClasses::~CKernelClasses() {
  attached = false;
  if (ref_ != nullptr) ref_->Release();
}

bool CKernelClasses::Attached() { return attached; }

bool CKernelClasses::ProgramMatches(const ROUTING_RULE& rule, const std::string& path) {
  if (rule.programs.empty()) return true;
  const char* file = CCommon::GetFn(path.c_str());
  // For "/usr/bin/curl" the name starts at offset 9, so its length is 13 - 9 = 4.
  const size_t fileLen = path.size() - static_cast<size_t>(file - path.c_str());
  for (const RULE_PROGRAM& p : rule.programs) {
    const size_t n = p.value.size();
    switch (p.type) {
      case RULE_PROGRAM::kFilePath:
        if (n == path.size() && EqualNoCase(p.value, path.c_str(), n)) return true;
        break;
      case RULE_PROGRAM::kFolderPath:  // ends with '/' once published
        // The closing slash keeps "/opt/app/" from matching "/opt/apple/run".
        if (n < path.size() && EqualNoCase(p.value, path.c_str(), n)) return true;
        break;
      case RULE_PROGRAM::kFileName:
        if (n == fileLen && EqualNoCase(p.value, file, n)) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

bool CKernelClasses::Compile(const CRoutingRules& rules, const std::string& path, zlv_class* out) {
  *out = zlv_class{};
  bool fits = true;
  for (const ROUTING_RULE& rule : rules) {
    if (rule.disabled || !ProgramMatches(rule, path)) continue;
    // The last two places stop every flow that gets that far.
    if (out->nrules == ZLV_MAX_RULES - 2) {
      // One entry per protocol, as none covers both; later rules could not be reached.
      out->rules[out->nrules++] = ToService(true);
      out->rules[out->nrules++] = ToService(false);
      return false;
    }
    zlv_rule r;
    if (!CompileRule(rule, &r)) {
      // Takes the rule's own place, so earlier rules still decide first.
      r = ToService(rule.action != ROUTING_RULE::kBlockUdp);
      fits = false;
    }
    out->rules[out->nrules++] = r;
  }
  return fits;
}

void CKernelClasses::RulesState(uint64_t* version, bool* disabled) {
  attached = true;
  CRsetRef* ref = CRsetRef::GetUptodate();
  // With an unchanged rule set this drops the older of two references, leaving one held.
  if (ref_ != nullptr) ref_->Release();
  if (ref != ref_) told_ = false;
  ref_ = ref;  // held, so that no later rule set can get its address
  *version = reinterpret_cast<uintptr_t>(ref);
  *disabled = stat_mon == nullptr || !stat_mon->IsActive();
}

bool CKernelClasses::ClassOf(const std::string& path, zlv_class* out) {
  // Nothing to compile before the first RulesState or while no rule set is published.
  if (ref_ == nullptr || ref_->rset == nullptr) return false;
  // A class that did not fit is still usable, so this only logs, once per rule set.
  if (!Compile(ref_->rset->rules, path, out) && !told_) {
    told_ = true;
    syslog(LOG_NOTICE, "[Zelvane] Some rules are beyond what the kernel can decide: the flows they may apply to "
                       "go to the service.");
  }
  return true;
}

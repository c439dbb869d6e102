/*
 * Finds the first routing rule that applies to a flow without testing every rule in full. The
 * constructor gives each rule one bit and builds bit sets by protocol, port, program and target;
 * Match intersects them and lets Accepts decide on the remaining candidates in list order. The
 * indexes may let through too many rules but must not lose one that Accepts would take, so a
 * change to a comparison there needs the same change in the keys and sets. Rules and host-name
 * patterns are held by pointer, so the rule vector must outlive the matcher and stay unmodified.
 */
#include "ruleset/rule_matcher.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "dns/pseudo_dns.h"
#include "foundation/bsd_sockets.h"
#include "foundation/common.h"

namespace {

// Folds only A to Z, whatever the locale; bytes above 127 pass unchanged. The hash keys and the
// full comparison share this folding, otherwise a rule could match in Accepts yet never become a
// candidate.
inline unsigned char AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Compares a lower-case text with another in any case.
bool EqualLowered(const char* lowered, const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (lowered[i] != static_cast<char>(AsciiLower(static_cast<unsigned char>(text[i])))) return false;
  return true;
}

// Keys: a hash of a lower-cased text and of what the text stands for. Equal
// keys only make a rule a candidate; the full comparison decides.
enum : uint64_t { kTagFilePath = 1, kTagFolder = 2, kTagFileName = 3, kTagFullName = 4, kTagLastLabel = 5 };

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
// One FNV-1a step: xor, then multiply. As the hash grows byte by byte, Match gets the hash of
// every leading part of a path in a single pass.
inline uint64_t FnvStep(uint64_t h, char c) {
  return (h ^ AsciiLower(static_cast<unsigned char>(c))) * 0x100000001b3ull;
}
uint64_t Fnv(std::string_view s) {
  uint64_t h = kFnvBasis;
  for (char c : s) h = FnvStep(h, c);
  return h;
}
// Mixing in the tag keeps equal texts of different meaning apart, such as a file name and a full
// path. The final shift brings high bits down into the low ones.
inline uint64_t Key(uint64_t h, uint64_t tag) {
  h ^= tag * 0x9E3779B97F4A7C15ull;
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 33);
}

// The part of a name after its last dot (the whole name without one).
std::string_view LastLabel(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// Rule 70, for example, is bit 6 of word 1.
inline void SetBit(uint64_t* set, size_t i) { set[i >> 6] |= uint64_t{1} << (i & 63); }

}  // namespace

// One flow as the tests see it, with the names of its target gathered on
// first need.
struct CRuleMatcher::SFlow {
  bool tcp;
  bool v4;
  uint32_t ip4 = 0;
  // Like path and file below, this points into the caller's arguments, so a flow object must not
  // outlive the call it was made for.
  const unsigned char* ip6 = nullptr;
  uint32_t port;
  const char* path;
  size_t path_len;
  const char* file;
  size_t file_len;
  std::list<std::string> names;
  bool names_ready = false;
  const char* assumed_name;

  SFlow(const TCP_ADDR& target, const std::string& appPath, bool isTcp, const char* assumedName)
      : tcp(isTcp), port(target.port), path(appPath.c_str()), path_len(appPath.size()), assumed_name(assumedName) {
    const IP_ADDR& ip = target.ip;
    if (ip.is_v4) {
      v4 = true;
      ip4 = ip.v4();
    } else if (CBsdSockets::IsIpMapped(ip.addr)) {
      // An IPv4-mapped IPv6 address is treated as IPv4 throughout, so IPv4 ranges apply to it and
      // IPv6 ranges do not.
      v4 = true;
      ip4 = CBsdSockets::UnmapIp(ip.addr);
    } else {
      v4 = false;
      ip6 = ip.addr;
    }
    file = CCommon::GetFn(path);
    // Relies on GetFn returning a pointer into the same text. For "/usr/bin/curl" with the file
    // name at offset 9 this gives 13 - 9 = 4.
    file_len = path_len - static_cast<size_t>(file - path);
  }

  // The names known for the address: the name behind a pseudo address, else
  // the names that DNS answers gave for it.
  void GatherNames() {
    if (names_ready) return;
    // Set before the lookup, so that an address without names is not looked up again when Accepts
    // asks after Match.
    names_ready = true;
    if (v4 && IsInPseudoRange(ip4)) {
      std::string name;
      // An assumed name takes the place of the name behind a pseudo address; for other addresses
      // it joins the names that were found.
      if (assumed_name == nullptr && CPseudoDns::Pseudo2Name(ip4, name)) names.push_back(std::move(name));
    } else if (v4) {
      CReverseDns::Lookup(ip4, names);  // replaces the list
    } else {
      CReverseDns::Lookup(ip6, names);
    }
    // Has to follow the lookups, since one that replaces the list would drop it.
    if (assumed_name != nullptr) names.emplace_back(assumed_name);
  }
};

CRuleMatcher::CRuleMatcher(const CRoutingRules& rules, size_t indexLimitBytes) {
  const size_t n = rules.size();
  // Rounds up to whole 64-bit words: 65 rules need 2 words, and no rules need 0, which Match tests
  // for.
  words_ = (n + 63) / 64;
  for (auto* set : {&tcp_rules_, &udp_rules_, &any_program_, &any_target_, &v4_rules_, &v6_rules_, &name_rules_,
                    &any_name_})
    set->assign(words_, 0);

  std::vector<std::vector<SPortRange>> rulePorts(n), ruleV4(n);
  std::vector<uint64_t> anyPort(words_, 0);
  for (size_t i = 0; i < n; ++i) {
    const ROUTING_RULE& r = rules[i];
    SRule sr{&r, 0, 0, 0, 0, 0, 0};
    // Each rule serves one protocol only: kBlockUdp rules see UDP flows and all other actions see
    // TCP flows, the same split that Accepts makes.
    SetBit(r.action == ROUTING_RULE::kBlockUdp ? udp_rules_.data() : tcp_rules_.data(), i);

    sr.ports_begin = static_cast<uint32_t>(ports_.size());
    for (const RULE_PORT& p : r.ports) {
      // A single port becomes a range with equal ends. A range with from above to matches nothing,
      // but it still keeps the rule out of anyPort because the list is not empty.
      SPortRange pr = p.is_range ? SPortRange{p.from, p.to} : SPortRange{p.port, p.port};
      ports_.push_back(pr);
      rulePorts[i].push_back(pr);
    }
    sr.ports_end = static_cast<uint32_t>(ports_.size());
    if (r.ports.empty()) SetBit(anyPort.data(), i);

    sr.programs_begin = static_cast<uint32_t>(programs_.size());
    bool programKeyless = r.programs.empty();
    for (const RULE_PROGRAM& p : r.programs) {
      // Stores an offset rather than a pointer, because program_chars_ may move in memory while it
      // grows.
      programs_.push_back({p.type, static_cast<uint32_t>(p.value.size()), static_cast<uint32_t>(program_chars_.size())});
      for (char c : p.value) program_chars_.push_back(static_cast<char>(AsciiLower(static_cast<unsigned char>(c))));
      uint64_t h = Fnv(p.value);
      if (p.type == RULE_PROGRAM::kFilePath) {
        program_keys_[Key(h, kTagFilePath)].push_back(static_cast<uint32_t>(i));
      } else if (p.type == RULE_PROGRAM::kFileName) {
        program_keys_[Key(h, kTagFileName)].push_back(static_cast<uint32_t>(i));
      } else if (p.type == RULE_PROGRAM::kFolderPath) {
        // A folder ending in '/' is one of the slash-ended beginnings of a matching
        // path; any other (only the empty one after publication) is not keyed.
        if (!p.value.empty() && p.value.back() == '/')
          program_keys_[Key(h, kTagFolder)].push_back(static_cast<uint32_t>(i));
        else
          programKeyless = true;
      }
    }
    sr.programs_end = static_cast<uint32_t>(programs_.size());
    // Set for a rule without programs and for one with an entry that has no key. In the second
    // case Accepts still checks the program.
    if (programKeyless) SetBit(any_program_.data(), i);

    sr.targets_begin = static_cast<uint32_t>(targets_.size());
    if (r.targets.empty()) SetBit(any_target_.data(), i);
    for (const ADDR_RANGE& a : r.targets) {
      STarget& t = targets_.emplace_back();
      // Only ranges and host names are handled here; Normalize has turned subnets into ranges
      // beforehand.
      if (a.type == ADDR_RANGE::kRange && a.from.is_v4 && a.to.is_v4) {
        t.kind = STarget::kV4;
        t.lo4 = a.from.v4();
        t.hi4 = a.to.v4();
        SetBit(v4_rules_.data(), i);
        ruleV4[i].push_back({t.lo4, t.hi4});
      } else if (a.type == ADDR_RANGE::kRange && !a.from.is_v4 && !a.to.is_v4) {
        t.kind = STarget::kV6;
        std::memcpy(t.lo6, a.from.addr, 16);
        std::memcpy(t.hi6, a.to.addr, 16);
        // IPv6 ranges get no interval index. This bit only says that the rule has such a range,
        // and Accepts compares the bounds.
        SetBit(v6_rules_.data(), i);
      } else if (a.type == ADDR_RANGE::kHostname) {
        t.kind = STarget::kName;
        t.pattern = &a.hostname;
        SetBit(name_rules_.data(), i);
        const std::string& p = a.hostname;
        // Only the text after the last wildcard is certain to end a matching name. "*.example.com"
        // leaves ".example.com" and is keyed by "com"; "mail.*" leaves nothing and "*host" has no
        // dot in its end, so both go to any_name_.
        size_t last = p.find_last_of("*?");
        if (last == std::string::npos) {
          name_keys_[Key(Fnv(p), kTagFullName)].push_back(static_cast<uint32_t>(i));  // the one name it matches
        } else if (p.find('.', last + 1) != std::string::npos) {
          // A dot in the literal end fixes the last label of every name it matches.
          name_keys_[Key(Fnv(LastLabel(std::string_view(p).substr(last + 1))), kTagLastLabel)].push_back(
              static_cast<uint32_t>(i));
        } else {
          SetBit(any_name_.data(), i);
        }
      }
    }
    sr.targets_end = static_cast<uint32_t>(targets_.size());
    rules_.push_back(sr);
  }

  // Ports: rules without a port list are in every interval.
  BuildIntervals(port_index_, rulePorts, indexLimitBytes);
  if (port_index_.enabled) {
    // A rule without ports contributes no range to the index, so without this step the
    // intersection in Match would drop it.
    for (size_t k = 0; k < port_index_.starts.size(); ++k)
      for (size_t w = 0; w < words_; ++w) port_index_.sets[k * words_ + w] |= anyPort[w];
  }
  BuildIntervals(v4_index_, ruleV4, indexLimitBytes);
}

// Cuts the number line wherever a range begins or has just ended, so the matching rules are
// constant between two cuts. Ranges 80-80 and 1-1023 give the starts 0, 1, 80, 81 and 1024; port
// 443 then falls into the interval from 81, which holds only the second rule.
void CRuleMatcher::BuildIntervals(SIntervalIndex& index, const std::vector<std::vector<SPortRange>>& perRule,
                                  uint64_t limit) {
  std::vector<uint64_t>& starts = index.starts;
  starts.push_back(0);
  for (const auto& ranges : perRule)
    for (const SPortRange& r : ranges)
      if (r.lo <= r.hi) {
        starts.push_back(r.lo);
        starts.push_back(uint64_t{r.hi} + 1);
      }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  // Estimates the size before allocating: 1000 starts and 200 rules (4 words) take 32000 bytes.
  // Above the limit the index is left unused and Match works with a coarser set, which costs time
  // but does not change the result.
  if (starts.size() * words_ * sizeof(uint64_t) > limit) {
    starts.clear();
    return;
  }
  index.sets.assign(starts.size() * words_, 0);
  for (size_t i = 0; i < perRule.size(); ++i) {
    for (const SPortRange& r : perRule[i]) {
      if (r.lo > r.hi) continue;
      // Both bounds were put into starts above, so the searches hit them exactly and the range
      // covers the intervals from a up to, but not including, b. With starts 0, 80 and 444, the
      // range 80-443 gives a = 1 and b = 2.
      size_t a = static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), uint64_t{r.lo}) - starts.begin());
      size_t b = static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), uint64_t{r.hi} + 1) -
                                     starts.begin());
      for (size_t k = a; k < b; ++k) SetBit(&index.sets[k * words_], i);
    }
  }
  index.enabled = true;
}

// May be called only for an enabled index, as the sets are empty otherwise. The start at 0
// guarantees that upper_bound is at least one past the beginning.
const uint64_t* CRuleMatcher::Lookup(const SIntervalIndex& index, uint64_t value) const {
  size_t k = static_cast<size_t>(std::upper_bound(index.starts.begin(), index.starts.end(), value) -
                                 index.starts.begin()) - 1;  // starts[0] is 0
  return &index.sets[k * words_];
}

void CRuleMatcher::SetKeyBits(const KeyIndex& index, uint64_t key, uint64_t* set) const {
  auto it = index.find(key);
  if (it == index.end()) return;
  for (uint32_t i : it->second) SetBit(set, i);
}

// The exact test behind the indexes. Protocol, ports, programs and targets must all agree; within
// a list one fitting entry is enough, and an empty list accepts everything.
bool CRuleMatcher::Accepts(const SRule& r, SFlow& f) const {
  if ((r.rule->action == ROUTING_RULE::kBlockUdp) == f.tcp) return false;

  if (r.ports_begin != r.ports_end) {
    bool ok = false;
    for (uint32_t k = r.ports_begin; k < r.ports_end && !ok; ++k) ok = ports_[k].lo <= f.port && f.port <= ports_[k].hi;
    if (!ok) return false;
  }

  if (r.programs_begin != r.programs_end) {
    bool ok = false;
    for (uint32_t k = r.programs_begin; k < r.programs_end && !ok; ++k) {
      const SProgram& p = programs_[k];
      const char* value = program_chars_.data() + p.offset;
      switch (p.type) {
        case RULE_PROGRAM::kFilePath:
          // Comparing the lengths first rejects most entries cheaply and keeps EqualLowered from
          // reading past the end of the path.
          ok = p.len == f.path_len && EqualLowered(value, f.path, p.len);
          break;
        case RULE_PROGRAM::kFolderPath:  // ends with '/' after publication
          // The path must be longer than the folder: "/apps/" accepts "/Apps/tool" but not
          // "/apps/" itself.
          ok = p.len < f.path_len && EqualLowered(value, f.path, p.len);
          break;
        case RULE_PROGRAM::kFileName:
          ok = p.len == f.file_len && EqualLowered(value, f.file, p.len);
          break;
        default:
          break;
      }
    }
    if (!ok) return false;
  }

  if (r.targets_begin == r.targets_end) return true;
  for (uint32_t k = r.targets_begin; k < r.targets_end; ++k) {
    const STarget& t = targets_[k];
    if (t.kind == STarget::kV4) {
      if (f.v4 && t.lo4 <= f.ip4 && f.ip4 <= t.hi4) return true;
    } else if (t.kind == STarget::kV6) {
      if (!f.v4 && std::memcmp(t.lo6, f.ip6, 16) <= 0 && std::memcmp(f.ip6, t.hi6, 16) <= 0) return true;
    } else if (t.kind == STarget::kName) {
      // Names may still be missing here, because Match skips gathering when the candidates got in
      // by address or have no targets. A rule that lists both kinds can then reach its pattern
      // first.
      f.GatherNames();
      for (const std::string& n : f.names)
        if (CCommon::patimat(t.pattern->c_str(), n.c_str())) return true;
    }
  }
  return false;
}

const ROUTING_RULE* CRuleMatcher::Match(const TCP_ADDR& target, const std::string& appPath, bool tcp,
                                        const char* assumedName) const {
  if (words_ == 0) return nullptr;
  SFlow f(target, appPath, tcp, assumedName);
  // Two rule sets per thread, reused from call to call.
  thread_local std::vector<uint64_t> scratch;
  // The buffer only grows and is shared by all matchers used on this thread, so its contents are
  // stale and both halves are overwritten before use.
  if (scratch.size() < 2 * words_) scratch.resize(2 * words_);
  uint64_t* cand = scratch.data();
  uint64_t* set = cand + words_;

  std::memcpy(cand, (tcp ? tcp_rules_ : udp_rules_).data(), words_ * sizeof(uint64_t));
  // Without the index no rule is removed for its port at this stage; Accepts checks the ports
  // anyway.
  if (port_index_.enabled) {
    const uint64_t* p = Lookup(port_index_, f.port);
    for (size_t w = 0; w < words_; ++w) cand[w] &= p[w];
  }

  // Programs: the path, its file name and every folder above it are keys.
  std::memcpy(set, any_program_.data(), words_ * sizeof(uint64_t));
  if (!program_keys_.empty()) {
    uint64_t h = kFnvBasis;
    for (size_t i = 0; i < f.path_len; ++i) {
      h = FnvStep(h, f.path[i]);
      // At a slash, h equals the hash of the folder text up to and including it. "/opt/app/run"
      // thus looks up "/", "/opt/" and "/opt/app/". A slash at the very end is skipped, in line
      // with the strict length test in Accepts.
      if (f.path[i] == '/' && i + 1 < f.path_len) SetKeyBits(program_keys_, Key(h, kTagFolder), set);
    }
    // After the loop h covers the whole path, so it needs no second hashing.
    SetKeyBits(program_keys_, Key(h, kTagFilePath), set);
    SetKeyBits(program_keys_, Key(Fnv(std::string_view(f.file, f.file_len)), kTagFileName), set);
  }
  for (size_t w = 0; w < words_; ++w) cand[w] &= set[w];

  // Targets: address ranges, then host names, gathered only when some
  // candidate depends on them.
  std::memcpy(set, any_target_.data(), words_ * sizeof(uint64_t));
  if (f.v4) {
    // The fallback set holds every rule with some IPv4 range, whether or not it contains the
    // address.
    const uint64_t* v4 = v4_index_.enabled ? Lookup(v4_index_, f.ip4) : v4_rules_.data();
    for (size_t w = 0; w < words_; ++w) set[w] |= v4[w];
  } else {
    for (size_t w = 0; w < words_; ++w) set[w] |= v6_rules_[w];
  }
  bool needNames = false;
  // True when a remaining candidate has a name pattern and was not already admitted by its targets
  // or the lack of them. Otherwise the name lookup is saved.
  for (size_t w = 0; w < words_ && !needNames; ++w) needNames = (cand[w] & name_rules_[w] & ~set[w]) != 0;
  if (needNames) {
    f.GatherNames();
    if (!f.names.empty()) {
      // Patterns without a usable key become candidates only if there is a name to test them
      // against.
      for (size_t w = 0; w < words_; ++w) set[w] |= any_name_[w];
      for (const std::string& n : f.names) {
        SetKeyBits(name_keys_, Key(Fnv(n), kTagFullName), set);
        SetKeyBits(name_keys_, Key(Fnv(LastLabel(n)), kTagLastLabel), set);
      }
    }
  }
  for (size_t w = 0; w < words_; ++w) cand[w] &= set[w];

  for (size_t w = 0; w < words_; ++w) {
    // Visits the set bits from lowest to highest, and so the rules in list order; bits & (bits -
    // 1) clears the lowest one. For 0b1100 these are rules 2 and 3.
    for (uint64_t bits = cand[w]; bits != 0; bits &= bits - 1) {
      size_t i = w * 64 + static_cast<size_t>(std::countr_zero(bits));
      // A candidate may come from a hash collision or a coarse set, so a refusal just moves on to
      // the next bit.
      if (Accepts(rules_[i], f)) return rules_[i].rule;
    }
  }
  return nullptr;
}

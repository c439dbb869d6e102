// The routing rules of a published rule set compiled for matching. Each flow
// first narrows the rules down with bit sets (by protocol, port, program and
// target) and then checks the remaining candidates in order, in full, so the
// first rule that passes every test is found without walking every rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/types.h"
#include "ruleset/rset.h"

class CRuleMatcher {
 public:
  // `rules` must stay unchanged while the matcher lives; subnets must have
  // been turned into ranges and folder paths must end with '/'.
  // Each interval index is given up (and its test made rule by rule) when its
  // bit sets would take more than `indexLimitBytes`.
  explicit CRuleMatcher(const CRoutingRules& rules, size_t indexLimitBytes = size_t{16} << 20);

  // The first rule whose protocol, ports, programs and targets all accept
  // the flow, or null. IPv4-mapped IPv6 targets count as IPv4.
  // `assumedName`, when given, is a name the program's own lookup would
  // give the target: the only name behind a pseudo target, one more beside
  // the learned names of any other.
  const ROUTING_RULE* Match(const TCP_ADDR& target, const std::string& appPath, bool tcp,
                            const char* assumedName = nullptr) const;

 private:
  struct SPortRange {
    uint32_t lo, hi;
  };
  struct SProgram {
    uint32_t type;
    uint32_t len;
    uint32_t offset;  // of the lower-cased value in program_chars_
  };
  struct STarget {
    enum : uint8_t { kV4, kV6, kName, kNever };
    uint8_t kind = kNever;
    uint32_t lo4 = 0, hi4 = 0;
    unsigned char lo6[16] = {}, hi6[16] = {};
    const std::string* pattern = nullptr;
  };
  struct SRule {
    const ROUTING_RULE* rule;
    uint32_t ports_begin, ports_end;
    uint32_t programs_begin, programs_end;  // empty = every program
    uint32_t targets_begin, targets_end;    // empty = every target
  };
  // Sorted interval starts with one rule bit set per interval; a value's set
  // is that of the last start not above it.
  struct SIntervalIndex {
    bool enabled = false;
    std::vector<uint64_t> starts;
    std::vector<uint64_t> sets;
  };
  struct SFlow;
  using KeyIndex = std::unordered_map<uint64_t, std::vector<uint32_t>>;

  void BuildIntervals(SIntervalIndex& index, const std::vector<std::vector<SPortRange>>& perRule, uint64_t limit);
  const uint64_t* Lookup(const SIntervalIndex& index, uint64_t value) const;
  void SetKeyBits(const KeyIndex& index, uint64_t key, uint64_t* set) const;
  bool Accepts(const SRule& r, SFlow& flow) const;

  size_t words_ = 0;  // per rule bit set
  std::vector<SRule> rules_;
  std::vector<SPortRange> ports_;
  std::vector<SProgram> programs_;
  std::string program_chars_;
  std::vector<STarget> targets_;

  std::vector<uint64_t> tcp_rules_, udp_rules_;
  SIntervalIndex port_index_;
  std::vector<uint64_t> any_program_;  // no program list, or one that no key can stand for
  KeyIndex program_keys_;
  std::vector<uint64_t> any_target_;  // no target list
  std::vector<uint64_t> v4_rules_, v6_rules_, name_rules_;
  SIntervalIndex v4_index_;
  std::vector<uint64_t> any_name_;  // a pattern that no key can stand for
  KeyIndex name_keys_;
};

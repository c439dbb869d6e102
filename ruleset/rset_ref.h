// The published rule set: normalised once on publication, then shared
// read-only by every flow thread through counted references. Answers which
// routing rule applies to a new flow and the name-resolution questions of the
// DNS interception.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "dns/hosts_file.h"
#include "foundation/counted_ref.h"
#include "foundation/types.h"
#include "ruleset/rset.h"

class CRuleMatcher;

class CRsetRef : public CCountedRef {
 public:
  // Takes ownership of `rset`; does not normalise it.
  explicit CRsetRef(CRset* rset);
  ~CRsetRef() override;
  CRsetRef(const CRsetRef&) = delete;
  CRsetRef& operator=(const CRsetRef&) = delete;

  CRset* rset;
  bool need_reverse_dns = false;  // some rule targets a host-name pattern

  // Names that never receive pseudo addresses.
  static const char* const special_hostnames[];
  static const int num_special_hostnames;
  // The currently published rule set or null; guarded by sockets_lock.
  static CRsetRef* pCurrent;

  static void Initialize();
  // Publishes `rset` (ownership passes) after normalising it; readers of the
  // previous rule set keep it until they release their references.
  static void SetUptodate(CRset* rset);
  // A new reference to the published rule set (Release() it), or null.
  static CRsetRef* GetUptodate();
  static void Cleanup();

  // The first rule that applies to a flow, or null. Runs without locks.
  // `assumedName`: a name the program's own lookup would give the target
  // (see CRuleMatcher::Match); the explainer asks about names this way.
  const ROUTING_RULE* ApplyFilters(const TCP_ADDR& target, const std::string& appPath, bool tcp,
                                   const char* assumedName = nullptr) const;
  static bool MatchHostNames(const char* pattern, const std::list<std::string>& names);
  // Whether a DNS query for `name` is answered with a pseudo address, and
  // whether local resolution is to be tried first.
  bool NeedPseudoDns(const char* name, bool* tryLocalFirst) const;
  // Whether an address of a local DNS answer lies in a spoofed range.
  bool IsSpoofed(const IP_ADDR& ip) const;
  // Whether a name belongs to the system resolver (answered by the hosts file holder).
  static bool NeedMacDns(const char* name) { return CHostsFileRef::NeedMacDns(name); }

  // The normalisation run on publication (public for the tests).
  void Normalize();

 private:
  std::unique_ptr<CRuleMatcher> matcher_;  // built on publication
};

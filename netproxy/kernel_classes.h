// Compiles the published rule set into the classes the kernel decides flows
// with: a program's class is the ordered list of the rules that can apply to
// its path, each reduced to its protocol, ports, address ranges, whether it
// has host-name patterns, and the verdict it leads to (left to the system,
// refused, or to the service). What does not fit the kernel's bounds is
// compiled as "to the service", so a class never leaves alone or refuses a
// flow that the service would decide otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "platform/flow_class.h"
#include "platform/flow_source.h"
#include "ruleset/rset.h"

class CRsetRef;

class CKernelClasses : public zlv::platform::FlowClassifier {
 public:
  CKernelClasses() = default;
  ~CKernelClasses();
  CKernelClasses(const CKernelClasses&) = delete;
  CKernelClasses& operator=(const CKernelClasses&) = delete;

  // The class of `path` under `rules` (published: normalised); false when
  // some of its rules did not fit and were compiled as "to the service".
  static bool Compile(const CRoutingRules& rules, const std::string& path, zlv_class* out);
  // Whether the rule's program list accepts `path` (an empty list accepts all).
  static bool ProgramMatches(const ROUTING_RULE& rule, const std::string& path);

  // Whether kernel programs decide flows at connect(): they ask for the
  // state of the rules (RulesState) from the moment they are attached.
  static bool Attached();

  // The published rule set and the status flag; holds the rule set it saw.
  void RulesState(uint64_t* version, bool* disabled) override;
  bool ClassOf(const std::string& path, zlv_class* out) override;

 private:
  CRsetRef* ref_ = nullptr;  // the rule set of the last RulesState, held
  bool told_ = false;         // the line on rules beyond the kernel's bounds is written
};

// The service run inside the test's own process, in the lab's client part:
// its tables' limits can be changed and its connectors counted. The pseudo
// range is routed out of eth0 (the lab has no default route), the rule set
// installed, and the provider started; it stops when the object goes.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <string>

#include "control/server.h"
#include "netproxy/provider.h"
#include "ruleset/rset.h"
#include "ruleset/rset_file.h"
#include "tests/netproxy/netproxy_lab.h"

namespace zlvtest {

class ServiceInProcess {
 public:
  ~ServiceInProcess() { provider_.StopProxy(); }
  // Call with ASSERT_NO_FATAL_FAILURE.
  void Start(const CRset& rset) {
    ASSERT_EQ(0, ::unshare(CLONE_NEWIPC));  // a status segment of its own
    ASSERT_EQ(0, RunProgram({"/usr/sbin/ip", "route", "add", "247.128.0.0/9", "dev", "eth0"}));
    InstallProduct(&rset);
    CProviderCore::LoadOptions();
    ASSERT_TRUE(CCryptKeyMnpl::LoadKey(ckey));
    zlv::platform::EnableOwnSocketMark();
    CProviderCore::SFailure failure;
    ASSERT_TRUE(provider_.Init(&failure)) << failure.reference << " " << failure.text;
    std::string err;
    ASSERT_TRUE(provider_.StartProxy(&err)) << err;
  }
  Provider& provider() { return provider_; }

 private:
  Provider provider_{zlv::platform::CreateSystemFlowSource()};
};

}  // namespace zlvtest

// The kernel's table of destinations with learned names: an address stays in
// it for as long as the service may keep a name for it, and a full table
// sends every flow to the service until each address learned meanwhile has
// had its time, never sooner.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "platform/flow_class.h"
#include "platform/linux/kernel_decider.h"
#include "tests/support/cgroup.h"
#include "tests/support/namespace.h"

namespace {

using zlv::platform::KernelDecider;

// No rules published: the decider only keeps its tables.
class NoRules : public zlv::platform::FlowClassifier {
 public:
  void RulesState(uint64_t* version, bool* disabled) override {
    *version = 0;
    *disabled = false;
  }
  bool ClassOf(const std::string&, ::zlv_class*) override { return false; }
};

int64_t Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

void Address(uint32_t n, unsigned char out[16]) {
  for (int i = 0; i < 16; ++i) out[i] = 0;
  out[0] = 0x20;
  out[1] = 0x01;
  out[12] = static_cast<unsigned char>(n >> 24);
  out[13] = static_cast<unsigned char>(n >> 16);
  out[14] = static_cast<unsigned char>(n >> 8);
  out[15] = static_cast<unsigned char>(n);
}

TEST(KernelLearned, AddressesLastAsLongAsTheirNamesAndAFullTableRecovers) {
  ZLV_IN_NAMESPACE({}, [] {
    zlvtest::TestCgroup cgroup;
    std::string why;
    if (!cgroup.Join(&why)) GTEST_SKIP() << why;
    NoRules rules;
    KernelDecider decider;
    ASSERT_TRUE(decider.Start(&rules, cgroup.path(), &why)) << why;
    decider.StopThread();  // the test sweeps itself, at times of its choosing

    unsigned char a[16];
    const int64_t t0 = Now();
    Address(1, a);
    decider.AddressLearned(a, 100);
    Address(2, a);
    decider.AddressLearned(a, 300);
    decider.ExpireLearned(t0 + 50);
    EXPECT_EQ(2u, decider.LearnedCount());
    // Learned again, the first address's time starts again.
    Address(1, a);
    decider.AddressLearned(a, 500);
    decider.ExpireLearned(t0 + 302);
    EXPECT_EQ(1u, decider.LearnedCount());
    decider.ExpireLearned(t0 + 502);
    EXPECT_EQ(0u, decider.LearnedCount());
    EXPECT_FALSE(decider.NamesUnknown());

    // Full: one address past the table puts every flow in the service's
    // hands until that address's time is over, though others expire sooner.
    for (uint32_t n = 0; n < ZLV_MAX_LEARNED; ++n) {
      Address(10 + n, a);
      decider.AddressLearned(a, 100);
    }
    EXPECT_FALSE(decider.NamesUnknown());
    Address(1, a);
    decider.AddressLearned(a, 1000);
    EXPECT_TRUE(decider.NamesUnknown());
    decider.ExpireLearned(Now() + 200);
    EXPECT_EQ(0u, decider.LearnedCount());
    EXPECT_TRUE(decider.NamesUnknown());
    decider.ExpireLearned(Now() + 1002);
    EXPECT_FALSE(decider.NamesUnknown());
    // Room again: addresses are kept one by one again.
    decider.AddressLearned(a, 100);
    EXPECT_EQ(1u, decider.LearnedCount());
    EXPECT_FALSE(decider.NamesUnknown());
    decider.Detach();
  });
}

}  // namespace

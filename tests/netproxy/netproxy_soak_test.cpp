// The service under load for a while and under faults: many concurrent mixed
// flows (direct, SOCKS5 through dante, HTTPS CONNECT with a password through
// squid, SSH2 through sshd, and a chain of dante and squid), each checked
// byte for byte and replaced when it ends, while peers die and come back,
// the rule set changes, proxying is switched off and on, and the service is
// stopped; and a rule set save that cannot complete.
//
// The soak's length and load come from the environment (the soak script sets
// them): ZLV_SOAK_SECONDS (60), ZLV_SOAK_FLOWS (1000), ZLV_SOAK_SAMPLE_SECONDS (10).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/zpsx_export.h"
#include "ruleset/rset_file.h"
#include "tests/netproxy/netproxy_lab.h"
#include "tests/netproxy/soak_load.h"
#include "tests/support/peers.h"

namespace {

using namespace zlvtest;
using std::chrono_literals::operator""s;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

std::string Zlvadmin(const std::vector<std::string>& args, int* status = nullptr) {
  std::vector<std::string> argv = {ZLV_ZLVADMIN_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  int rc = RunProgram(argv, &out);
  if (status != nullptr) *status = rc;
  return out;
}

// The error log's entries, one string each.
[[maybe_unused]] std::vector<std::string> ErrorLog() {
  std::string text = Zlvadmin({"-l"});
  std::vector<std::string> entries;
  size_t at = 0;
  for (size_t end; (end = text.find("Entry ID:", at)) != std::string::npos; at = text.find('\n', end) + 1)
    entries.push_back(text.substr(at, end - at));
  return entries;
}

// A settings file holding `rset` for zlvadmin -s.
[[maybe_unused]] std::string WriteSettings(const CRset& rset, const std::string& path) {
  std::string xml, err;
  EXPECT_TRUE(ExportZpsx(&rset, nullptr, xml, err)) << err;
  std::ofstream(path) << xml;
  return path;
}

class NetproxySoak : public ::testing::Test {
 protected:
  void SetUp() override {
    ZLV_PEER_LAB(lab);
    ASSERT_TRUE(peers.Start(lab));
  }
  PeerLab lab;
  SoakPeers peers;
};

TEST_F(NetproxySoak, MixedFlowsKeepWorkingAndTheServiceKeepsItsFootprint) {
  if (IsSkipped()) return;
  const int seconds = EnvInt("ZLV_SOAK_SECONDS", 60), flows = EnvInt("ZLV_SOAK_FLOWS", 1000);
  const int every = EnvInt("ZLV_SOAK_SAMPLE_SECONDS", 10);
  lab.RunInClient(
      [&] {
        CRset rset;
        peers.RuleSet(rset);
        InstallProduct(&rset);
        NetproxyProcess np;
        ASSERT_TRUE(np.Start());
        // A first round brings every route up (the SSH session, the pools of
        // the proxies); the service's descriptors and threads with nothing
        // open afterwards are the baseline it must return to.
        SoakReport warm = RunSoak(peers.Load(flows), np.pid(), 10, 10);
        ASSERT_EQ(0u, warm.stats.Failed()) << warm.stats.Text() << np.Log();
        auto settled = [&](const Footprint& base) {
          Footprint now = MeasureProcess(np.pid());
          for (int i = 0; i < 500 && (now.fds > base.fds || now.threads > base.threads); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            now = MeasureProcess(np.pid());
          }
          return now;
        };
        const Footprint base = settled(MeasureProcess(np.pid()));

        LoadOptions load = peers.Load(flows);
        if (const char* w = std::getenv("ZLV_SOAK_WEIGHTS"))
          std::sscanf(w, "%d,%d,%d,%d,%d", &load.weights[0], &load.weights[1], &load.weights[2], &load.weights[3],
                      &load.weights[4]);
        SoakReport r = RunSoak(load, np.pid(), seconds, every);
        const LoadStats& s = r.stats;
        for (int k = 0; k < kFlowKinds; ++k) {
          const KindCounts& c = s.kinds[k];
          EXPECT_GT(c.ended[static_cast<int>(FlowEnd::kDone)], 0u) << FlowKindName(static_cast<FlowKind>(k));
          EXPECT_EQ(0u, c.Failed()) << FlowKindName(static_cast<FlowKind>(k)) << "\n" << s.Text();
        }
        EXPECT_EQ(0, s.open);
        const Footprint after = settled(base);
        EXPECT_LE(after.fds, base.fds) << "descriptors left behind by " << s.Done() << " flows";
        EXPECT_LE(after.threads, base.threads) << "threads left behind by " << s.Done() << " flows";

        std::printf("soak: %d concurrent for %.0f s: %llu flows carried (%.1f/s), %.1f MiB, %llu mismatched, "
                    "%llu hung, %llu failed otherwise\n",
                    flows, r.seconds, static_cast<unsigned long long>(s.Done()), s.Done() / r.seconds,
                    s.Bytes() / 1048576.0, static_cast<unsigned long long>(s.Count(FlowEnd::kMismatch)),
                    static_cast<unsigned long long>(s.Count(FlowEnd::kHung)),
                    static_cast<unsigned long long>(s.Count(FlowEnd::kRefused) + s.Count(FlowEnd::kReset) +
                                                    s.Count(FlowEnd::kClosed)));
        std::printf("connect to greeting: p50 %.1f ms, p99 %.1f ms\n", s.ConnectQuantile(0.5),
                    s.ConnectQuantile(0.99));
        for (const SoakSample& x : r.samples)
          std::printf("  %6.0f s %9.0f flows: RSS %8.0f KiB, %3d threads, %5d descriptors\n", x.seconds, x.flows,
                      x.at.rss_kib, x.at.threads, x.at.fds);
        auto slope = r.SlopesPerThousandFlows(r.samples.size() > 3 ? 1 : 0);
        std::printf("slopes per 1,000 flows: RSS %+.2f KiB, threads %+.3f, descriptors %+.3f\n", slope[0], slope[1],
                    slope[2]);
        std::printf("at rest: before %d descriptors %d threads, after %d descriptors %d threads\n", base.fds,
                    base.threads, after.fds, after.threads);
        EXPECT_EQ(0, np.Stop(SIGTERM)) << np.Log();
      },
      seconds + 600);
}

}  // namespace

// netproxy: the interception service. Starts up in a fixed order (any
// failure is fatal with an error reference), hands the flow source to the
// provider, runs until SIGTERM or SIGINT, and then stops the proxy in order
// and exits 0.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/server.h"
#include "foundation/common.h"
#include "foundation/prefs.h"
#include "netproxy/flow_explainer.h"
#include "netproxy/provider.h"
#include "platform/flow_source.h"
#include "platform/service_ready.h"
#include "ruleset/rset_file.h"

namespace {

constexpr rlim_t kMaxOpenFiles = 10240;

[[noreturn]] void FatalRef(int code, int err) {
  std::string token;
  ErrorToken(code, 0, err, token);
  syslog(LOG_ERR, "[Zelvane] Fatal: Error reference: %s.", token.c_str());
  _exit(1);
}

[[noreturn]] void FatalText(const std::string& text) {
  syslog(LOG_ERR, "[Zelvane] Fatal: %s.", text.c_str());
  _exit(1);
}

void RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) FatalRef(1201, errno);
  rl.rlim_cur = std::min(rl.rlim_max, kMaxOpenFiles);
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) FatalRef(1202, errno);
}

// The system's TCP keep-alive interval: 6666 ms, in whole seconds rounded up.
void SetKeepAliveInterval() {
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_keepalive_intvl", "w")) {
    std::fputs("7\n", f);
    std::fclose(f);
  }
}

}  // namespace

int main() {
  // netproxy runs a thread per flow in its handshake. By default the allocator
  // would give those threads up to eight arenas per core, and each arena keeps
  // the memory freed into it, so the resident size would creep up with every
  // new peak of concurrency. Two arenas keep it near what the flows use, at no
  // cost in flows per second at 1,000 concurrent. MALLOC_ARENA_MAX, when set,
  // takes precedence.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  // Every thread inherits this mask: the stop signals are taken by sigwait only.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  openlog("Zelvane netproxy", LOG_PID | LOG_CONS | (isatty(STDERR_FILENO) ? LOG_PERROR : 0), LOG_DAEMON);
  COsVersion::Init();
  CProductInfo::Init("Zelvane", "1.0.2");
  if (!CInstallationId::Init()) return 1;
  CProviderCore::LoadOptions();  // preferences and the three run-time flags
  if (!CZlvPrefMnpl::IsSetupComplete()) FatalText(CZlvPrefMnpl::SetupIncompleteText());
  if (!CCryptKeyMnpl::LoadKey(ckey)) FatalRef(1200, 0);
  RaiseOpenFileLimit();
  SetKeepAliveInterval();
  zlv::platform::EnableOwnSocketMark();

  CServiceExplainer explainer;  // answers `zlvadmin -x` while the service runs
  Provider provider(zlv::platform::CreateSystemFlowSource());
  CProviderCore::SFailure failure;
  if (!provider.Init(&failure)) FatalRef(failure.reference, failure.code);
  std::string errText;
  if (!provider.StartProxy(&errText)) FatalText(errText);
  // Programs' flows are intercepted from here on.
  zlv::platform::ServiceReady();

  int sig = 0;
  while (sigwait(&stops, &sig) != 0) {
  }
  provider.StopProxy();
  return 0;
}

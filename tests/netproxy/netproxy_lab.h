// Helpers of the service tests: the product's files written inside the
// client namespace of the peer lab (installation, setup marker, key, rule
// set), the netproxy program started and stopped there, the packet-filter
// table looked up, and programs run with their output.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "ruleset/rset.h"
#include "tests/support/cgroup.h"

namespace zlvtest {

// Writes what setup leaves behind, and `rset` as the rule set file (null:
// none). Call inside the lab's client part.
void InstallProduct(const CRset* rset, bool setupComplete = true, bool withKey = true);

// The program runs with a /dev of its own whose "log" socket is read by
// the test: what it writes to the system log is kept in SystemLog(). Its
// kernel programs are attached to a throwaway cgroup that the calling
// process joins at Start, so they decide the flows of the test's programs
// only (none at all where no cgroup can be made).
class NetproxyProcess {
 public:
  NetproxyProcess();
  ~NetproxyProcess();
  // Starts the program (in a private IPC namespace of its own, under the
  // restrictions of the service's unit) and, with `waitReady`, waits until
  // its table is installed.
  bool Start(bool waitReady = true);
  // The program's hard open-file limit (it raises its own soft limit to it,
  // at most 10,240); 0 keeps the test's. Takes effect at the next Start.
  void LimitOpenFiles(unsigned limit) { open_files_ = limit; }
  // Whether flows are decided in the kernel (default); off, every flow goes
  // to the service. Takes effect at the next Start.
  void KernelDecisions(bool on) { kernel_ = on; }
  const TestCgroup& Cgroup() const { return cgroup_; }
  // Sends `sig` and waits; the exit status (-1 when it did not end in 60 s,
  // 128 + signal when killed).
  int Stop(int sig);
  // Waits for the program to end by itself; its exit status.
  int Wait(int seconds = 30);
  pid_t pid() const { return pid_; }
  // What the program wrote to standard error and to the system log.
  std::string Log() const;
  std::string SystemLog() const;

 private:
  pid_t pid_ = -1;
  unsigned open_files_ = 0;
  bool kernel_ = true;
  std::string log_ = "/tmp/netproxy.log";
  int syslog_fd_ = -1;
  mutable std::string syslog_;
  std::string syslog_path_ = "/tmp/netproxy-syslog.sock";
  // True when netproxy's readiness message arrived within 20 ms.
  bool ReadyMessage();
  int notify_fd_ = -1;
  std::string notify_name_;
  TestCgroup cgroup_;  // declared last: left once the program ended
};

// Whether the "zelvane" table is installed in this network namespace.
bool TableInstalled();

// Runs argv (absolute path first), with standard output into `out`; the exit
// status, -1 when it could not run.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr, int timeoutSeconds = 60);

// Copies a program to another path (creating its folders), so that the same
// binary can be told apart by its path.
bool CopyProgram(const std::string& from, const std::string& to);

// Connections to `addr`:`port` opened all at once, each sending one message
// ("ping"): echoed (left open and blocking), refused (reset or closed), or
// still waiting after 60 seconds (closed).
struct Burst {
  std::vector<int> echoed;
  int refused = 0;
  int waiting = 0;
};
Burst OpenAtOnce(const std::string& addr, int port, int count);

// The IPv4 socket address of `addr` (numeric) and `port`.
sockaddr_in Addr(const std::string& addr, int port);

// A proxy record for the rule set.
PROXY_SERVER Proxy(const std::string& name, uint32_t type, const std::string& host, int port);
// A rule for one program path (empty: every program) and an optional port.
ROUTING_RULE Rule(const std::string& name, uint32_t action, uint32_t programType = RULE_PROGRAM::kFilePath,
                  const std::string& program = "", int port = 0);

}  // namespace zlvtest

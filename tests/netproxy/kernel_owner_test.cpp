// A flow the kernel hands to the service names its program through the
// kernel's record of who connected the socket, however many descriptors the
// program holds; a flow the kernel left alone has no record; and a record
// whose process no longer runs the executable recorded is not believed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bpf/bpf.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/flow_class.h"
#include "platform/linux/kernel_decider.h"
#include "platform/linux/program_paths.h"
#include "tests/support/cgroup.h"
#include "tests/support/namespace.h"

namespace {

using zlv::platform::KernelDecider;
using zlv::platform::ProgramPathFinder;
using zlv::platform::SockAddr;

constexpr const char* kTarget = "10.9.0.1";  // the namespace's own, not loopback
const zlvtest::NsOptions kNet{true, {}};

// Rules are published and no program has a class: every flow but those to
// loopback goes to the service.
class Unclassified : public zlv::platform::FlowClassifier {
 public:
  void RulesState(uint64_t* version, bool* disabled) override {
    *version = 1;
    *disabled = false;
  }
  bool ClassOf(const std::string&, ::zlv_class*) override { return false; }
};

SockAddr Local(int fd) {
  SockAddr a;
  a.len = sizeof a.ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a.ss), &a.len);
  return a;
}

// A connection from this process to a listener of its own at `host`.
struct Connection {
  int client = -1, server = -1;
  SockAddr program, remote;
  Connection(int listener, const SockAddr& to) : remote(to) {
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&to.ss), to.len) != 0) return;
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    program = Local(client);
  }
  ~Connection() {
    ::close(client);
    ::close(server);
  }
};

int Listen(const char* host, SockAddr* at) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_TRUE(SockAddr::FromText(host, 0, at));
  EXPECT_EQ(0, ::bind(fd, reinterpret_cast<const sockaddr*>(&at->ss), at->len));
  EXPECT_EQ(0, ::listen(fd, 16));
  *at = Local(fd);
  return fd;
}

TEST(KernelOwners, AFlowHandedToTheServiceNamesItsProgramWithoutAScan) {
  ZLV_IN_NAMESPACE(kNet, [] {
    ASSERT_EQ(0, std::system("ip addr add 10.9.0.1/32 dev lo"));
    zlvtest::TestCgroup cgroup;
    std::string why;
    if (!cgroup.Join(&why)) GTEST_SKIP() << why;
    Unclassified rules;
    KernelDecider decider;
    ASSERT_TRUE(decider.Start(&rules, cgroup.path(), &why)) << why;
    ASSERT_GE(decider.OwnersFd(), 0);

    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    const std::string exe(self, static_cast<size_t>(n));
    // More descriptors than a lookup may look at.
    std::vector<int> held;
    for (int i = 0; i < 200; ++i) held.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    constexpr unsigned kBudget = 64;

    SockAddr target, loop;
    const int listener = Listen(kTarget, &target);
    const int loopListener = Listen("127.0.0.1", &loop);
    {
      Connection handed(listener, target);  // to the service, by the kernel's decision
      ASSERT_GE(handed.server, 0);
      ProgramPathFinder scanning(kBudget), recorded(kBudget);
      recorded.UseOwners(decider.OwnersFd());
      EXPECT_EQ("", scanning.Find(handed.program, handed.remote, true));
      EXPECT_EQ(1u, scanning.over_budget.load());
      EXPECT_EQ(exe, recorded.Find(handed.program, handed.remote, true));
      EXPECT_EQ(1u, recorded.by_owner.load());
      EXPECT_EQ(0u, recorded.over_budget.load());

      // Left alone, a loopback flow has no record.
      Connection alone(loopListener, loop);
      ASSERT_GE(alone.server, 0);
      recorded.Find(alone.program, alone.remote, true);
      EXPECT_EQ(1u, recorded.by_owner.load());
    }

    // A record naming a process that runs another file than the one
    // recorded (here: a child that has exec'd /bin/sleep) is not believed.
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(child, 0);
    Connection handed(listener, target);
    ASSERT_GE(handed.server, 0);
    uint64_t cookie = 0;
    socklen_t len = sizeof cookie;
    ASSERT_EQ(0, ::getsockopt(handed.client, SOL_SOCKET, SO_COOKIE, &cookie, &len));
    zlv_owner o{};
    ASSERT_EQ(0, bpf_map_lookup_elem(decider.OwnersFd(), &cookie, &o));
    EXPECT_EQ(static_cast<uint32_t>(::getpid()), o.tgid);
    // Wait for the exec before the record is pointed at the child.
    for (int i = 0; i < 100; ++i) {
      char link[4096] = {};
      if (::readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), link, sizeof link - 1) > 0 &&
          std::string(link) != exe)
        break;
      ::usleep(20000);
    }
    o.tgid = static_cast<uint32_t>(child);
    ASSERT_EQ(0, bpf_map_update_elem(decider.OwnersFd(), &cookie, &o, BPF_ANY));
    ProgramPathFinder recorded;
    recorded.UseOwners(decider.OwnersFd());
    recorded.Find(handed.program, handed.remote, true);
    EXPECT_EQ(0u, recorded.by_owner.load());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    for (int fd : held) ::close(fd);
    ::close(listener);
    ::close(loopListener);
    decider.Detach();
  });
}

}  // namespace

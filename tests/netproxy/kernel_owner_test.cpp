// A flow the kernel hands to the service names its program through the
// kernel's record of who connected the socket, without a look at any
// process's descriptors; a flow the kernel left alone has no record and is
// found among the descriptors as before; and a record whose process no
// longer runs the executable recorded is not believed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bpf/bpf.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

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
// On a tmpfs of root's, whose files the kernel and stat() agree on.
constexpr const char* kProgram = "/tmp/k/socat";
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

int Listen(const char* host, SockAddr* at) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_TRUE(SockAddr::FromText(host, 0, at));
  EXPECT_EQ(0, ::bind(fd, reinterpret_cast<const sockaddr*>(&at->ss), at->len));
  EXPECT_EQ(0, ::listen(fd, 16));
  at->len = sizeof at->ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at->ss), &at->len);
  return fd;
}

pid_t Spawn(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> v;
    for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    ::execv(v[0], v.data());
    _exit(127);
  }
  return pid;
}

void End(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A connection of the program to `to`, held open by it; its endpoint as
// this side's accepted socket sees it.
struct Connection {
  pid_t pid = -1;
  int server = -1;
  SockAddr program, remote;
  Connection(int listener, const SockAddr& to) : remote(to) {
    pid = Spawn({kProgram, "TCP4:" + to.Host() + ":" + std::to_string(to.Port()), "PIPE"});
    program.len = sizeof program.ss;
    server = ::accept4(listener, reinterpret_cast<sockaddr*>(&program.ss), &program.len, SOCK_CLOEXEC);
  }
  ~Connection() {
    ::close(server);
    End(pid);
  }
};

TEST(KernelOwners, AFlowHandedToTheServiceNamesItsProgramWithoutAScan) {
  ZLV_IN_NAMESPACE(kNet, [] {
    ASSERT_EQ(0, std::system("ip addr add 10.9.0.1/32 dev lo"));
    ::mkdir("/tmp/k", 0755);
    ASSERT_EQ(0, ::mount("tmpfs", "/tmp/k", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")) << std::strerror(errno);
    std::filesystem::copy_file("/usr/bin/socat", kProgram);
    zlvtest::TestCgroup cgroup;
    std::string why;
    if (!cgroup.Join(&why)) GTEST_SKIP() << why;
    Unclassified rules;
    KernelDecider decider;
    ASSERT_TRUE(decider.Start(&rules, cgroup.path(), &why)) << why;
    ASSERT_GE(decider.OwnersFd(), 0);

    SockAddr target, loop;
    const int listener = Listen(kTarget, &target);
    const int loopListener = Listen("127.0.0.1", &loop);
    {
      Connection handed(listener, target);  // to the service, by the kernel's decision
      ASSERT_GE(handed.server, 0);
      ProgramPathFinder finder;
      finder.UseOwners(decider.OwnersFd());
      EXPECT_EQ(kProgram, finder.Find(handed.program, handed.remote, true));
      EXPECT_EQ(1u, finder.by_owner.load());
      EXPECT_EQ(0u, finder.full_scans.load());

      // Left alone, a loopback flow has no record: found by a scan.
      Connection alone(loopListener, loop);
      ASSERT_GE(alone.server, 0);
      EXPECT_EQ(kProgram, finder.Find(alone.program, alone.remote, true));
      EXPECT_EQ(1u, finder.by_owner.load());
      EXPECT_EQ(1u, finder.full_scans.load());
    }

    // A record naming a process that runs another file than the one
    // recorded (here: one that has exec'd /bin/sleep) is not believed; the
    // flow's program is then found by a scan.
    const pid_t sleeper = Spawn({"/bin/sleep", "30"});
    ASSERT_GT(sleeper, 0);
    Connection handed(listener, target);
    ASSERT_GE(handed.server, 0);
    // The program's socket, as the kernel names it.
    uint64_t cookie = 0;
    {
      ProgramPathFinder finder;
      finder.UseOwners(decider.OwnersFd());
      ASSERT_EQ(kProgram, finder.Find(handed.program, handed.remote, true));
      ASSERT_EQ(1u, finder.by_owner.load());
    }
    zlv_owner o{}, next{};
    for (int fd = decider.OwnersFd(); bpf_map_get_next_key(fd, cookie != 0 ? &cookie : nullptr, &cookie) == 0;) {
      if (bpf_map_lookup_elem(fd, &cookie, &next) == 0 && next.tgid == static_cast<uint32_t>(handed.pid)) {
        o = next;
        break;
      }
    }
    ASSERT_EQ(static_cast<uint32_t>(handed.pid), o.tgid);
    for (int i = 0; i < 100; ++i) {  // the sleeper has exec'd
      char link[4096] = {};
      if (::readlink(("/proc/" + std::to_string(sleeper) + "/exe").c_str(), link, sizeof link - 1) > 0 &&
          std::string(link).find("sleep") != std::string::npos)
        break;
      ::usleep(20000);
    }
    o.tgid = static_cast<uint32_t>(sleeper);
    ASSERT_EQ(0, bpf_map_update_elem(decider.OwnersFd(), &cookie, &o, BPF_ANY));
    ProgramPathFinder finder;
    finder.UseOwners(decider.OwnersFd());
    EXPECT_EQ(kProgram, finder.Find(handed.program, handed.remote, true));
    EXPECT_EQ(0u, finder.by_owner.load());
    End(sleeper);

    ::close(listener);
    ::close(loopListener);
  });
}

}  // namespace

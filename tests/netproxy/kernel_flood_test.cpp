// A flood of programs the kernel has never seen: the posts that find the ring
// full are lost but posted again by the program's next flow, the
// classification keeps a bounded number of programs, and every program,
// evicted or not, is decided in the kernel once it has had its turn.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/flow_class.h"
#include "platform/linux/kernel_decider.h"
#include "tests/support/cgroup.h"
#include "tests/support/namespace.h"

extern char** environ;

namespace {

using zlv::platform::KernelDecider;

constexpr const char* kTarget = "10.9.0.1";  // the namespace's own, not loopback
constexpr int kPort = 7000;
constexpr size_t kMaxExes = 16;
constexpr uint32_t kRing = 4096;  // 128 posts
constexpr int kPrograms = 160;
const zlvtest::NsOptions kNet{true, {}};

// Every program's class refuses its TCP flows, so a flow decided in the
// kernel is refused at connect() while one the service decides connects
// (there is no packet filter here: the marked flow goes its way). Classes
// are handed out only once the gate opens.
class Gated : public zlv::platform::FlowClassifier {
 public:
  void RulesState(uint64_t* version, bool* disabled) override {
    *version = 1;
    *disabled = false;
  }
  bool ClassOf(const std::string&, ::zlv_class* c) override {
    std::unique_lock<std::mutex> l(m_);
    waiting_ = true;
    cv_.wait(l, [this] { return open_; });
    *c = ::zlv_class{};
    c->nrules = 1;
    c->rules[0].action = ZLV_REFUSE;
    c->rules[0].tcp = 1;
    c->rules[0].any_port = 1;
    c->rules[0].any_target = 1;
    return true;
  }
  bool Waiting() {
    std::lock_guard<std::mutex> l(m_);
    return waiting_;
  }
  void Open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  bool waiting_ = false;
};

// Runs `program` connecting to the target; 0 when it connected, 1 when the
// connection was refused.
int Connect(const std::string& program) {
  const std::string to = std::string("TCP4:") + kTarget + ":" + std::to_string(kPort);
  const char* argv[] = {program.c_str(), "-u", "/dev/null", to.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -rc;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(KernelFlood, NeverSeenProgramsStayBoundedAndEachIsDecidedInTheKernelInTurn) {
  ZLV_IN_NAMESPACE(kNet, [] {
    zlvtest::TestCgroup cgroup;
    std::string why;
    if (!cgroup.Join(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(0, std::system("ip addr add 10.9.0.1/32 dev lo"));
    // The programs' folder: a tmpfs of root's, whose files the kernel and
    // stat() agree on, so that its programs can be classified.
    ::mkdir("/tmp/k", 0755);
    ASSERT_EQ(0, ::mount("tmpfs", "/tmp/k", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")) << std::strerror(errno);
    std::vector<std::string> programs;
    for (int i = 0; i < kPrograms; ++i) {
      programs.push_back("/tmp/k/p" + std::to_string(i));
      std::filesystem::copy_file("/usr/bin/socat", programs.back());
    }

    // The target accepts and closes.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, kTarget, &a.sin_addr);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a)) << std::strerror(errno);
    ASSERT_EQ(0, ::listen(listener, 512));
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
      while (!stop) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      }
    });

    Gated rules;
    KernelDecider decider(kMaxExes, kRing);
    ASSERT_TRUE(decider.Start(&rules, cgroup.path(), &why)) << why;

    // While the classification is held up in its first program, a ring of
    // 128 posts fills and further posts are lost; every flow meanwhile goes
    // to the service.
    for (const std::string& p : programs) EXPECT_EQ(0, Connect(p)) << p;
    for (int i = 0; i < 3000 && !rules.Waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(rules.Waiting());
    rules.Open();

    // Each program in turn: its flows go to the service until its class is
    // in place, then the kernel refuses them. A program whose post was lost,
    // or that was forgotten to make room, posts itself again.
    size_t most = 0;
    for (const std::string& p : programs) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      int rc = 0;
      while ((rc = Connect(p)) == 0 && std::chrono::steady_clock::now() < deadline) {
        most = std::max(most, decider.ClassifiedCount());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (rc != 1) {
        ADD_FAILURE() << p << " is never decided in the kernel (" << rc << ")";
        break;
      }
      most = std::max(most, decider.ClassifiedCount());
    }
    EXPECT_EQ(kMaxExes, most);
    EXPECT_EQ(kMaxExes, decider.ClassifiedCount());
    EXPECT_EQ(kMaxExes, decider.KernelExeEntries());

    decider.StopThread();
    decider.Detach();
    stop = true;
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    ::close(listener);
    ::umount2("/tmp/k", MNT_DETACH);
  });
}

}  // namespace

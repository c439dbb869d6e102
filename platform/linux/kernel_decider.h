// Decides new flows at connect() in the kernel: eBPF programs on the
// cgroup-v2 connect and UDP send hooks leave alone or refuse what the rules
// certainly leave alone or refuse, and mark the rest for the packet filter to
// hand to the service. The links and maps belong to this object's
// descriptors (nothing is pinned), so the kernel detaches them when the
// process ends, however it ends.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/flow_source.h"

struct flow_decider;
struct ring_buffer;

namespace zlv::platform {

class KernelDecider {
 public:
  // The mark of sockets whose flows go to the service.
  static constexpr uint32_t kServiceMark = 0x5A4C0003;
  // Executables classified at once; past it the least recent is forgotten.
  static constexpr size_t kMaxExes = 4096;
  // The ring on which the kernel posts programs it has no class for; a post
  // that finds it full is lost, and the program's next flow posts it again.
  static constexpr uint32_t kRingBytes = 64 * 1024;

  // `maxExes` and `ringBytes` (a power of two, a page at least) bound the
  // classification; the defaults are the service's.
  explicit KernelDecider(size_t maxExes = kMaxExes, uint32_t ringBytes = kRingBytes)
      : max_exes_(maxExes), ring_bytes_(ringBytes) {}
  ~KernelDecider();
  KernelDecider(const KernelDecider&) = delete;
  KernelDecider& operator=(const KernelDecider&) = delete;

  // Loads the programs and attaches them to the cgroup-v2 folder `cgroup`
  // (empty: the hierarchy's root), deciding for the sockets of this
  // network namespace only. False with the reason; nothing stays loaded then.
  bool Start(FlowClassifier* classifier, const std::string& cgroup, std::string* why);
  // Ends the classification thread; the programs stay attached.
  void StopThread();
  // Detaches the programs and frees the maps.
  void Detach();
  bool Running() const { return skel_ != nullptr; }
  // Flows to `addr16` may be decided by a host name for the next `seconds`:
  // until then they go to the service. While the kernel's table of such
  // addresses is full, every flow counts as one whose name may be known,
  // until each address learned meanwhile has had its time.
  void AddressLearned(const unsigned char* addr16, uint32_t seconds);
  // Forgets the addresses whose time is over at `now` (seconds of the
  // monotonic clock); the classification thread calls it once a second.
  void ExpireLearned(int64_t now);
  size_t LearnedCount();
  // Executables classified now, as the classification keeps them and as
  // entries of the kernel's table (both generations).
  size_t ClassifiedCount() const { return classified_; }
  size_t KernelExeEntries() const;
  // The kernel's table of who handed each socket to the service, by the
  // socket's cookie (struct zlv_owner); -1 when the kernel keeps none.
  int OwnersFd() const;
  // Whether every flow counts as one whose host name may be known.
  bool NamesUnknown() const { return learned_full_; }

  // The root of the cgroup-v2 hierarchy from /proc/mounts; empty when none.
  static std::string CgroupRoot();

  // The device number as the kernel keeps it in its inodes.
  static uint32_t KernelDev(dev_t dev);
  // Whether the program at `path` can be told apart by its file alone: a
  // regular file of that device and inode with one link, in folders that
  // only root can change, so that no other user can give another path to
  // the same file nor this path to another file.
  static bool StableProgramFile(const std::string& path, uint32_t dev, uint64_t ino);

 private:
  struct ExeId {
    uint64_t ino;
    uint32_t dev;
    uint32_t igen;  // the inode's generation
    bool operator<(const ExeId& o) const {
      return ino != o.ino ? ino < o.ino : dev != o.dev ? dev < o.dev : igen < o.igen;
    }
  };
  struct Exe {
    std::string path;
    std::list<ExeId>::iterator age;
  };

  void Run();
  static int OnEvent(void* ctx, void* data, size_t size);
  void Classify(uint32_t tgid, ExeId id);
  // Puts `path`'s class into generation `gen`; false when it has none there.
  bool Place(const ExeId& id, const std::string& path, uint32_t gen);
  void Forget(const ExeId& id);
  // Lets the kernel post the executable again.
  void Unpost(const ExeId& id);
  void Republish(uint64_t version, bool disabled);
  void WriteConfig();

  const size_t max_exes_;
  const uint32_t ring_bytes_;
  std::atomic<size_t> classified_{0};
  FlowClassifier* classifier_ = nullptr;
  flow_decider* skel_ = nullptr;
  ring_buffer* ring_ = nullptr;
  int cgroup_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> learned_full_{false};

  // The addresses with learned names, by the time they are forgotten; under
  // learned_mutex_, like learned_full_'s changes.
  using Addr16 = std::array<unsigned char, 16>;
  std::mutex learned_mutex_;
  std::map<Addr16, int64_t> learned_until_;
  std::multimap<int64_t, Addr16> learned_by_time_;
  int64_t full_until_ = 0;  // the last time an address learned while full is forgotten
  uint32_t revision_ = 0;  // the kernel's revision map holds it
  void SetNamesUnknown(bool on);
  void ExpireLearnedLocked(int64_t now);
  // Tells the kernel that flows it left alone are to be decided again.
  void BumpRevisionLocked();

  // Below: the classification thread's own.
  uint64_t netns_cookie_ = 0;
  bool can_refuse_ = false;
  uint32_t generation_ = 0;
  uint64_t version_ = 0;
  bool disabled_ = false;
  bool class_log_ = false;  // the "too many classes" line was written
  std::map<ExeId, Exe> exes_;
  std::list<ExeId> ages_;  // least recently classified first
  std::map<std::string, uint32_t> classes_;  // compiled class bytes -> its number in the current generation
};

}  // namespace zlv::platform

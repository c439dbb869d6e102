#include "platform/linux/kernel_decider.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/flow_class.h"
#include "platform/linux/bpf/flow_decider.skel.h"

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

namespace zlv::platform {

namespace {

// Mirrors of the program's map keys and events.
struct ExeKey {
  uint64_t ino;
  uint32_t dev;
  uint32_t igen;
  uint32_t generation;
  uint32_t pad;
};
struct ExeEvent {
  uint64_t ino;
  uint32_t dev;
  uint32_t igen;
  uint32_t tgid;
  uint32_t pad;
};

constexpr int kPollMs = 20;  // how soon a changed rule set or flag reaches the kernel

// libbpf's messages go nowhere: a failure is reported once, by the caller.
int Quiet(enum libbpf_print_level, const char*, va_list) { return 0; }

uint64_t NetnsCookie() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  if (::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) != 0) cookie = 0;
  ::close(fd);
  return cookie;
}

bool HasHelper(enum bpf_func_id id) {
  return libbpf_probe_bpf_helper(BPF_PROG_TYPE_CGROUP_SOCK_ADDR, id, nullptr) == 1;
}

std::string Errno(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// The inode number the kernel gives the first PID namespace.
constexpr ino_t kFirstPidNamespace = 0xEFFFFFFCu;

int64_t MonotonicSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

}  // namespace

KernelDecider::~KernelDecider() {
  StopThread();
  Detach();
}

std::string KernelDecider::CgroupRoot() {
  std::ifstream in("/proc/mounts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string dev, dir, type;
    if (f >> dev >> dir >> type && type == "cgroup2") return dir;
  }
  return std::string();
}

uint32_t KernelDecider::KernelDev(dev_t dev) {
  return (static_cast<uint32_t>(major(dev)) << 20) | static_cast<uint32_t>(minor(dev));
}

bool KernelDecider::StableProgramFile(const std::string& path, uint32_t dev, uint64_t ino) {
  if (path.empty() || path[0] != '/') return false;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_ino != ino ||
      KernelDev(st.st_dev) != dev)
    return false;
  // Every folder on the way: root's, and writable by nobody else, or sticky
  // (like /tmp) with the entry below it root's, which then only root can
  // rename or replace.
  size_t end = path.size();
  uid_t entryOwner = st.st_uid;
  for (;;) {
    size_t slash = path.rfind('/', end - 1);
    std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    struct stat d{};
    if (::lstat(dir.c_str(), &d) != 0 || !S_ISDIR(d.st_mode) || d.st_uid != 0) return false;
    if ((d.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !((d.st_mode & S_ISVTX) != 0 && entryOwner == 0)) return false;
    if (slash == 0) return true;
    end = slash;
    entryOwner = d.st_uid;
  }
}

bool KernelDecider::Start(FlowClassifier* classifier, const std::string& cgroup, std::string* why) {
  classifier_ = classifier;
  libbpf_set_print(Quiet);
  const enum bpf_func_id needed[] = {BPF_FUNC_get_netns_cookie, BPF_FUNC_getsockopt, BPF_FUNC_setsockopt,
                                     BPF_FUNC_get_current_task, BPF_FUNC_probe_read_kernel,
                                     BPF_FUNC_ringbuf_output, BPF_FUNC_map_lookup_elem};
  for (enum bpf_func_id id : needed) {
    if (!HasHelper(id)) {
      *why = std::string("the kernel lacks the BPF helper ") + std::to_string(static_cast<int>(id)) +
             " for connect programs (or BPF is not permitted)";
      return false;
    }
  }
  can_refuse_ = HasHelper(BPF_FUNC_set_retval);
  netns_cookie_ = NetnsCookie();
  if (netns_cookie_ == 0) {
    *why = "the network namespace has no cookie";
    return false;
  }
  const std::string dir = cgroup.empty() ? CgroupRoot() : cgroup;
  if (dir.empty()) {
    *why = "no cgroup-v2 hierarchy is mounted";
    return false;
  }
  cgroup_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cgroup_fd_ < 0) {
    *why = Errno(dir.c_str(), errno);
    return false;
  }
  skel_ = flow_decider::open();
  if (skel_ == nullptr) {
    *why = Errno("opening the kernel programs", errno);
    Detach();
    return false;
  }
  if (int err = bpf_map__set_max_entries(skel_->maps.unclassified, ring_bytes_); err != 0) {
    *why = Errno("sizing the ring buffer", -err);
    Detach();
    return false;
  }
  skel_->rodata->own_mark = kOwnSocketMark;
  skel_->rodata->service_mark = kServiceMark;
  skel_->rodata->can_refuse = can_refuse_ ? 1 : 0;
  // Without storage on sockets every send is decided in full.
  const bool canMemo = HasHelper(BPF_FUNC_sk_storage_get);
  skel_->rodata->can_memo = canMemo ? 1 : 0;
  if (!canMemo) bpf_map__set_autocreate(skel_->maps.memos, false);
  // Without sockets' cookies the service finds a flow's program among the
  // processes' descriptors.
  skel_->rodata->can_record = HasHelper(BPF_FUNC_get_socket_cookie) ? 1 : 0;
  // The classification reads /proc/PID/exe in this process's PID namespace,
  // by the number the process has there. In the first namespace that is the
  // global number, and every process of the machine can be read; elsewhere
  // the kernel gives the number in this namespace, for its own processes.
  struct stat ns{};
  const bool nsKnown = ::stat("/proc/self/ns/pid", &ns) == 0;
  if (nsKnown && ns.st_ino == kFirstPidNamespace) {
    skel_->rodata->post_mode = ZLV_POST_GLOBAL;
  } else if (nsKnown && HasHelper(BPF_FUNC_get_ns_current_pid_tgid)) {
    skel_->rodata->post_mode = ZLV_POST_NS;
    skel_->rodata->pidns_dev = ns.st_dev;
    skel_->rodata->pidns_ino = ns.st_ino;
  } else {
    syslog(LOG_NOTICE, "[Zelvane] Programs are not classified in the kernel from this PID namespace: their "
                       "flows all go to the service.");
  }
  if (int err = flow_decider::load(skel_); err != 0) {
    *why = Errno("loading the kernel programs", -err);
    Detach();
    return false;
  }
  WriteConfig();
  const std::pair<bpf_program*, bpf_link**> progs[] = {
      {skel_->progs.zlv_connect4, &skel_->links.zlv_connect4},
      {skel_->progs.zlv_connect6, &skel_->links.zlv_connect6},
      {skel_->progs.zlv_sendmsg4, &skel_->links.zlv_sendmsg4},
      {skel_->progs.zlv_sendmsg6, &skel_->links.zlv_sendmsg6}};
  for (const auto& [prog, link] : progs) {
    *link = bpf_program__attach_cgroup(prog, cgroup_fd_);
    if (*link == nullptr) {
      *why = Errno(("attaching to " + dir).c_str(), errno);
      Detach();
      return false;
    }
  }
  ring_ = ring_buffer__new(bpf_map__fd(skel_->maps.unclassified), &KernelDecider::OnEvent, this, nullptr);
  if (ring_ == nullptr) {
    *why = Errno("the ring buffer", errno);
    Detach();
    return false;
  }
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void KernelDecider::StopThread() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void KernelDecider::Detach() {
  if (ring_ != nullptr) ring_buffer__free(ring_);
  ring_ = nullptr;
  if (skel_ != nullptr) flow_decider::destroy(skel_);  // closes the links: the kernel detaches them
  skel_ = nullptr;
  if (cgroup_fd_ >= 0) ::close(cgroup_fd_);
  cgroup_fd_ = -1;
}

void KernelDecider::WriteConfig() {
  std::lock_guard<std::mutex> g(learned_mutex_);
  zlv_config c{};
  c.netns_cookie = netns_cookie_;
  c.generation = generation_;
  c.rules = version_ != 0;
  c.disabled = disabled_;
  c.names_unknown = learned_full_.load();
  uint32_t zero = 0;
  bpf_map__update_elem(skel_->maps.config, &zero, sizeof zero, &c, sizeof c, BPF_ANY);
  BumpRevisionLocked();
}

void KernelDecider::BumpRevisionLocked() {
  // After the change is in the maps: a send decided from then on reads the
  // new revision, and a memo made before it no longer matches.
  ++revision_;
  uint32_t zero = 0;
  bpf_map__update_elem(skel_->maps.revision, &zero, sizeof zero, &revision_, sizeof revision_, BPF_ANY);
}

void KernelDecider::SetNamesUnknown(bool on) {
  learned_full_ = on;
  // Written here too, so that the flag holds before the answer reaches the program.
  zlv_config c{};
  uint32_t zero = 0;
  if (bpf_map__lookup_elem(skel_->maps.config, &zero, sizeof zero, &c, sizeof c, 0) == 0) {
    c.names_unknown = on ? 1 : 0;
    bpf_map__update_elem(skel_->maps.config, &zero, sizeof zero, &c, sizeof c, BPF_ANY);
  }
  BumpRevisionLocked();
}

void KernelDecider::AddressLearned(const unsigned char* addr16, uint32_t seconds) {
  if (skel_ == nullptr) return;
  Addr16 a;
  std::memcpy(a.data(), addr16, a.size());
  const int64_t now = MonotonicSeconds();
  const int64_t until = now + seconds;
  std::lock_guard<std::mutex> g(learned_mutex_);
  ExpireLearnedLocked(now);
  if (auto it = learned_until_.find(a); it != learned_until_.end()) {
    // Known already: its time starts again.
    auto range = learned_by_time_.equal_range(it->second);
    for (auto t = range.first; t != range.second; ++t)
      if (t->second == a) {
        learned_by_time_.erase(t);
        break;
      }
    it->second = until;
    learned_by_time_.emplace(until, a);
    return;
  }
  uint8_t one = 1;
  if (!learned_full_ && bpf_map__update_elem(skel_->maps.learned, addr16, 16, &one, sizeof one, BPF_ANY) == 0) {
    learned_until_.emplace(a, until);
    learned_by_time_.emplace(until, a);
    BumpRevisionLocked();
    return;
  }
  // Full: every destination counts as one names were learned for, until
  // this address's time is over too.
  full_until_ = std::max(full_until_, until);
  if (learned_full_) return;
  syslog(LOG_NOTICE, "[Zelvane] Too many addresses with learned names: flows that host-name rules may "
                     "apply to all go to the service.");
  SetNamesUnknown(true);
}

void KernelDecider::ExpireLearned(int64_t now) {
  if (skel_ == nullptr) return;
  std::lock_guard<std::mutex> g(learned_mutex_);
  ExpireLearnedLocked(now);
}

void KernelDecider::ExpireLearnedLocked(int64_t now) {
  while (!learned_by_time_.empty() && learned_by_time_.begin()->first <= now) {
    const Addr16 a = learned_by_time_.begin()->second;
    learned_by_time_.erase(learned_by_time_.begin());
    learned_until_.erase(a);
    bpf_map__delete_elem(skel_->maps.learned, a.data(), a.size(), 0);
  }
  if (learned_full_ && now > full_until_ && learned_until_.size() < ZLV_MAX_LEARNED) SetNamesUnknown(false);
}

size_t KernelDecider::LearnedCount() {
  std::lock_guard<std::mutex> g(learned_mutex_);
  return learned_until_.size();
}

void KernelDecider::Run() {
  int64_t swept = 0;
  while (!stop_) {
    if (int64_t now = MonotonicSeconds(); now != swept) {
      ExpireLearned(now);
      swept = now;
    }
    uint64_t version = 0;
    bool disabled = false;
    classifier_->RulesState(&version, &disabled);
    if (version != version_ || disabled != disabled_) Republish(version, disabled);
    ring_buffer__poll(ring_, kPollMs);
  }
}

int KernelDecider::OnEvent(void* ctx, void* data, size_t size) {
  if (size < sizeof(ExeEvent)) return 0;
  ExeEvent ev;
  std::memcpy(&ev, data, sizeof ev);
  static_cast<KernelDecider*>(ctx)->Classify(ev.tgid, ExeId{ev.ino, ev.dev, ev.igen});
  return 0;
}

void KernelDecider::Classify(uint32_t tgid, ExeId id) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%u/exe", tgid);
  char buf[4096];
  ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
    // Gone already: the next connection of this program posts it again.
    Unpost(id);
    return;
  }
  const std::string path(buf, static_cast<size_t>(n));
  // A file other users can reach by another path, or replace, stays with the
  // service, which looks at every flow's path. So does an unstable one.
  if (!StableProgramFile(path, id.dev, id.ino)) return;
  if (auto it = exes_.find(id); it != exes_.end()) Forget(id);
  if (exes_.size() >= max_exes_ && !ages_.empty()) Forget(ages_.front());
  if (!Place(id, path, generation_)) return;  // posted again when the rules change
  ages_.push_back(id);
  exes_[id] = Exe{path, std::prev(ages_.end())};
  classified_ = exes_.size();
}

int KernelDecider::OwnersFd() const {
  return skel_ != nullptr && skel_->rodata->can_record != 0 ? bpf_map__fd(skel_->maps.owners) : -1;
}

size_t KernelDecider::KernelExeEntries() const {
  if (skel_ == nullptr) return 0;
  const int fd = bpf_map__fd(skel_->maps.exes);
  ExeKey key{}, next{};
  size_t n = 0;
  for (const void* prev = nullptr; bpf_map_get_next_key(fd, prev, &next) == 0; prev = &key) {
    key = next;
    ++n;
  }
  return n;
}

bool KernelDecider::Place(const ExeId& id, const std::string& path, uint32_t gen) {
  if (version_ == 0) return false;
  zlv_class c{};
  if (!classifier_->ClassOf(path, &c)) return false;
  const std::string bytes(reinterpret_cast<const char*>(&c), sizeof c);
  uint32_t number;
  if (auto it = classes_.find(bytes); it != classes_.end()) {
    number = it->second;
  } else {
    if (classes_.size() >= ZLV_MAX_CLASSES) {
      if (!class_log_)
        syslog(LOG_NOTICE, "[Zelvane] Too many program classes for the kernel: the flows of further programs go "
                           "to the service.");
      class_log_ = true;
      return false;
    }
    number = static_cast<uint32_t>(classes_.size());
    uint32_t slot = (gen & 1) * ZLV_MAX_CLASSES + number;
    if (bpf_map__update_elem(skel_->maps.classes, &slot, sizeof slot, &c, sizeof c, BPF_ANY) != 0) return false;
    classes_[bytes] = number;
  }
  ExeKey key{id.ino, id.dev, id.igen, gen & 1, 0};
  return bpf_map__update_elem(skel_->maps.exes, &key, sizeof key, &number, sizeof number, BPF_ANY) == 0;
}

void KernelDecider::Forget(const ExeId& id) {
  auto it = exes_.find(id);
  if (it == exes_.end()) return;
  ExeKey key{id.ino, id.dev, id.igen, generation_ & 1, 0};
  bpf_map__delete_elem(skel_->maps.exes, &key, sizeof key, 0);
  Unpost(id);
  ages_.erase(it->second.age);
  exes_.erase(it);
  classified_ = exes_.size();
}

void KernelDecider::Unpost(const ExeId& id) {
  ExeKey posted{id.ino, id.dev, id.igen, 0, 0};
  bpf_map__delete_elem(skel_->maps.posted, &posted, sizeof posted, 0);
}

void KernelDecider::Republish(uint64_t version, bool disabled) {
  const bool rebuild = version != version_;
  version_ = version;
  disabled_ = disabled;
  if (!rebuild) {
    WriteConfig();
    return;
  }
  // The next generation is filled while the kernel reads the current one,
  // then one write of the configuration switches over.
  const uint32_t old = generation_;
  const uint32_t next = old ^ 1;
  classes_.clear();
  class_log_ = false;
  std::vector<ExeId> dropped;
  for (auto& [id, exe] : exes_)
    if (!Place(id, exe.path, next)) dropped.push_back(id);
  generation_ = next;
  WriteConfig();
  for (auto& [id, exe] : exes_) {
    ExeKey key{id.ino, id.dev, id.igen, old & 1, 0};
    bpf_map__delete_elem(skel_->maps.exes, &key, sizeof key, 0);
  }
  for (const ExeId& id : dropped) {
    auto it = exes_.find(id);
    ages_.erase(it->second.age);
    exes_.erase(it);
  }
  classified_ = exes_.size();
  // Programs left unclassified under the old rules are posted again.
  ExeKey key{}, nextKey{};
  const int fd = bpf_map__fd(skel_->maps.posted);
  while (bpf_map_get_next_key(fd, nullptr, &nextKey) == 0) {
    key = nextKey;
    if (bpf_map_delete_elem(fd, &key) != 0) break;
  }
}

}  // namespace zlv::platform

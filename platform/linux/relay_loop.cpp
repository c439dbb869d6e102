// The relay loop on epoll: edge-triggered readiness on both descriptors of a
// pair; after every event the pair is pumped until neither direction can make
// progress. Each direction remembers whether its reading side may have bytes
// and its writing side room, from the events and the last EAGAIN, so an idle
// direction costs no call while the other one carries a download. A direction moves its bytes with splice(2) through a pipe, so
// they never enter this process; where a socket refuses that (EINVAL) it
// falls back to recv and send through a buffer. A direction holds a pipe or
// a buffer only while bytes are in flight; idle pipes wait in a small pool,
// never more than two per open pair, so an idle loop holds none.
#include "platform/relay_loop.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/flow_source.h"
#include "platform/peer_info.h"

namespace zlv::platform {

namespace {

constexpr int kConnReset = 54;  // the error a pair gets when the loop ends under it
constexpr size_t kPipePool = 64;  // idle pipes kept for the next burst

struct Pipe {
  int r = -1;
  int w = -1;
};

struct Direction {
  int from = -1;
  int to = -1;
  std::unique_ptr<char[]> buf;  // bytes received but not yet sent (recv/send)
  int off = 0;
  int len = 0;
  Pipe pipe;       // bytes spliced in but not yet out
  int piped = 0;
  bool no_splice = false;  // a socket of this direction refused splice
  bool held = false;       // reading waits for Release or Rebind
  bool eof = false;        // `from` reached its end
  bool readable = true;    // `from` has not answered EAGAIN since its last event
  bool writable = true;    // `to` has not answered EAGAIN since its last event
};

struct Pair;

// What an epoll event points at: one side of one pair.
struct Side {
  Pair* pair;
  Direction* reads;   // the direction this descriptor feeds
  Direction* writes;  // the direction that delivers to it
};

// A pair, or a watched datagram socket (`conn` = -1, `datagram` set).
struct Pair {
  uint64_t id = 0;
  RelayLoop::Received datagram;
  int flow = -1;
  int conn = -1;
  bool connecting = true;
  bool ended = false;
  RelayLoop::Closed closed;
  RelayLoop::Closed ended_too;  // from Rebind
  RelayLoop::Counted counted;
  Direction up;    // program -> connection
  Direction down;  // connection -> program
  Side flow_side{this, &up, &down};
  Side conn_side{this, &down, &up};
};

class EpollRelayLoop : public RelayLoop {
 public:
  EpollRelayLoop() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep_ < 0 || wake_ < 0) std::abort();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { Run(); });
    // Named, so that the processor time of the relaying can be told apart.
    ::pthread_setname_np(thread_.native_handle(), kThreadName);
  }

  ~EpollRelayLoop() override {
    {
      std::lock_guard<std::mutex> g(mutex_);
      stopping_ = true;
    }
    Wake();
    thread_.join();
    for (Pipe& pp : free_pipes_) ClosePipe(pp);
    ::close(wake_);
    ::close(ep_);
  }

  uint64_t Add(int flowFd, int connFd, Closed closed, bool held) override {
    auto p = std::make_unique<Pair>();
    p->flow = flowFd;
    p->conn = connFd;
    p->closed = std::move(closed);
    p->up.from = flowFd;
    p->up.to = connFd;
    p->up.held = held;
    p->down.from = connFd;
    p->down.to = flowFd;
    return Post(std::move(p));
  }

  void Release(uint64_t id) override {
    Command([this, id] {
      Pair* p = Find(id);
      if (p == nullptr) return;
      p->up.held = false;
      Pump(p);
    });
  }

  void Rebind(uint64_t id, int connFd, int retired, std::string pending, Counted counted, Closed ended) override {
    Command([this, id, connFd, retired, pending = std::move(pending), counted = std::move(counted),
             ended = std::move(ended)]() mutable {
      if (retired >= 0) ::close(retired);
      Pair* p = Find(id);
      if (p == nullptr) {
        ::close(connFd);
        if (ended) ended(kConnReset);
        return;
      }
      Reconnect(p, connFd, std::move(pending));
      p->counted = std::move(counted);
      p->ended_too = std::move(ended);
      if (!Watch(p, p->conn, &p->conn_side)) return Finish(p, errno != 0 ? errno : EIO);
      Pump(p);
    });
  }

  uint64_t AddDatagramSocket(int fd, Received received, Closed closed) override {
    auto p = std::make_unique<Pair>();
    p->flow = fd;
    p->connecting = false;
    p->datagram = std::move(received);
    p->closed = std::move(closed);
    return Post(std::move(p));
  }

  void Close(uint64_t id, int err) override {
    Command([this, id, err] {
      if (Pair* p = Find(id)) Finish(p, err);
    });
  }

  int Count() const override {
    std::lock_guard<std::mutex> g(mutex_);
    return count_;
  }

 private:
  // Hands a new pair to the loop's thread; its id.
  uint64_t Post(std::unique_ptr<Pair> p) {
    uint64_t id;
    {
      std::lock_guard<std::mutex> g(mutex_);
      id = p->id = ++next_id_;
      count_++;
      Pair* raw = p.release();
      commands_.push_back([this, raw] { Register(std::unique_ptr<Pair>(raw)); });
    }
    Wake();
    return id;
  }

  // Runs `f` on the loop's thread, after everything posted before it.
  void Command(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      commands_.push_back(std::move(f));
    }
    Wake();
  }

  void Wake() {
    uint64_t one = 1;
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;
  }

  Pair* Find(uint64_t id) {
    auto it = pairs_.find(id);
    return it == pairs_.end() ? nullptr : it->second.get();
  }

  void Run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0 && errno != EINTR) std::abort();
      for (int i = 0; i < n; ++i) {
        auto* side = static_cast<Side*>(events[i].data.ptr);
        if (side == nullptr) continue;
        Pair* p = side->pair;
        if (p->ended) continue;  // a pair closed earlier in this batch is skipped
        const uint32_t ev = events[i].events;
        if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) side->reads->readable = true;
        if (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) side->writes->writable = true;
        Pump(p);
      }
      bool stop = TakeCommands();
      ended_.clear();
      if (stop) break;
    }
    // Stopping: every pair still open ends with a reset.
    while (!pairs_.empty()) Finish(pairs_.begin()->second.get(), kConnReset);
    ended_.clear();
  }

  // Runs the commands posted by other threads; true when the loop is to end.
  bool TakeCommands() {
    uint64_t v;
    ssize_t r = ::read(wake_, &v, sizeof v);
    (void)r;
    std::vector<std::function<void()>> commands;
    bool stopping;
    {
      std::lock_guard<std::mutex> g(mutex_);
      commands.swap(commands_);
      stopping = stopping_;
    }
    for (auto& f : commands) f();
    return stopping;
  }

  static void NonBlocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  }

  bool Watch(Pair* p, int fd, Side* side) {
    NonBlocking(fd);
    epoll_event ev{};
    ev.events = p->datagram ? EPOLLIN | EPOLLET : EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = side;
    return ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  void Register(std::unique_ptr<Pair> p) {
    Pair* raw = p.get();
    pairs_[p->id] = std::move(p);
    errno = 0;
    bool ok = Watch(raw, raw->flow, &raw->flow_side);
    ok = ok && (raw->conn < 0 || Watch(raw, raw->conn, &raw->conn_side));
    if (!ok) return Finish(raw, errno != 0 ? errno : EIO);
    Pump(raw);
  }

  // Puts a connected `connFd` in place of the pair's connection. Nothing came
  // from the old one that the program has not been given: a held pair's
  // connection is only read by the loop for its end.
  void Reconnect(Pair* p, int connFd, std::string pending) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, p->conn, nullptr);
    ::close(p->conn);
    p->conn = connFd;
    p->connecting = false;
    for (Direction* d : {&p->up, &p->down}) {
      ReturnPipe(d);
      d->buf.reset();
      d->off = d->len = 0;
      d->eof = d->held = d->no_splice = false;
      d->readable = d->writable = true;
    }
    p->up.to = connFd;
    p->down.from = connFd;
    if (pending.empty()) return;
    p->down.len = static_cast<int>(pending.size());
    p->down.buf = std::make_unique<char[]>(pending.size());
    std::memcpy(p->down.buf.get(), pending.data(), pending.size());
  }

  // Moves bytes until no direction can go further; ends the pair when both
  // directions have ended or at an error.
  void Pump(Pair* p) {
    if (p->datagram) return ReceiveDatagrams(p);
    if (p->connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(p->conn, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) return Finish(p, err);
      sockaddr_storage peer;
      socklen_t plen = sizeof peer;
      if (::getpeername(p->conn, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
        if (errno == ENOTCONN) return;  // still connecting
        return Finish(p, errno);
      }
      p->connecting = false;
    }
    bool progress = true;
    while (progress) {
      progress = false;
      for (Direction* d : {&p->up, &p->down}) {
        int r = Step(p, d, &progress);
        if (r < 0) return;  // the pair has ended
      }
    }
  }

  // Hands every waiting datagram over; a refusal (an ICMP answer to an
  // earlier datagram) is not an end.
  void ReceiveDatagrams(Pair* p) {
    for (;;) {
      ssize_t n = ::recv(p->flow, dgram_buf_, sizeof dgram_buf_, 0);
      if (n < 0) {
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        if (errno != EAGAIN) Finish(p, errno);
        return;
      }
      p->datagram(std::span<const unsigned char>(dgram_buf_, static_cast<size_t>(n)));
    }
  }

  // A pipe of the pool or a new one; false when none can be had.
  bool TakePipe(Direction* d) {
    if (d->pipe.r >= 0) return true;
    if (!free_pipes_.empty()) {
      d->pipe = free_pipes_.back();
      free_pipes_.pop_back();
      return true;
    }
    int fds[2];
    // The system's default pipe (16 pages) measured as well as larger ones.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    d->pipe = {fds[0], fds[1]};
    return true;
  }

  // Back to the pool once empty.
  void ReturnPipe(Direction* d) {
    if (d->pipe.r < 0) return;
    if (d->piped == 0 && free_pipes_.size() < std::min(kPipePool, 2 * pairs_.size()))
      free_pipes_.push_back(d->pipe);
    else
      ClosePipe(d->pipe);
    d->pipe = {};
    d->piped = 0;
  }

  static void ClosePipe(Pipe& pp) {
    ::close(pp.r);
    ::close(pp.w);
    pp = {};
  }

  void Count(Pair* p, Direction* d, long long n) {
    if (!p->counted) return;
    if (d == &p->up)
      p->counted(n, 0);
    else
      p->counted(0, n);
  }

  // Sends what a direction holds; 1 when it holds nothing more, 0 when the
  // receiver is full, -1 when the pair ended.
  int Flush(Pair* p, Direction* d, bool* progress) {
    while (d->len > 0) {
      ssize_t n = ::send(d->to, d->buf.get() + d->off, static_cast<size_t>(d->len), MSG_NOSIGNAL);
      if (n < 0) return Failed(p, &d->writable);
      d->off += static_cast<int>(n);
      d->len -= static_cast<int>(n);
      *progress = true;
      Count(p, d, n);
      if (d->len == 0) {
        d->off = 0;
        d->buf.reset();
      }
    }
    while (d->piped > 0) {
      ssize_t n = ::splice(d->pipe.r, nullptr, d->to, nullptr, static_cast<size_t>(d->piped),
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0) return Failed(p, &d->writable);
      d->piped -= static_cast<int>(n);
      *progress = true;
      Count(p, d, n);
    }
    ReturnPipe(d);
    return 1;
  }

  // After a failed call: 0 for "try again later" (after the next event when
  // `ready` is now false), else ends the pair, -1.
  int Failed(Pair* p, bool* ready) {
    if (errno == EAGAIN) *ready = false;
    if (errno == EAGAIN || errno == EINTR) return 0;
    Finish(p, errno);
    return -1;
  }

  // Reads at most kMaxInFlight bytes into the direction: the count, 0 at the
  // end, -1 with errno.
  ssize_t Fill(Direction* d) {
    if (!d->no_splice && TakePipe(d)) {
      ssize_t n = ::splice(d->from, nullptr, d->pipe.w, nullptr, kMaxInFlight, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) d->piped = static_cast<int>(n);
      if (n >= 0 || errno != EINVAL) return n;
      d->no_splice = true;  // this kind of socket is copied
    }
    if (!d->buf) d->buf = std::make_unique<char[]>(kMaxInFlight);
    ssize_t n = ::recv(d->from, d->buf.get(), kMaxInFlight, 0);
    if (n > 0) d->len = static_cast<int>(n);
    return n;
  }

  // One step of one direction; -1 when the pair ended meanwhile.
  int Step(Pair* p, Direction* d, bool* progress) {
    if (d->len > 0 || d->piped > 0) return d->writable && Flush(p, d, progress) < 0 ? -1 : 0;
    if (d->eof || d->held || !d->readable) return 0;
    ssize_t n = Fill(d);
    if (n < 0) {
      ReturnPipe(d);
      d->buf.reset();
      return Failed(p, &d->readable) < 0 ? -1 : 0;
    }
    *progress = true;
    if (n > 0) return 0;
    ReturnPipe(d);
    d->buf.reset();
    d->eof = true;
    Direction* other = d == &p->up ? &p->down : &p->up;
    // A held pair whose connection ended is carried on as any other: the
    // program's bytes go on and meet that end.
    other->held = false;
    if (other->eof) {
      Finish(p, 0);
      return -1;
    }
    ::shutdown(d->to, SHUT_WR);
    return 0;
  }

  void Finish(Pair* p, int err) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, p->flow, nullptr);
    if (p->datagram) {
      ::close(p->flow);
    } else {
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, p->conn, nullptr);
      if (err != 0)
        ResetAndClose(p->flow);
      else
        ::close(p->flow);
      ::close(p->conn);
      for (Direction* d : {&p->up, &p->down}) {
        if (d->pipe.r >= 0) ClosePipe(d->pipe);  // may still hold bytes
        d->piped = 0;
      }
    }
    // Kept until the current batch of events is done: later events of the
    // batch may still point at it.
    p->ended = true;
    ended_.push_back(std::move(pairs_.extract(p->id).mapped()));
    while (free_pipes_.size() > 2 * pairs_.size()) {
      ClosePipe(free_pipes_.back());
      free_pipes_.pop_back();
    }
    {
      std::lock_guard<std::mutex> g(mutex_);
      count_--;
    }
    if (p->ended_too) p->ended_too(err);
    if (p->closed) p->closed(err);
  }

  int ep_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::unordered_map<uint64_t, std::unique_ptr<Pair>> pairs_;  // loop thread only
  std::vector<std::unique_ptr<Pair>> ended_;                    // loop thread only
  std::vector<Pipe> free_pipes_;                                // loop thread only
  unsigned char dgram_buf_[65536];                               // loop thread only

  mutable std::mutex mutex_;
  std::vector<std::function<void()>> commands_;
  uint64_t next_id_ = 0;
  int count_ = 0;
  bool stopping_ = false;
};

}  // namespace

std::unique_ptr<RelayLoop> CreateRelayLoop() { return std::make_unique<EpollRelayLoop>(); }

int ConnectMarked(const sockaddr* addr, unsigned len, bool ownListener) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // Before the connection exists: the listener may accept it at once.
  if (ownListener) VouchOwnSocket(fd);
  if (!MarkOwnSocket(fd) || (::connect(fd, addr, len) != 0 && errno != EINPROGRESS)) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace zlv::platform

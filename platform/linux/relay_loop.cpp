// The relay loop on epoll: edge-triggered readiness on both descriptors of a
// pair; after every event the pair is pumped until neither direction can make
// progress. A direction's buffer exists only while bytes are in flight.
#include "platform/relay_loop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/flow_source.h"

namespace zlv::platform {

namespace {

constexpr int kConnReset = 54;  // the error a pair gets when the loop ends under it

struct Direction {
  int from = -1;
  int to = -1;
  std::unique_ptr<char[]> buf;
  int off = 0;
  int len = 0;
  bool eof = false;  // `from` reached its end
};

struct Pair;

// What an epoll event points at: one side of one pair.
struct Side {
  Pair* pair;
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
  Direction up;    // program -> connection
  Direction down;  // connection -> program
  Side flow_side{this};
  Side conn_side{this};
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
  }

  ~EpollRelayLoop() override {
    {
      std::lock_guard<std::mutex> g(mutex_);
      stopping_ = true;
    }
    Wake();
    thread_.join();
    ::close(wake_);
    ::close(ep_);
  }

  uint64_t Add(int flowFd, int connFd, Closed closed) override {
    auto p = std::make_unique<Pair>();
    p->flow = flowFd;
    p->conn = connFd;
    p->closed = std::move(closed);
    p->up.from = flowFd;
    p->up.to = connFd;
    p->down.from = connFd;
    p->down.to = flowFd;
    return Post(std::move(p));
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
    {
      std::lock_guard<std::mutex> g(mutex_);
      closes_.push_back({id, err});
    }
    Wake();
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
      added_.push_back(std::move(p));
      count_++;
    }
    Wake();
    return id;
  }

  void Wake() {
    uint64_t one = 1;
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;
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
        if (!p->ended) Pump(p);  // a pair closed earlier in this batch is skipped
      }
      ended_.clear();
      if (TakeCommands()) break;
    }
    // Stopping: every pair still open ends with a reset.
    while (!pairs_.empty()) Finish(pairs_.begin()->second.get(), kConnReset);
  }

  // Applies the additions and closes posted by other threads; true when
  // the loop is to end.
  bool TakeCommands() {
    uint64_t v;
    ssize_t r = ::read(wake_, &v, sizeof v);
    (void)r;
    std::vector<std::unique_ptr<Pair>> added;
    std::vector<std::pair<uint64_t, int>> closes;
    bool stopping;
    {
      std::lock_guard<std::mutex> g(mutex_);
      added.swap(added_);
      closes.swap(closes_);
      stopping = stopping_;
    }
    for (auto& p : added) Register(std::move(p));
    for (auto [id, err] : closes) {
      auto it = pairs_.find(id);
      if (it != pairs_.end()) Finish(it->second.get(), err);
    }
    return stopping;
  }

  void Register(std::unique_ptr<Pair> p) {
    Pair* raw = p.get();
    pairs_[p->id] = std::move(p);
    for (int fd : {raw->flow, raw->conn}) {
      if (fd < 0) continue;
      int fl = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    }
    epoll_event ev{};
    ev.events = raw->datagram ? EPOLLIN | EPOLLET : EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &raw->flow_side;
    bool ok = ::epoll_ctl(ep_, EPOLL_CTL_ADD, raw->flow, &ev) == 0;
    ev.data.ptr = &raw->conn_side;
    ok = ok && (raw->conn < 0 || ::epoll_ctl(ep_, EPOLL_CTL_ADD, raw->conn, &ev) == 0);
    if (!ok) {
      Finish(raw, errno != 0 ? errno : EIO);
      return;
    }
    Pump(raw);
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

  // One step of one direction; -1 when the pair ended meanwhile.
  int Step(Pair* p, Direction* d, bool* progress) {
    if (d->len > 0) {
      ssize_t n = ::send(d->to, d->buf.get() + d->off, static_cast<size_t>(d->len), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return 0;
        Finish(p, errno);
        return -1;
      }
      d->off += static_cast<int>(n);
      d->len -= static_cast<int>(n);
      *progress = true;
      if (d->len == 0) {
        d->off = 0;
        d->buf.reset();
      }
      return 0;
    }
    if (d->eof) return 0;
    if (!d->buf) d->buf = std::make_unique<char[]>(kMaxInFlight);
    ssize_t n = ::recv(d->from, d->buf.get(), kMaxInFlight, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        d->buf.reset();
        return 0;
      }
      Finish(p, errno);
      return -1;
    }
    *progress = true;
    if (n > 0) {
      d->len = static_cast<int>(n);
      return 0;
    }
    d->buf.reset();
    d->eof = true;
    Direction* other = d == &p->up ? &p->down : &p->up;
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
    }
    // Kept until the current batch of events is done: later events of the
    // batch may still point at it.
    p->ended = true;
    ended_.push_back(std::move(pairs_.extract(p->id).mapped()));
    {
      std::lock_guard<std::mutex> g(mutex_);
      count_--;
    }
    if (p->closed) p->closed(err);
  }

  int ep_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::unordered_map<uint64_t, std::unique_ptr<Pair>> pairs_;  // loop thread only
  std::vector<std::unique_ptr<Pair>> ended_;                    // loop thread only
  unsigned char dgram_buf_[65536];                               // loop thread only

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Pair>> added_;
  std::vector<std::pair<uint64_t, int>> closes_;
  uint64_t next_id_ = 0;
  int count_ = 0;
  bool stopping_ = false;
};

}  // namespace

std::unique_ptr<RelayLoop> CreateRelayLoop() { return std::make_unique<EpollRelayLoop>(); }

int ConnectMarked(const sockaddr* addr, unsigned len) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (!MarkOwnSocket(fd) || (::connect(fd, addr, len) != 0 && errno != EINPROGRESS)) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace zlv::platform

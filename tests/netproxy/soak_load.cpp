/*
 * Drives many TCP flows at a target that speaks a small self-checking protocol, and measures what
 * the load costs a process. ServeSoakTarget greets each connection, sends a seeded download and
 * answers the upload with its hash. SoakLoad's thread keeps up to a set number of flows open,
 * checks what comes back and counts each ended flow by outcome. Both sides rebuild the payload
 * from the seed in the header, so none of it is stored. The statistics sit behind one mutex and
 * are read as snapshots. SoakPeers starts the proxies and builds the rules that map ports to them,
 * and RunSoak samples the process during a load.
 */
#include "tests/netproxy/soak_load.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "tests/netproxy/netproxy_lab.h"

namespace zlvtest {
namespace {

using Clock = std::chrono::steady_clock;

// Each flow kind has its own port, counted up from here in FlowKind order; the rules tell the
// kinds apart by port alone.
constexpr int kFirstPort = 7101;
constexpr char kGreeting[4] = {'Z', 'S', 'K', '1'};  // then the client's IPv4 address as the target saw it
constexpr size_t kGreetingLen = 8;
// First word of the client's header; the target drops a connection whose header starts otherwise.
constexpr uint32_t kMagic = 0x5a534b31;
constexpr size_t kHeaderLen = 24;  // magic, mode, up, down (32 bits each), seed (64)
constexpr size_t kTrailerLen = 8;  // hash of the upload as the target received it

// How a flow ends: the client closes after the trailer, waits for the
// target's close first, or half-closes after its upload and then waits.
enum Mode : uint32_t { kCloseAfterTrailer = 0, kWaitForClose = 1, kHalfClose = 2 };

// Scrambles 64 bits so that neighbouring inputs give unrelated outputs. FillStream relies on this,
// since it feeds in consecutive numbers.
uint64_t Mix(uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Byte `at` of the stream seeded with `key`.
void FillStream(uint64_t key, uint64_t at, unsigned char* out, size_t n) {
  // Each 8-byte word is computed from its index alone, so either side can start at any offset
  // after a partial send or receive. Byte 13, for example, is in word 13 / 8 = 1 at position 5, so
  // that word is shifted right by 40 bits.
  for (size_t i = 0; i < n; ++i, ++at) out[i] = static_cast<unsigned char>(Mix(key + at / 8) >> (8 * (at % 8)));
}

// Odd keys for uploads and even ones for downloads, so the two directions of one flow start from
// different words.
uint64_t UpKey(uint64_t seed) { return seed * 2 + 1; }
uint64_t DownKey(uint64_t seed) { return seed * 2; }

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
// Continues the hash in *h, so the result does not depend on how the stream was cut into pieces.
// Sender and receiver see different piece sizes and still agree.
void Fnv(uint64_t* h, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) *h = (*h ^ p[i]) * 0x100000001b3ull;
}

// Most significant byte first, whatever the host's byte order; Get32 and Get64 read it back the
// same way.
void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
void Put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}
uint32_t Get32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | p[i];
  return v;
}
uint64_t Get64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// ---- the target ----

struct TargetConn {
  int fd;
  unsigned char head[kHeaderLen];
  // The header may arrive in pieces; the fields below are valid only once this reaches kHeaderLen.
  size_t head_got = 0;
  uint32_t mode = 0, up = 0, down = 0;
  uint64_t seed = 0;
  // Bytes received after the header, and their running hash, which becomes the trailer.
  uint64_t up_got = 0, up_hash = kFnvBasis;
  std::string out;  // greeting and trailer waiting to go
  uint64_t down_sent = 0;
  // The flags only go from false to true: eof is the client's end of stream, shut our own, and bad
  // marks an upload longer than announced.
  bool eof = false, trailer_queued = false, shut = false, bad = false;
};

// Moves what it can; false when the connection is finished or broken.
bool ServeConn(TargetConn& c) {
  unsigned char buf[65536];
  // Reads until the socket is empty. The connection is registered edge-triggered, so data left
  // behind here would bring no further event.
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return false;
    if (n == 0) {
      c.eof = true;
      break;
    }
    // One read may hold the end of the header and the start of the upload; off marks where the
    // upload begins in buf.
    size_t off = 0;
    if (c.head_got < kHeaderLen) {
      size_t take = std::min(kHeaderLen - c.head_got, static_cast<size_t>(n));
      std::memcpy(c.head + c.head_got, buf, take);
      c.head_got += take;
      off = take;
      if (c.head_got == kHeaderLen) {
        if (Get32(c.head) != kMagic) return false;
        c.mode = Get32(c.head + 4);
        c.up = Get32(c.head + 8);
        c.down = Get32(c.head + 12);
        c.seed = Get64(c.head + 16);
      }
    }
    size_t rest = static_cast<size_t>(n) - off;
    if (rest > 0 && c.up_got + rest > c.up) c.bad = true;  // more than announced
    Fnv(&c.up_hash, buf + off, rest);
    c.up_got += rest;
  }
  const bool headed = c.head_got == kHeaderLen;
  // End of stream is normal only after the whole upload; a client may then still be waiting for
  // the download and the trailer.
  if (c.eof && (!headed || c.up_got < c.up)) return false;  // the client gave up
  // Returns false only on a broken connection. True may also mean that the socket is full, so
  // callers look at c.out to see whether everything went.
  auto flush = [&c] {
    while (!c.out.empty()) {
      ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      if (w <= 0) return false;
      c.out.erase(0, static_cast<size_t>(w));
    }
    return true;
  };
  // The greeting, then the download.
  if (!flush()) return false;
  // Waits for c.out to empty, because download bytes sent ahead of the rest of the greeting would
  // break the order the client expects.
  while (headed && c.out.empty() && c.down_sent < c.down) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, c.down - c.down_sent));
    FillStream(DownKey(c.seed), c.down_sent, buf, n);
    ssize_t w = ::send(c.fd, buf, n, MSG_NOSIGNAL);
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) break;
    if (w <= 0) return false;
    // A short write just moves the offset; the next round generates the stream again from there.
    c.down_sent += static_cast<uint64_t>(w);
  }
  // The trailer, once everything came (after the client's half-close when it
  // announced one) and the download went.
  bool upDone = headed && c.up_got >= c.up && (c.mode != kHalfClose || c.eof);
  // Queued once only, as this point is reached again on later events. With an upload and download
  // of 0 bytes it is due as soon as the header is in, or after the client's half-close in that
  // mode.
  if (upDone && c.down_sent == c.down && !c.trailer_queued) {
    unsigned char t[kTrailerLen];
    // An overlong upload gets the inverted hash, which cannot equal the true one, so the client
    // reports a mismatch.
    Put64(t, c.bad ? ~c.up_hash : c.up_hash);
    c.out.append(reinterpret_cast<char*>(t), sizeof t);
    c.trailer_queued = true;
  }
  if (!flush()) return false;
  // Ends our direction only after the last trailer byte was handed to the socket, and lets a
  // client that waits for the close finish.
  if (c.trailer_queued && c.out.empty() && !c.shut) {
    ::shutdown(c.fd, SHUT_WR);
    c.shut = true;
  }
  // Finished when both directions have ended; until then the connection stays open for the
  // client's close.
  return !(c.shut && c.eof);
}

// ---- the client ----

uint64_t NextRandom(uint64_t* state) {
  *state = Mix(*state);
  // The state is also the output, so the same starting state repeats the same sequence of choices.
  return *state;
}

// A size from 0 to `max`, spread evenly over the powers of two.
uint32_t RandomSize(uint64_t* rng, size_t max) {
  if (max == 0) return 0;
  int bits = 0;
  while ((size_t{1} << bits) < max) ++bits;
  uint64_t r = NextRandom(rng);
  // Picks a power of two first, then a size from 0 to it, so small sizes are as well represented
  // as large ones. For max 1000, bits is 10 and top is one of 1, 2, 4 up to 1024; a draw above
  // 1000 is cut to 1000.
  size_t top = size_t{1} << (r % static_cast<uint64_t>(bits + 1));
  return static_cast<uint32_t>(std::min(max, static_cast<size_t>((r >> 8) % (top + 1))));
}

// Only these kinds are given the half-close mode; for the others Open picks between the first two
// modes.
bool HalfCloseCarried(FlowKind k) { return k == FlowKind::kDirect || k == FlowKind::kSocks5; }

}  // namespace

const char* FlowKindName(FlowKind k) {
  // Indexed by the enum's value, so the order here has to follow FlowKind.
  static const char* const kNames[] = {"direct", "SOCKS5", "HTTPS", "SSH2", "chain"};
  return kNames[static_cast<int>(k)];
}

int SoakPort(FlowKind k) { return kFirstPort + static_cast<int>(k); }

const char* FlowEndName(FlowEnd e) {
  static const char* const kNames[] = {"done", "refused", "reset", "closed early", "mismatched", "hung"};
  return kNames[static_cast<int>(e)];
}

// Listens on the ports of all kinds and does not return: it loops forever, or exits the whole
// process when a port cannot be bound. It therefore needs a process of its own.
void ServeSoakTarget(const std::string& addr) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> listeners;
  for (int k = 0; k < kFlowKinds; ++k) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(kFirstPort + k));
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) {
      std::perror("soak target: bind");
      _exit(1);
    }
    // Listeners carry their index as tag, and connections their descriptor plus 1000, so a tag
    // below kFlowKinds is always a listener.
    epoll_event ev{EPOLLIN, {.u64 = static_cast<uint64_t>(k)}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    listeners.push_back(fd);
  }
  std::map<int, TargetConn> conns;
  epoll_event evs[256];
  for (;;) {
    int n = ::epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; ++i) {
      uint64_t tag = evs[i].data.u64;
      if (tag < static_cast<uint64_t>(kFlowKinds)) {
        // Accepts until none is waiting. The listeners are level-triggered, so a connection missed
        // here is reported again.
        for (;;) {
          sockaddr_in peer{};
          socklen_t len = sizeof peer;
          int fd = ::accept4(listeners[tag], reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) break;
          TargetConn& c = conns[fd];
          c = TargetConn();
          c.fd = fd;
          c.out.assign(kGreeting, sizeof kGreeting);
          // The address is already in network order and is copied as it is, which is what
          // inet_ntop on the client side expects.
          c.out.append(reinterpret_cast<const char*>(&peer.sin_addr.s_addr), 4);
          epoll_event ev{EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP, {.u64 = static_cast<uint64_t>(fd) + 1000}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
          // Served at once, so that the greeting goes out without waiting for an event. The
          // connection may already be over here.
          if (!ServeConn(c)) {
            ::close(fd);
            conns.erase(fd);
          }
        }
        continue;
      }
      int fd = static_cast<int>(tag - 1000);
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      if (!ServeConn(it->second)) {
        ::close(fd);
        conns.erase(it);
      }
    }
  }
}

uint64_t KindCounts::Ended() const {
  uint64_t n = 0;
  for (uint64_t e : ended) n += e;
  return n;
}

uint64_t KindCounts::Greeted() const {
  uint64_t n = 0;
  for (const auto& [addr, count] : via) n += count;
  return n;
}

uint64_t LoadStats::Done() const { return Count(FlowEnd::kDone); }

uint64_t LoadStats::Count(FlowEnd e) const {
  uint64_t n = 0;
  for (const auto& k : kinds) n += k.ended[static_cast<int>(e)];
  return n;
}

uint64_t LoadStats::Ended() const {
  uint64_t n = 0;
  for (const auto& k : kinds) n += k.Ended();
  return n;
}

uint64_t LoadStats::Bytes() const {
  uint64_t n = 0;
  for (const auto& k : kinds) n += k.bytes;
  return n;
}

namespace {

double Quantile(std::vector<double> v, double what) {
  if (v.empty()) return 0;
  size_t at = std::min(v.size() - 1, static_cast<size_t>(what * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(at), v.end());
  return v[at];
}

}  // namespace

double LoadStats::ConnectQuantile(double what) const {
  // Pools the times of all kinds before ranking them; quantiles of the single kinds could not be
  // combined into this one.
  std::vector<double> all;
  for (const auto& k : kinds) all.insert(all.end(), k.connect_ms.begin(), k.connect_ms.end());
  return Quantile(std::move(all), what);
}

double LoadStats::ConnectQuantile(double what, FlowKind kind) const { return Quantile((*this)[kind].connect_ms, what); }

// What happened between two snapshots of the same load; the earlier one must really be the older,
// since the counts are subtracted unchecked. Only the figures per kind become differences: the
// totals outside kinds, such as open, stay those of the later snapshot.
LoadStats LoadStats::Since(const LoadStats& earlier) const {
  LoadStats d = *this;
  for (int k = 0; k < kFlowKinds; ++k) {
    KindCounts& x = d.kinds[k];
    const KindCounts& e = earlier.kinds[k];
    x.started -= e.started;
    x.bytes -= e.bytes;
    for (int i = 0; i < kFlowEnds; ++i) x.ended[i] -= e.ended[i];
    for (const auto& [addr, n] : e.via) x.via[addr] -= n;
    // Times are only ever appended, so the earlier snapshot's list is the front part of this one.
    // With 5 times now and 3 then, the last 2 remain.
    x.connect_ms.erase(x.connect_ms.begin(),
                       x.connect_ms.begin() + static_cast<long>(std::min(x.connect_ms.size(), e.connect_ms.size())));
  }
  return d;
}

std::string LoadStats::Text() const {
  std::ostringstream s;
  for (int k = 0; k < kFlowKinds; ++k) {
    const KindCounts& c = kinds[k];
    if (c.started == 0) continue;
    s << FlowKindName(static_cast<FlowKind>(k)) << ": " << c.started << " started";
    for (int i = 0; i < kFlowEnds; ++i)
      if (c.ended[i] != 0) s << ", " << c.ended[i] << " " << FlowEndName(static_cast<FlowEnd>(i));
    if (!c.connect_ms.empty())
      s << std::fixed << std::setprecision(1) << "; connect p50 " << Quantile(c.connect_ms, 0.5) << " ms, p99 " << Quantile(c.connect_ms, 0.99) << " ms";
    s << "; via";
    for (const auto& [addr, n] : c.via)
      if (n != 0) s << " " << addr << " x" << n;
    s << "\n";
  }
  s << open << " open\n";
  return s.str();
}

// One slot of the load, reused for flow after flow. An fd of -1 means that the slot is free; Run
// then opens the next flow in it.
struct SoakLoad::Flow {
  int fd = -1;
  uint64_t number = 0;
  FlowKind kind = FlowKind::kDirect;
  uint32_t mode = 0, up = 0, down = 0;
  uint64_t seed = 0;
  unsigned char head[kHeaderLen];
  size_t head_sent = 0;
  // Hash of the bytes the socket accepted, to be compared with the target's trailer.
  uint64_t up_sent = 0, up_hash = kFnvBasis;
  bool shut = false;
  unsigned char greeting[kGreetingLen];
  size_t greeting_got = 0;
  uint64_t down_got = 0;
  unsigned char trailer[kTrailerLen];
  size_t trailer_got = 0;
  // Mirrors whether EPOLLOUT is registered; starts true because Open registers it.
  bool want_out = true;
  Clock::time_point opened, deadline;
};

// The generator is seeded from o_, as options has been moved from; o_ must therefore be declared
// before rng_.
SoakLoad::SoakLoad(LoadOptions options) : o_(std::move(options)), rng_(Mix(o_.seed)) {}

SoakLoad::~SoakLoad() {
  // A std::thread destroyed while joinable ends the program, so a load that was not drained is
  // drained here, which waits for its open flows.
  if (thread_.joinable()) Drain();
}

void SoakLoad::Start() {
  // Created before the thread starts, because Run uses it from its first flow on.
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

LoadStats SoakLoad::Snapshot() const {
  std::lock_guard<std::mutex> l(mutex_);
  LoadStats s = stats_;
  // With nothing open this is the number the next flow will get, so every flow numbered below
  // oldest_open has ended in either case.
  s.oldest_open = open_.empty() ? s.started : *open_.begin();
  return s;
}

bool SoakLoad::WaitFor(const std::function<bool(const LoadStats&)>& done, int seconds) const {
  auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    // The condition runs on a copy without the mutex held, so it may take its time or call back
    // into this object.
    if (done(Snapshot())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look, for a change during the final sleep; it also makes a wait of 0 seconds check
  // once.
  return done(Snapshot());
}

void SoakLoad::SetWeights(const std::array<int, kFlowKinds>& weights) {
  std::lock_guard<std::mutex> l(mutex_);
  // Applies to flows opened from now on; open ones keep their kind.
  o_.weights = weights;
}

LoadStats SoakLoad::Drain() {
  // Run stops opening flows and leaves when the last one has ended, at the latest soon after its
  // deadline. The epoll descriptor is closed after the join because the thread uses it until then.
  // A second call just returns the statistics.
  draining_ = true;
  if (thread_.joinable()) thread_.join();
  if (epfd_ >= 0) ::close(epfd_);
  epfd_ = -1;
  return Snapshot();
}

// Starts a new flow in the slot. False means that the weights add up to nothing and no flow was
// counted. True does not promise a socket: a connect that fails at once is counted as refused and
// leaves fd at -1, so callers check both.
bool SoakLoad::Open(Flow& f) {
  f = Flow{};
  int total = 0;
  std::array<int, kFlowKinds> w;
  {
    std::lock_guard<std::mutex> l(mutex_);
    w = o_.weights;
  }
  for (int x : w) total += x;
  if (total <= 0) return false;
  // Walks through the weights until the pick falls inside one. With weights 1, 0, 3 and a pick of
  // 2, the first takes 1 off, the second nothing, and the remaining 1 lies within the third. A
  // kind of weight 0 is never chosen.
  int pick = static_cast<int>(NextRandom(&rng_) % static_cast<uint64_t>(total));
  int k = 0;
  while (pick >= w[k]) pick -= w[k++];
  f.kind = static_cast<FlowKind>(k);
  f.seed = NextRandom(&rng_);
  f.up = RandomSize(&rng_, o_.max_bytes);
  f.down = RandomSize(&rng_, o_.max_bytes);
  f.mode = static_cast<uint32_t>(NextRandom(&rng_) % (HalfCloseCarried(f.kind) ? 3 : 2));
  Put32(f.head, kMagic);
  Put32(f.head + 4, f.mode);
  Put32(f.head + 8, f.up);
  Put32(f.head + 12, f.down);
  Put64(f.head + 16, f.seed);
  f.opened = Clock::now();
  f.deadline = f.opened + std::chrono::seconds(o_.deadline_seconds);
  {
    // Counted before the connect, so that End, which takes the flow out of these figures again,
    // also works for an immediate failure.
    std::lock_guard<std::mutex> l(mutex_);
    ++stats_.kinds[k].started;
    ++stats_.open;
    f.number = stats_.started++;
    open_.insert(f.number);
  }
  f.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(SoakPort(f.kind)));
  ::inet_pton(AF_INET, o_.target.c_str(), &sa.sin_addr);
  if (f.fd < 0 || (::connect(f.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)) {
    End(f, FlowEnd::kRefused);
    return true;
  }
  // The event carries the slot's address, so a Flow must not move while its socket is registered.
  epoll_event ev{EPOLLIN | EPOLLOUT | EPOLLRDHUP, {.ptr = &f}};
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, f.fd, &ev);
  return true;
}

// Closes the socket, frees the slot and counts the outcome. It must run exactly once for each flow
// that Open counted, and without mutex_ held, as it takes it itself.
void SoakLoad::End(Flow& f, FlowEnd how) {
  if (f.fd >= 0) {
    if (how == FlowEnd::kHung) {
      linger l{1, 0};  // a reset, so that nothing of it lingers on
      ::setsockopt(f.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(f.fd);  // also leaves the epoll set
  }
  f.fd = -1;
  std::lock_guard<std::mutex> l(mutex_);
  KindCounts& c = stats_.kinds[static_cast<int>(f.kind)];
  ++c.ended[static_cast<int>(how)];
  if (how == FlowEnd::kDone) c.bytes += f.up + f.down;
  --stats_.open;
  open_.erase(f.number);
}

// Moves what it can; false when the flow has ended (End was called).
bool SoakLoad::Pump(Flow& f) {
  // Sends first, then receives, each until the socket would block. A failure before the full
  // greeting counts as refused, since the target was never reached as far as the client can tell;
  // a later one is a reset.
  unsigned char buf[65536];
  // Out: the header, the upload, then the half-close when the mode asks for it.
  while (f.head_sent < kHeaderLen || f.up_sent < f.up) {
    const unsigned char* p;
    size_t n;
    if (f.head_sent < kHeaderLen) {
      p = f.head + f.head_sent;
      n = kHeaderLen - f.head_sent;
    } else {
      n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, f.up - f.up_sent));
      // Generated anew from the bytes sent so far, so what a short write left over needs no
      // buffer.
      FillStream(UpKey(f.seed), f.up_sent, buf, n);
      p = buf;
    }
    ssize_t w = ::send(f.fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) break;
    if (w <= 0) {
      End(f, f.greeting_got < kGreetingLen ? FlowEnd::kRefused : FlowEnd::kReset);
      return false;
    }
    if (f.head_sent < kHeaderLen) {
      f.head_sent += static_cast<size_t>(w);
    } else {
      Fnv(&f.up_hash, p, static_cast<size_t>(w));
      f.up_sent += static_cast<uint64_t>(w);
    }
  }
  // Fixed before the reads below: a trailer that comes while part of the upload is still unsent
  // cannot be right and counts as a mismatch.
  const bool sent = f.head_sent == kHeaderLen && f.up_sent == f.up;
  if (sent && f.mode == kHalfClose && !f.shut) {
    ::shutdown(f.fd, SHUT_WR);
    f.shut = true;
  }
  // In: the greeting, the download, the trailer, then the target's close.
  for (;;) {
    ssize_t n = ::recv(f.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) {
      End(f, f.greeting_got < kGreetingLen ? FlowEnd::kRefused : FlowEnd::kReset);
      return false;
    }
    if (n == 0) {
      // An end of stream is a success only after the whole trailer, which was checked when it
      // arrived.
      bool complete = f.trailer_got == kTrailerLen;
      End(f, complete ? FlowEnd::kDone : f.greeting_got < kGreetingLen ? FlowEnd::kRefused : FlowEnd::kClosed);
      return false;
    }
    // A single read can hold several parts, and off moves through them. With a download of 10
    // bytes, 26 bytes may be 8 of greeting, 10 of download and 8 of trailer.
    size_t off = 0, len = static_cast<size_t>(n);
    if (f.greeting_got < kGreetingLen) {
      size_t take = std::min(kGreetingLen - f.greeting_got, len);
      std::memcpy(f.greeting + f.greeting_got, buf, take);
      f.greeting_got += take;
      off += take;
      if (f.greeting_got == kGreetingLen) {
        if (std::memcmp(f.greeting, kGreeting, sizeof kGreeting) != 0) {
          End(f, FlowEnd::kMismatch);
          return false;
        }
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, f.greeting + 4, text, sizeof text);
        // Time from just before the connect to the last greeting byte, so it covers the whole path
        // to the target and not just the local handshake.
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - f.opened).count();
        // Released at the end of this block. The checks below may call End, which locks the same
        // mutex and would deadlock.
        std::lock_guard<std::mutex> l(mutex_);
        KindCounts& k = stats_.kinds[static_cast<int>(f.kind)];
        ++k.via[text];
        k.connect_ms.push_back(ms);
      }
    }
    if (off < len && f.down_got < f.down) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(f.down - f.down_got, len - off));
      unsigned char want[65536];
      FillStream(DownKey(f.seed), f.down_got, want, take);
      if (std::memcmp(want, buf + off, take) != 0) {
        End(f, FlowEnd::kMismatch);
        return false;
      }
      f.down_got += take;
      off += take;
    }
    if (off < len) {
      // Becomes 0 once the trailer is complete, so any further byte leaves off short of len and is
      // caught below.
      size_t take = std::min(kTrailerLen - f.trailer_got, len - off);
      std::memcpy(f.trailer + f.trailer_got, buf + off, take);
      f.trailer_got += take;
      off += take;
      if (off < len || (f.trailer_got == kTrailerLen && (!sent || Get64(f.trailer) != f.up_hash))) {
        End(f, FlowEnd::kMismatch);  // bytes past the trailer, or the target saw another upload
        return false;
      }
    }
    if (f.trailer_got == kTrailerLen && f.mode == kCloseAfterTrailer) {
      End(f, FlowEnd::kDone);
      return false;
    }
  }
  // Write interest only while something is left to send.
  bool wantOut = !sent;
  // These events are level-triggered: an idle socket with room to send would wake epoll_wait over
  // and over if EPOLLOUT stayed on.
  if (wantOut != f.want_out) {
    f.want_out = wantOut;
    epoll_event ev{static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP | (wantOut ? EPOLLOUT : 0)), {.ptr = &f}};
    ::epoll_ctl(epfd_, EPOLL_CTL_MOD, f.fd, &ev);
  }
  return true;
}

// The event mask is not needed: errors and hang-ups show in the results of send and recv. The
// result of Pump is not needed either, as Run goes by fd.
void SoakLoad::OnEvent(Flow& f, uint32_t) { Pump(f); }

void SoakLoad::Run() {
  flows_.clear();
  for (int i = 0; i < o_.concurrency; ++i) {
    // Allocated one by one, so the addresses held by epoll stay valid while the vector grows.
    flows_.push_back(std::make_unique<Flow>());
    if (Open(*flows_.back()) && flows_.back()->fd >= 0) Pump(*flows_.back());
  }
  epoll_event evs[512];
  auto nextScan = Clock::now();
  for (;;) {
    // Wakes at least every 100 ms, so deadlines and draining are noticed even when no socket has
    // events.
    int n = ::epoll_wait(epfd_, evs, 512, 100);
    for (int i = 0; i < n; ++i) {
      Flow& f = *static_cast<Flow*>(evs[i].data.ptr);
      // Slots are refilled only after this loop, so an event from this batch cannot reach a newer
      // flow in the same slot.
      if (f.fd >= 0) OnEvent(f, evs[i].events);
    }
    const auto now = Clock::now();
    if (now >= nextScan) {
      for (auto& f : flows_)
        if (f->fd >= 0 && now > f->deadline) End(*f, FlowEnd::kHung);
      nextScan = now + std::chrono::milliseconds(250);
    }
    // Replace the ended flows; when draining, stop once none is open.
    bool anyOpen = false;
    // Slots that stayed empty, through a failed connect or weights of zero, are tried again on
    // every round and so pick up new weights.
    for (auto& f : flows_) {
      if (f->fd < 0 && !draining_) {
        if (Open(*f) && f->fd >= 0) Pump(*f);
      }
      anyOpen = anyOpen || f->fd >= 0;
    }
    if (draining_ && !anyOpen) break;
  }
}

// Reads the figures from /proc; those that cannot be read keep the defaults of Footprint. If pid
// is the calling process, the two descriptors open here for the reading are counted too, the same
// in every sample.
Footprint MeasureProcess(pid_t pid) {
  Footprint f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") in >> f.rss_kib;
    else if (key == "Threads:") in >> f.threads;
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++f.fds;
    ::closedir(d);
  }
  return f;
}

// Slope of the least-squares line through the points. For x of 1, 2, 3 and y of 10, 12, 14, num is
// 4 and den is 2, which gives 2. Fewer than two points, or equal x values throughout, give 0.
double Slope(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = std::min(x.size(), y.size());
  if (n < 2) return 0;
  double mx = 0, my = 0;
  for (size_t i = 0; i < n; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double num = 0, den = 0;
  for (size_t i = 0; i < n; ++i) {
    num += (x[i] - mx) * (y[i] - my);
    den += (x[i] - mx) * (x[i] - mx);
  }
  return den == 0 ? 0 : num / den;
}

// Keeps pointers to the lab's hosts, so these have to outlive this object. RuleSet and Load use
// them and must come after it. The servers start in turn, and the first failure skips the rest.
bool SoakPeers::Start(PeerLab& lab) {
  target = &lab.AddHost("target");
  dante = &lab.AddHost("dante");
  squid = &lab.AddHost("squid");
  ssh = &lab.AddHost("ssh");
  // The lambda gets its own copy of the address, independent of this object.
  const std::string addr = target->addr;
  return lab.StartFunctionServer(*target, SoakPort(FlowKind::kDirect), [addr] { ServeSoakTarget(addr); }, "soak") &&
         lab.StartDante(*dante, 1080, {}) && lab.StartSquid(*squid, 3128, {.auth = SquidOptions::kBasic}) &&
         lab.StartSshd(*ssh, 22, {.password = true});
}

// Rules and chain keep the pointers that Add returned, not the addresses of the local proxies,
// which are gone when this method returns.
void SoakPeers::RuleSet(CRset& rset, const std::string& squidPassword) const {
  PROXY_SERVER* socks = rset.proxies.Add(Proxy("dante", PROXY_SERVER::kSocks5, dante->addr, 1080));
  rset.default_proxy = socks;  // settings files need one
  PROXY_SERVER https = Proxy("squid", PROXY_SERVER::kHttps, squid->addr, 3128);
  https.auth_methods = {PROXY_SERVER::kAuthPassword};
  https.username = PeerLab::kUser;
  https.password = squidPassword;
  PROXY_SERVER* connect = rset.proxies.Add(https);
  PROXY_SERVER sshHop = Proxy("sshd", PROXY_SERVER::kSsh2, ssh->addr, 22);
  sshHop.auth_methods = {PROXY_SERVER::kAuthPassword};
  sshHop.username = PeerLab::kUser;
  sshHop.password = PeerLab::kPassword;
  PROXY_SERVER* tunnel = rset.proxies.Add(sshHop);
  PROXY_CHAIN* chain = rset.chains.AddNew();
  chain->name = "dante then squid";
  chain->proxies = {socks, connect};
  auto via = [&rset](const char* name, FlowKind k, PROXY_SERVER* p, PROXY_CHAIN* c) {
    ROUTING_RULE r = Rule(name, ROUTING_RULE::kTunnel, RULE_PROGRAM::kFilePath, "", SoakPort(k));
    // Exactly one of p and c is given, and the type says which of the two pointers counts.
    r.via.type = p != nullptr ? VIA::kProxy : VIA::kChain;
    r.via.proxy = p;
    r.via.chain = c;
    rset.rules.push_back(r);
  };
  via("SOCKS5 port", FlowKind::kSocks5, socks, nullptr);
  via("HTTPS port", FlowKind::kHttps, connect, nullptr);
  via("SSH2 port", FlowKind::kSsh2, tunnel, nullptr);
  via("chain port", FlowKind::kChain, nullptr, chain);
  // Added behind the four port rules; the direct kind's port has no rule of its own.
  rset.rules.push_back(Rule("direct", ROUTING_RULE::kDirect));
}

LoadOptions SoakPeers::Load(int concurrency) const {
  LoadOptions o;
  o.target = target->addr;
  o.concurrency = concurrency;
  return o;
}

// Growth in resident KiB, threads and descriptors, in that order, per 1000 ended flows. The first
// warmup samples are left out; with fewer than two remaining, all three are 0.
std::array<double, 3> SoakReport::SlopesPerThousandFlows(size_t warmup) const {
  std::vector<double> x, rss, threads, fds;
  for (size_t i = warmup; i < samples.size(); ++i) {
    x.push_back(samples[i].flows / 1000);
    rss.push_back(samples[i].at.rss_kib);
    threads.push_back(samples[i].at.threads);
    fds.push_back(samples[i].at.fds);
  }
  return {Slope(x, rss), Slope(x, threads), Slope(x, fds)};
}

// Needs a sampleSeconds above 0, or the sampling loop does not advance.
SoakReport RunSoak(const LoadOptions& load, pid_t service, int seconds, int sampleSeconds) {
  SoakReport r;
  SoakLoad l(load);
  const auto start = Clock::now();
  l.Start();
  auto sample = [&] {
    LoadStats now = l.Snapshot();
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    r.samples.push_back({t, static_cast<double>(now.Ended()), MeasureProcess(service)});
  };
  for (int t = sampleSeconds; t <= seconds; t += sampleSeconds) {
    // Waits for points counted from the start, so the time a sample takes does not add up. With
    // 100 seconds and a step of 30, samples fall at 30, 60 and 90, and the load runs on to 100.
    std::this_thread::sleep_until(start + std::chrono::seconds(t));
    sample();
  }
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  r.stats = l.Drain();
  // Taken after the drain, so it includes the time the last flows needed to end.
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

}  // namespace zlvtest

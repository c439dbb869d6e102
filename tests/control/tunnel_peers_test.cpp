// Tunnels end to end: the tunnel server runs in this process on its real
// socket path inside the lab's client namespace, and carries flows through
// real dante and squid peers to the lab's targets; failures of the chain are
// logged or answered; a thousand tunnels run at once through one SOCKS5 hop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/log.h"
#include "control/server.h"
#include "proxy/proxy_error.h"
#include "ruleset/rset_file.h"
#include "tests/control/control_test_util.h"
#include "tests/support/namespace.h"
#include "tests/support/peers.h"

namespace {

using namespace zlvtest;

constexpr int kEchoPort = 7007;
constexpr int kHttpPort = 8080;
constexpr int kDuplexPort = 9009;
constexpr const char* kTargetName = "target.zlv.test";

// Authentication fields keep their defaults here, so a hop that needs a password has to be
// completed by the caller, as the danteauth hop is further down.
PROXY_SERVER Hop(uint32_t type, const PeerHost& h, int port) {
  PROXY_SERVER p;
  p.name = h.label;
  p.type = type;
  p.host = h.addr;
  p.port = static_cast<uint32_t>(port);
  return p;
}

// The order of the list is the order of the hops: the first is the one the tunnel server connects
// to, the last is the one the target sees.
CProxyServers Chain(std::initializer_list<PROXY_SERVER> hops) {
  CProxyServers c;
  for (const auto& h : hops) c.Add(h);
  return c;
}

// End of stream and a receive error both end the loop and return what has arrived so far, so
// callers judge the text and not the cause. A peer that keeps the connection open keeps this call
// waiting.
std::string ReadToClose(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A closed control connection is recorded as a non-fatal failure and a default answer is returned,
// so the caller goes on to its own checks instead of stopping here.
SVC_RES ReadRes(CControlClient& c) {
  CReallocBuffer body;
  SVC_RES res;
  if (!c.Receive(&body)) {
    ADD_FAILURE() << "the control connection closed without an answer";
    return res;
  }
  CZlvProtoMnpl::GetSvcRes({body.data, static_cast<size_t>(body.len)}, &res);
  return res;
}

class TunnelPeers : public ::testing::Test {
 protected:
  PeerLab lab;
};

// One server run takes the working tunnels first and the failing ones after them. The order
// matters, because the log is checked to be empty between the two halves and its size is compared
// with 1 afterwards.
TEST_F(TunnelPeers, PlainAndAcknowledgedTunnelsThroughDanteAndSquid) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& dante = lab.AddHost("dante");
  const auto& squid = lab.AddHost("squid");
  const auto& danteAuth = lab.AddHost("danteauth");
  ASSERT_TRUE(lab.StartEchoServer(target, kEchoPort));
  ASSERT_TRUE(lab.StartHttpTarget(target, kHttpPort));
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));
  ASSERT_TRUE(lab.StartSquid(squid, 3128, {}));
  ASSERT_TRUE(lab.StartDante(danteAuth, 1080, {.password = true}));

  // A failed ASSERT inside this lambda returns from the lambda alone; the objects declared in it,
  // the server among them, are then destroyed in reverse order.
  lab.RunInClient([&] {
    CServerRun server;
    const CProxyServers chain = Chain({Hop(PROXY_SERVER::kSocks5, dante, 1080), Hop(PROXY_SERVER::kHttps, squid, 3128)});

    // Plain: bytes both ways to a target named for the proxy to resolve.
    int fd = ConnectTcp(RequestTunnel(TunnelTo(kTargetName, kEchoPort, chain)));
    ASSERT_GE(fd, 0);
    std::string data(256 * 1024, '\0');
    // The product alone repeats every 256 bytes; the shifted term adds one for each 512-byte
    // block, so displaced blocks show. Byte 0 is 0, while byte 512 is 3584 + 1, which is 1 modulo
    // 256.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 9));
    std::string back(data.size(), '\0');
    // Writing needs its own thread because the echo comes back while data is still going out. If
    // one thread sent all 256 KiB before reading, full buffers in both directions could block
    // every party.
    std::thread writer([&] { SendAll(fd, data.data(), data.size()); });
    EXPECT_TRUE(RecvAll(fd, back.data(), back.size()));
    writer.join();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 256 KiB.
    EXPECT_TRUE(data == back);
    ::close(fd);

    // Acknowledged: ready, endpoint, then the proxy connection's success.
    CControlClient ack;
    // Passing a control client keeps the control connection in the test's hands, and the outcome
    // of the proxy connection is read from it before the tunnel is used.
    fd = ConnectTcp(RequestTunnel(TunnelTo(kTargetName, kHttpPort, chain), &ack));
    ASSERT_GE(fd, 0);
    SVC_RES res = ReadRes(ack);
    EXPECT_EQ(1u, res.ok) << res.text;
    // HTTP/1.0 without keep-alive makes the end of the answer the end of the connection, which
    // ReadToClose depends on.
    std::string req = std::string("GET /hello HTTP/1.0\r\nHost: ") + kTargetName + ":8080\r\n\r\n";
    ASSERT_TRUE(SendAll(fd, req.data(), req.size()));
    // The target reports the address it was contacted from. Finding squid's there shows that the
    // flow left through the last hop and did not reach the target directly.
    EXPECT_NE(std::string::npos, ReadToClose(fd).find("peer=" + squid.addr + "\n"));
    ::close(fd);

    // A plain HTTP proxy as the last hop: the relay goes through the
    // request rewriting of the HTTP proxy socket.
    const CProxyServers httpChain =
        Chain({Hop(PROXY_SERVER::kSocks5, dante, 1080), Hop(PROXY_SERVER::kHttp, squid, 3128)});
    fd = ConnectTcp(RequestTunnel(TunnelTo(kTargetName, kHttpPort, httpChain)));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, req.data(), req.size()));
    // The answer is kept in a variable because the socket can be drained once, while two checks
    // and their failure messages need the text.
    std::string answer = ReadToClose(fd);
    EXPECT_NE(std::string::npos, answer.find("peer=" + squid.addr + "\n")) << answer;
    EXPECT_NE(std::string::npos, answer.find("GET /hello HTTP/1.")) << answer;
    ::close(fd);

    // A hop whose password travels encrypted with the installation key.
    for (int i = 0; i < 8; ++i) ckey[i] = static_cast<unsigned char>(0x30 + i);
    // The key has to be filled in before the password is encrypted with it. The server runs in
    // this process and so shares the global key.
    PROXY_SERVER withPassword = Hop(PROXY_SERVER::kSocks5, danteAuth, 1080);
    withPassword.auth_methods = {PROXY_SERVER::kAuthPassword};
    withPassword.username = PeerLab::kUser;
    CRsetMnpl::EncryptPasswd(PeerLab::kPassword, ckey, withPassword.password);
    withPassword.password_encrypted = true;
    fd = ConnectTcp(RequestTunnel(TunnelTo(kTargetName, kEchoPort, Chain({withPassword}))));
    ASSERT_GE(fd, 0);
    char four[4];
    // The short circuit skips the read when the send fails, so the test does not wait for an echo
    // of bytes that never left.
    EXPECT_TRUE(SendAll(fd, "ping", 4) && RecvAll(fd, four, 4));
    ::close(fd);

    CControlClient stats;
    // An empty log here proves that the successful tunnels left no entries, and it is the baseline
    // for the sizes checked below.
    EXPECT_TRUE(stats.Log().empty());

    // Failures: a first hop that refuses, and squid refusing the target.
    const CProxyServers refusing =
        Chain({Hop(PROXY_SERVER::kSocks5, dante, 1081), Hop(PROXY_SERVER::kHttps, squid, 3128)});
    SVC_TUNN t = TunnelTo(kTargetName, kEchoPort, refusing);
    t.route_name = "dante then squid";
    fd = ConnectTcp(RequestTunnel(t));
    ASSERT_GE(fd, 0);
    // A plain tunnel has no channel for an error: the program sees its connection close without a
    // single byte, and the reason has to be looked up in the log.
    EXPECT_TRUE(ReadToClose(fd).empty());
    ::close(fd);
    // The close and the log entry reach the test by different connections, so the entry is waited
    // for before it is read.
    ASSERT_TRUE(WaitFor([&] { return stats.Log().size() == 1; }));
    SVC_STAT_LOG_ENTRY e = stats.Log()[0];
    EXPECT_EQ("dante then squid", e.route_name);
    EXPECT_EQ(kTargetName, e.target);
    EXPECT_EQ(static_cast<uint32_t>(kEchoPort), e.port);
    // The system error sits above the low 16 bits. With the Linux value 111 for ECONNREFUSED the
    // expected number is 111 * 65536 + 3 = 7274499.
    EXPECT_EQ((ECONNREFUSED << 16) + 3, e.error);

    CControlClient ack2;
    // The same failing request is repeated with acknowledgement, so the difference in reporting
    // comes from the request mode and not from the chain.
    fd = ConnectTcp(RequestTunnel(t, &ack2));
    ASSERT_GE(fd, 0);
    res = ReadRes(ack2);
    EXPECT_EQ(0u, res.ok);
    EXPECT_EQ(strerrordesc_np(ECONNREFUSED), res.text);
    ::close(fd);

    CControlClient ack3;
    // This chain works; the refusal comes from squid for this host. The expected text is built
    // from status 403 through the same mapping class, so the wording is not duplicated here.
    fd = ConnectTcp(RequestTunnel(TunnelTo(PeerLab::kForbiddenHost, kEchoPort, chain), &ack3));
    ASSERT_GE(fd, 0);
    res = ReadRes(ack3);
    EXPECT_EQ(0u, res.ok);
    EXPECT_EQ(CZlvProxyError(CZlvProxyError::MapHtError(403)).ErrorMessage(nullptr), res.text);
    ::close(fd);
    // The single entry is still the one of the plain tunnel that failed above.
    EXPECT_EQ(1u, stats.Log().size()) << "acknowledged failures are answered, not logged";
  });
}

// ---- a thousand tunnels ----

constexpr size_t kLoadBytes = 1 << 20;
constexpr int kLoadTunnels = 1000;

// Each byte depends on nothing but the seed and its position, so sender and checker can produce
// any stretch without storing it. The arithmetic wraps modulo 2^32, and a lost, repeated or
// shifted byte changes what is expected from there on.
unsigned char PatternByte(uint32_t seed, size_t i) {
  uint32_t x = seed + static_cast<uint32_t>(i) * 2654435761u;
  x ^= x >> 15;
  x *= 0x2c1b3c6du;
  x ^= x >> 12;
  return static_cast<unsigned char>(x);
}

// The running hash lives in the caller's variable, so a stream may be fed in pieces of any size:
// the result depends on the bytes and their order, not on how reads and writes split them.
void Fnv(uint64_t* h, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) *h = (*h ^ p[i]) * 0x100000001b3ull;
}

// Both ends must start from this value, or equal streams would give different hashes.
constexpr uint64_t kFnvStart = 0xcbf29ce484222325ull;

// The target of the load test, one process with epoll: for each connection
// it reads kLoadBytes (the first four bytes are a seed) and answers, at the
// same time, kLoadBytes of the seed's pattern; when both are done it sends the
// 8-byte hash of everything it read.
[[noreturn]] void DuplexTarget(const std::string& addr) {
  // The listener is non-blocking because the accept loop below runs until no connection is
  // pending; a blocking one would stall the whole process there.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int on = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kDuplexPort);
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 4096) != 0) _exit(1);
  rlimit rl;
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // A thousand connections come on top of the listener, the epoll descriptor and the standard
  // streams, which can exceed a usual soft limit, so it is raised to the hard limit.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  // The sent counter covers the pattern alone; the hash has its own counter, and its bytes in tail
  // are valid once got has reached kLoadBytes.
  struct Conn {
    int fd = -1;
    size_t got = 0, sent = 0;
    uint32_t seed = 0;
    uint64_t hash = kFnvStart;
    unsigned char tail[8] = {};
    size_t tailSent = 0;
  };
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  // A null pointer marks the listener's events; each accepted connection carries a pointer to its
  // Conn instead.
  epoll_event ev{EPOLLIN, {.ptr = nullptr}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::vector<unsigned char> buf(65536);
  std::vector<epoll_event> events(256);
  for (;;) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int k = 0; k < n; ++k) {
      auto* c = static_cast<Conn*>(events[k].data.ptr);
      if (c == nullptr) {
        for (;;) {
          int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) break;
          auto* nc = new Conn();
          nc->fd = fd;
          epoll_event e{EPOLLIN | EPOLLOUT, {.ptr = nc}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
        }
        continue;
      }
      // Freeing is put off to the end of the iteration because the steps between still look at the
      // connection. An epoll_wait batch holds one event per descriptor, so no later event of the
      // batch refers to the freed object.
      bool dead = false;
      if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        // One read per event is enough: epoll is level-triggered here and reports the remaining
        // data again. Hang-ups and errors also come this way, so that recv reveals them.
        ssize_t r = ::recv(c->fd, buf.data(), buf.size(), 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) dead = true;
        for (ssize_t i = 0; i < r; ++i) {
          // The seed arrives low byte first and may be split between reads, hence the shift by
          // absolute position: with got at 3, the first byte of the next read is shifted by 24.
          if (c->got + static_cast<size_t>(i) < 4) c->seed |= uint32_t(buf[i]) << (8 * (c->got + i));
        }
        if (r > 0) {
          Fnv(&c->hash, buf.data(), static_cast<size_t>(r));
          c->got += static_cast<size_t>(r);
          // The hash is copied in native byte order, which the client's memcmp relies on. The
          // upload is exactly kLoadBytes long, so got meets this value exactly once.
          if (c->got == kLoadBytes) std::memcpy(c->tail, &c->hash, 8);
        }
      }
      // Nothing can be sent before four bytes are in, because the pattern depends on the complete
      // seed.
      if (!dead && c->got >= 4 && (events[k].events & EPOLLOUT)) {
        if (c->sent < kLoadBytes) {
          size_t m = std::min(buf.size(), kLoadBytes - c->sent);
          // The receive buffer can be reused here since its contents have already been hashed.
          // Bytes that send does not take are generated again from their position next time.
          for (size_t i = 0; i < m; ++i) buf[i] = PatternByte(c->seed, c->sent + i);
          ssize_t w = ::send(c->fd, buf.data(), m, MSG_NOSIGNAL);
          if (w > 0) c->sent += static_cast<size_t>(w);
        } else if (c->got == kLoadBytes && c->tailSent < 8) {
          ssize_t w = ::send(c->fd, c->tail + c->tailSent, 8 - c->tailSent, MSG_NOSIGNAL);
          if (w > 0) c->tailSent += static_cast<size_t>(w);
        }
        // A writable socket with nothing to send would wake the loop without pause. Write events
        // are therefore dropped while the rest of the upload is awaited, and again once the hash
        // is out.
        if (c->sent == kLoadBytes && (c->got < kLoadBytes || c->tailSent == 8)) {
          epoll_event e{EPOLLIN, {.ptr = c}};
          ::epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &e);
        }
      }
      // This undoes the step above when the last upload bytes arrive after the pattern went out;
      // without it the hash would never be sent.
      if (!dead && c->got == kLoadBytes && c->sent == kLoadBytes && c->tailSent == 0) {
        epoll_event e{EPOLLIN | EPOLLOUT, {.ptr = c}};
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &e);
      }
      // A finished connection stays open until the other side closes it, which is what leaves the
      // tunnels relaying when the test stops the server.
      if (dead) {
        ::close(c->fd);
        delete c;
      }
    }
  }
}

// One program connection of the load test, driven by the client's epoll loop.
struct LoadFlow {
  int fd = -1;
  uint32_t seed = 0;
  size_t sent = 0, got = 0;
  uint64_t sentHash = kFnvStart;
  bool patternOk = true;
  unsigned char tail[8] = {};
  bool Done() const { return got == kLoadBytes + 8; }
};

// The seed goes first, low byte first: 0x5EED0001 starts with 01 00 ED 5E. The rest uses the
// inverted seed, so upload data wrongly returned as download does not match the expected pattern.
unsigned char UploadByte(uint32_t seed, size_t i) {
  return i < 4 ? static_cast<unsigned char>(seed >> (8 * i)) : PatternByte(~seed, i);
}

// The kernel lists one directory per live thread here, so threads started by libraries are counted
// as well.
int CountThreads() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// VmHWM is the peak resident size in KiB. The number parser skips the blanks before it and stops
// at the unit; without such a line the result is -1.
long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST_F(TunnelPeers, AThousandTunnelsThroughOneSocks5Hop) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& dante = lab.AddHost("dante");
  const std::string targetAddr = target.addr;
  ASSERT_TRUE(lab.StartFunctionServer(target, kDuplexPort, [targetAddr] { DuplexTarget(targetAddr); }, "duplex"));
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));

  lab.RunInClient(
      [&] {
        rlimit rl;
        ::getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
        // Program ends and server ends of the tunnels share this process, so each tunnel costs
        // several descriptors; the bar is 4 * 1000 + 100 = 4100.
        ASSERT_GE(rl.rlim_cur, 4 * kLoadTunnels + 100u) << "too few descriptors for the load test";
        // Both baselines are taken before the server exists and are compared after it has been
        // destroyed, hence the unique_ptr below.
        const int fdsBefore = CountOpenFds();
        const int threadsBefore = CountThreads();
        auto start = std::chrono::steady_clock::now();

        auto server = std::make_unique<CServerRun>();
        const CProxyServers chain = Chain({Hop(PROXY_SERVER::kSocks5, dante, 1080)});
        std::vector<LoadFlow> flows(kLoadTunnels);
        for (int i = 0; i < kLoadTunnels; ++i) {
          // A different seed for each tunnel makes bytes delivered to the wrong tunnel visible.
          flows[i].seed = 0x5EED0000u + static_cast<uint32_t>(i);
          flows[i].fd = ConnectTcp(RequestTunnel(TunnelTo(targetAddr, kDuplexPort, chain)));
          ASSERT_GE(flows[i].fd, 0) << "tunnel " << i;
        }
        // Statistics are asked on a fresh connection each time: under this load
        // an idle one would outlive the server's wait for its next request.
        auto counts = [] { return CControlClient().Counts(); };
        // No payload is sent until the server counts every tunnel as connected, so that they
        // really exist at the same time.
        ASSERT_TRUE(WaitFor([&] { return counts().connections == static_cast<uint32_t>(kLoadTunnels); }, 120))
            << "relaying: " << counts().connections;

        int ep = ::epoll_create1(EPOLL_CLOEXEC);
        for (auto& f : flows) {
          int fl = 1;
          ::ioctl(f.fd, FIONBIO, &fl);
          epoll_event e{EPOLLIN | EPOLLOUT, {.ptr = &f}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, f.fd, &e);
        }
        std::vector<unsigned char> buf(65536);
        std::vector<epoll_event> events(256);
        int done = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
        while (done < kLoadTunnels && std::chrono::steady_clock::now() < deadline) {
          // The one-second timeout returns control when nothing happens, so that the deadline is
          // still checked on stalled transfers.
          int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
          for (int k = 0; k < n; ++k) {
            auto* f = static_cast<LoadFlow*>(events[k].data.ptr);
            if ((events[k].events & EPOLLOUT) && f->sent < kLoadBytes) {
              size_t m = std::min(buf.size(), kLoadBytes - f->sent);
              for (size_t i = 0; i < m; ++i) buf[i] = UploadByte(f->seed, f->sent + i);
              ssize_t w = ::send(f->fd, buf.data(), m, MSG_NOSIGNAL);
              if (w > 0) {
                // The hash takes in just the bytes the socket accepted; the remainder of the chunk
                // is generated again on the next writable event.
                Fnv(&f->sentHash, buf.data(), static_cast<size_t>(w));
                f->sent += static_cast<size_t>(w);
              }
              if (f->sent == kLoadBytes) {
                epoll_event e{EPOLLIN, {.ptr = f}};
                ::epoll_ctl(ep, EPOLL_CTL_MOD, f->fd, &e);
              }
            }
            if ((events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !f->Done()) {
              // The read is capped at what is still due, so the index into tail below cannot pass
              // 7.
              ssize_t r = ::recv(f->fd, buf.data(), std::min(buf.size(), kLoadBytes + 8 - f->got), 0);
              if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                ADD_FAILURE() << "tunnel " << (f - flows.data()) << " ended after " << f->got << " bytes";
                // A broken tunnel is marked as complete so that it is counted once, later events
                // on it are skipped, and the loop can still finish.
                f->got = kLoadBytes + 8;
                f->patternOk = false;
                ++done;
                continue;
              }
              for (ssize_t i = 0; i < r; ++i) {
                // One read may hold the end of the pattern and the start of the hash; position
                // 1048576 is the first hash byte and goes to tail[0].
                size_t at = f->got + static_cast<size_t>(i);
                if (at < kLoadBytes)
                  f->patternOk = f->patternOk && buf[i] == PatternByte(f->seed, at);
                else
                  f->tail[at - kLoadBytes] = buf[i];
              }
              if (r > 0) f->got += static_cast<size_t>(r);
              if (f->Done()) ++done;
            }
          }
        }
        ASSERT_EQ(kLoadTunnels, done) << "transfers unfinished";
        int bad = 0;
        // The two directions are checked differently: the download byte by byte on arrival, the
        // upload by comparing the target's hash with the one kept while sending.
        for (const auto& f : flows) bad += !f.patternOk || std::memcmp(f.tail, &f.sentHash, 8) != 0;
        EXPECT_EQ(0, bad) << "tunnels whose bytes differ";
        SVC_STAT_COUNTS c = counts();
        // The totals are exact: 1000 * 1048576 = 1048576000 bytes up, and 8000 more down for the
        // hashes.
        EXPECT_EQ(static_cast<long long>(kLoadTunnels) * kLoadBytes, c.sent);
        EXPECT_EQ(static_cast<long long>(kLoadTunnels) * (kLoadBytes + 8), c.received);
        auto transferred = std::chrono::steady_clock::now();

        // Stop with every session still relaying.
        auto stopStart = std::chrono::steady_clock::now();
        server->Stop();
        auto stopEnd = std::chrono::steady_clock::now();
        // The count is read without waiting, so Stop has to have ended the sessions by the time it
        // returns, although both outer ends are still open.
        EXPECT_EQ(0, sess_cont.Count());
        for (auto& f : flows) ::close(f.fd);
        ::close(ep);
        server.reset();
        // Threads may take a moment to leave the kernel's list, so they are waited for; the
        // descriptors are compared after that, when no leftover thread can still hold one.
        EXPECT_TRUE(WaitFor([&] { return CountThreads() == threadsBefore; }, 30))
            << CountThreads() << " threads, " << threadsBefore << " before";
        EXPECT_EQ(fdsBefore, CountOpenFds());
        std::printf(
            "[ load     ] %d tunnels x %zu bytes each way: %.2f s for set-up and transfer; "
            "stopping %d relaying sessions took %.3f s; peak memory %ld KiB\n",
            kLoadTunnels, kLoadBytes, std::chrono::duration<double>(transferred - start).count(), kLoadTunnels,
            std::chrono::duration<double>(stopEnd - stopStart).count(), PeakKiB());
      },
      900);
}

}  // namespace

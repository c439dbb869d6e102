/*
 * Runs a tunnel server inside the test process and speaks the control protocol to it as a client
 * would. A request is built into a buffer, sent over the control socket, and its answer is read as
 * a fixed-size head followed by a body of the size the head names. RequestTunnel uses this to
 * obtain an endpoint, to which ConnectTcp then connects, with CLoopbackServer playing the target
 * behind it. Answers carry no request number here, so each one must be read before the next
 * request goes out on the same connection. A server must be running before a client is
 * constructed, because the constructor connects.
 */
#include "tests/control/control_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "control/server.h"
#include "foundation/bsd_sockets.h"
#include "platform/peer_info.h"

namespace zlvtest {

namespace {

constexpr CProviderCore::SParts kServerOnly{.tables = false, .status_monitor = false, .load_ruleset = false};

}  // namespace

CServerRun::CServerRun() : core_(kServerOnly) {
  CProviderCore::LoadOptions();
  CProviderCore::SFailure failure;
  if (!core_.Init(&failure)) {
    ADD_FAILURE() << "the server cannot listen: code " << failure.code;
    // Undoes what Init had set up before it failed. The object stays usable as far as its
    // destructor, but no server runs.
    core_.Cleanup();
    return;
  }
  core_.Start();
}

// The destructor calls this again after an explicit Stop or a failed start, so the sequence must
// bear being repeated.
void CServerRun::Stop() {
  core_.Stop();
  core_.Cleanup();
}

bool EnterPrivateIpc() { return ::unshare(CLONE_NEWIPC) == 0; }

// ---- the client ----

CControlClient::CControlClient() {
  sock.CreateLocal(true);
  sock.Connect(kControlSocketPath);
}

void CControlClient::Send(const CReallocBuffer& msg) { sock.TcpSend(msg.data, msg.len); }

bool CControlClient::Receive(CReallocBuffer* body) {
  unsigned char head[kProtoHeadSize];
  try {
    sock.Read(head, kProtoHeadSize);
  } catch (int code) {
    // Only the low 16 bits of the thrown code are compared, so 0x30007 would count as 7. Codes 7
    // and 8 are taken as a closed connection, but only while reading the head; an end in the
    // middle of a body is thrown on to the caller.
    if ((code & 0xFFFF) == 7 || (code & 0xFFFF) == 8) return false;
    throw;
  }
  int size = 0;
  if (!CZlvProtoMnpl::ParseZlvProtoHead_GetMsgSize(head, &size)) throw kProtoViolation;
  body->ReleaseBuffer();
  // A message may consist of the head alone, and then there is nothing more to read.
  if (size > 0) sock.Read(body->GetBuffer(size), size);
  return true;
}

SVC_RES CControlClient::Call(const std::function<void(CReallocBuffer*)>& build) {
  CReallocBuffer msg, body;
  build(&msg);
  Send(msg);
  SVC_RES res;
  if (!Receive(&body)) {
    ADD_FAILURE() << "the server closed the connection instead of answering";
    return res;
  }
  CZlvProtoMnpl::GetSvcRes({body.data, static_cast<size_t>(body.len)}, &res);
  return res;
}

namespace {

// Shared by the statistics calls. `payload` is null except for a log request that names a known
// entry. A closed connection is recorded as a test failure, and the caller goes on to parse what
// is there.
CReallocBuffer StatAnswer(CControlClient& c, int sub, const CReallocBuffer* payload) {
  CReallocBuffer msg, body;
  CZlvProtoMnpl::SetSvcStat(sub, payload, &msg);
  c.Send(msg);
  if (!c.Receive(&body)) ADD_FAILURE() << "no answer to statistics request " << sub;
  return body;
}

}  // namespace

SVC_STAT_COUNTS CControlClient::Counts() {
  CReallocBuffer b = StatAnswer(*this, kStatCounts, nullptr);
  SVC_STAT_COUNTS c;
  CZlvProtoMnpl::GetStatCounts({b.data, static_cast<size_t>(b.len)}, &c);
  return c;
}

std::vector<SVC_STAT_CONNECTION> CControlClient::Connections() {
  CReallocBuffer b = StatAnswer(*this, kStatConnections, nullptr);
  std::vector<SVC_STAT_CONNECTION> l;
  CZlvProtoMnpl::GetStatConnections({b.data, static_cast<size_t>(b.len)}, &l);
  return l;
}

std::vector<SVC_STAT_SSH_TUNNEL> CControlClient::SshTunnels() {
  CReallocBuffer b = StatAnswer(*this, kStatSshTunnels, nullptr);
  std::vector<SVC_STAT_SSH_TUNNEL> l;
  CZlvProtoMnpl::GetStatSshTunnels({b.data, static_cast<size_t>(b.len)}, &l);
  return l;
}

std::vector<SVC_STAT_LOG_ENTRY> CControlClient::Log() {
  CReallocBuffer b = StatAnswer(*this, kStatLog, nullptr);
  std::vector<SVC_STAT_LOG_ENTRY> l;
  CZlvProtoMnpl::GetStatLogEntries({b.data, static_cast<size_t>(b.len)}, &l);
  return l;
}

std::vector<SVC_STAT_LOG_ENTRY> CControlClient::LogNewerThan(uint32_t id, long long time) {
  CReallocBuffer payload;
  // The number goes before the time, and together they identify the last entry the caller already
  // has.
  CInternalAppProto::AddDword(id, &payload);
  CInternalAppProto::AddInt64(time, &payload);
  CReallocBuffer b = StatAnswer(*this, kStatLog, &payload);
  std::vector<SVC_STAT_LOG_ENTRY> l;
  CZlvProtoMnpl::GetStatLogEntries({b.data, static_cast<size_t>(b.len)}, &l);
  return l;
}

bool CControlClient::ClosedByServer() {
  char c;
  try {
    // Blocks until a byte arrives or the read fails. A byte that does arrive is consumed and means
    // the connection is open; error codes other than 7 and 8 also give false.
    sock.TcpReceive(&c, 1);
  } catch (int code) {
    return (code & 0xFFFF) == 7 || (code & 0xFFFF) == 8;
  }
  return false;
}

TCP_ADDR RequestTunnel(const SVC_TUNN& tunn, CControlClient* ack) {
  CControlClient local;
  CControlClient& c = ack != nullptr ? *ack : local;
  CReallocBuffer msg, body;
  CZlvProtoMnpl::SetSvcTunn(&tunn, ack != nullptr, &msg);
  c.Send(msg);
  TCP_ADDR endpoint;
  // With `ack` two answers arrive in a fixed order, first the result and then the endpoint.
  // Without it only the endpoint comes, and the local connection closes when this function
  // returns.
  if (ack != nullptr) {
    if (!c.Receive(&body)) {
      ADD_FAILURE() << "no listener-ready answer";
      return endpoint;
    }
    SVC_RES res;
    CZlvProtoMnpl::GetSvcRes({body.data, static_cast<size_t>(body.len)}, &res);
    EXPECT_EQ(1u, res.ok) << res.text;
  }
  if (!c.Receive(&body)) {
    ADD_FAILURE() << "no endpoint answer";
    return endpoint;
  }
  SVC_ADDR a;
  CZlvProtoMnpl::GetSvcAddr({body.data, static_cast<size_t>(body.len)}, &a);
  return a.addr;
}

SVC_TUNN TunnelTo(const std::string& target, int port, const CProxyServers& chain) {
  SVC_TUNN t;
  t.app_path = "/usr/bin/zlvtest";
  IP_ADDR ip;
  if (CBsdSockets::InetAddr(target.c_str(), &ip)) {
    t.target.FromIp(&ip);
  } else {
    t.target.type = UNI_HOSTNAME::kName;
    t.target.hostname = target;
  }
  t.port = static_cast<uint32_t>(port);
  t.route_name = "test route";
  t.proxies = chain;
  return t;
}

int ConnectTcp(const TCP_ADDR& a) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  // The address and port are kept in host byte order and converted only here.
  sa.sin_addr.s_addr = htonl(a.ip.v4());
  zlv::platform::VouchOwnSocket(fd);  // a tunnel endpoint of this process takes it
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TCP_ADDR Loopback(int port) {
  TCP_ADDR a;
  a.ip.SetV4(0x7F000001);
  a.port = static_cast<uint16_t>(port);
  return a;
}

// ---- loopback peers ----

CLoopbackServer::CLoopbackServer(Serve serve, int fixedPort) : serve_(std::move(serve)) {
  lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);  // inside the test's own network namespace
  sa.sin_port = htons(static_cast<uint16_t>(fixedPort));
  socklen_t len = sizeof sa;
  if (::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd_, 1024) != 0 ||
      ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ADD_FAILURE() << "cannot start a loopback server";
    return;
  }
  // With a fixedPort of 0 the system picks the port, and getsockname has just reported which one.
  port = ntohs(sa.sin_port);
  accept_ = std::thread([this] {
    for (;;) {
      pollfd p{lfd_, POLLIN, 0};
      // The short timeout lets the thread notice `stop_` within about 50 ms, where a blocking
      // accept could wait forever.
      int rc = ::poll(&p, 1, 50);
      if (stop_) return;
      if (rc <= 0) continue;
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      conns_.emplace_back([this, fd] {
        serve_(fd);
        ::close(fd);
      });
    }
  });
}

CLoopbackServer::~CLoopbackServer() {
  stop_ = true;
  // The accept thread is the only one that adds to `conns_`, so it must end before the list is
  // walked. Each join then waits for its serve function to return, so the peers have to close
  // their connections first. The listening descriptor is closed last, when nobody polls it any
  // more.
  if (accept_.joinable()) accept_.join();
  for (auto& t : conns_) t.join();
  if (lfd_ >= 0) ::close(lfd_);
}

bool SendAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test process.
    ssize_t k = ::send(fd, c, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool RecvAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    // One call may return less than asked: with 4 bytes wanted and 3 received, the loop goes round
    // again for the last one.
    ssize_t k = ::recv(fd, c, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void ServeEcho(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Returns when the peer closes, which lets the connection's thread finish.
    if (n <= 0 || !SendAll(fd, buf, static_cast<size_t>(n))) return;
  }
}

bool EchoesThrough(const TCP_ADDR& ep, const std::string& data) {
  int fd = ConnectTcp(ep);
  if (fd < 0) return false;
  std::string back(data.size(), '\0');
  bool ok = SendAll(fd, data.data(), data.size()) && RecvAll(fd, back.data(), back.size()) && back == data;
  ::close(fd);
  return ok;
}

void SetDisabled(bool disabled) {
  CControlClient c;
  SVC_RES res = c.Call([disabled](CReallocBuffer* b) {
    SVC_CFG_DISABLED d{disabled};
    CZlvProtoMnpl::SetSvcCfgDisabled(&d, b);
  });
  EXPECT_EQ(1u, res.ok) << res.text;
}

bool WaitFor(const std::function<bool()>& cond, int seconds) {
  // The steady clock keeps the limit right even if the system time is changed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for a condition that came true during the final sleep. It also means that a
  // limit of 0 seconds still checks once.
  return cond();
}

}  // namespace zlvtest

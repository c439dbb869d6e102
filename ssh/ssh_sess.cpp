/*
 * Starts, shares and ends SSH client sessions. The chain connector's opener reaches AddChan, which
 * hands the channel to a running session with the same two hashes or starts a new one. The session
 * thread then connects, sets up protocol 1 or 2 and stays in a connection loop until an int error
 * code is thrown, which Finish turns into answers for the remaining channels. The session list,
 * the channel lists touched by other threads and the statistics fields are handled under
 * sockets_lock, and a write to the eventfd tells a session thread that something changed.
 */
#include "ssh/ssh_sess.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/counted_ref.h"
#include "ssh/ssh_error.h"

CSessionContainer ssh_sess_cont;
std::atomic<uint32_t> next_stat_session_id{0};
std::atomic<int> CSshSess::disconnect_checks{2000};

namespace {

constexpr int kKeepAliveSeconds = 20;

// The channel opener of the chain connector: the session of the socket's last
// SSH hop, reached over the hops in front of it.
void OpenChannel(const CZlvProxyConnSocket* socket, int channelEnd, const char* host, int port) {
  // With three hops and last_ssh_hop 2, hops 0 and 1 become the via and hop 2 the server; with
  // last_ssh_hop 0 the via is empty.
  const int last = socket->last_ssh_hop;
  std::vector<const PROXY_SERVER*> front;
  for (int i = 0; i < last; ++i) front.push_back(socket->chain[static_cast<size_t>(i)].get());
  SSshServer server(*socket->chain[static_cast<size_t>(last)]);
  SSshVia via(front.data(), front.size());
  CSshSess::AddChan(&server, &via, new CSshChan(channelEnd, host, port, socket->ssh_token));
}

void EnableKeepAlive(int fd) {
  int on = 1, idle = kKeepAliveSeconds;
  // The thrown code holds errno above a low half of 0xFFFF: errno 22 gives 22 * 65536 + 65535 =
  // 1507327.
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0)
    throw (errno << 16) + 0xFFFF;
}

}  // namespace

CSshSess::CSshSess(const SSshServer& server, const SSshVia& via)
    : CSessionThread(&CSshSess::ThreadProc, kStackSize, ssh_sess_cont),
      CZlvProxyConnSocket(),
      CSshTransport(*this, server_.proxy),
      server_(server),
      via_(via),
      relay_(kRelaySize) {
  CProxyServers chain = via_.Chain();
  Construct(&chain);
  // Non-blocking, because Wake writes while its callers hold sockets_lock and must not stall
  // there.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CSshSess::~CSshSess() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void CSshSess::Init() { SetSshChannelOpener(&OpenChannel); }

bool CSshSess::Matches(const unsigned char* serverHash, const unsigned char* viaHash) const {
  return std::memcmp(server_.hash, serverHash, 16) == 0 && std::memcmp(via_.hash, viaHash, 16) == 0;
}

void CSshSess::Wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  // The result can be ignored: a write fails with EAGAIN only when the counter is nearly full, and
  // then the descriptor is readable anyway.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void CSshSess::AddChan(const SSshServer* server, const SSshVia* via, CSshChan* chan) {
  // Takes ownership first, so an exception below still frees the channel.
  std::unique_ptr<CSshChan> owned(chan);
  // Held over both the search and the start, so two threads cannot each start a session for the
  // same pair of hashes.
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  for (CSessionThread* t : ssh_sess_cont.list) {
    auto* s = dynamic_cast<CSshSess*>(t);
    if (s == nullptr || !s->Matches(server->hash, via->hash)) continue;
    s->channels_.Append(std::move(owned));
    s->Wake();
    return;
  }
  auto* s = new CSshSess(*server, *via);
  s->channels_.Append(std::move(owned));
  // A connection may still ask for a server that has left the rule set. Its session serves it but
  // is marked from the start to disconnect once idle.
  if (ssh_servers.Find(server->hash) < 0) s->disconnect_scheduled_ = true;
  s->Start();
}

void CSshSess::OnRsetModified() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  for (CSessionThread* t : ssh_sess_cont.list) {
    auto* s = dynamic_cast<CSshSess*>(t);
    // The mark is only set here; a server that returns to the rule set later does not clear it.
    if (s == nullptr || ssh_servers.Find(s->server_.hash) >= 0) continue;
    s->disconnect_scheduled_ = true;
    s->Wake();
  }
}

void CSshSess::ScheduleDisconnect(const unsigned char* serverHash, const unsigned char* viaHash) {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  for (CSessionThread* t : ssh_sess_cont.list) {
    auto* s = dynamic_cast<CSshSess*>(t);
    if (s == nullptr || !s->Matches(serverHash, viaHash)) continue;
    s->disconnect_scheduled_ = true;
    s->Wake();
  }
}

void CSshSess::GetStatSshTunnels(std::vector<SVC_STAT_SSH_TUNNEL>* out) {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  for (CSessionThread* t : ssh_sess_cont.list) {
    auto* s = dynamic_cast<CSshSess*>(t);
    // Sessions still connecting or authenticating have no id or start time yet.
    if (s == nullptr || !s->established_) continue;
    SVC_STAT_SSH_TUNNEL& r = out->emplace_back();
    r.id = s->stat_id_;
    r.start_time = s->start_time_;
    r.proxy_name = s->server_.proxy.name;
    for (const auto& h : s->via_.hops) r.via_names.push_back(h->name);
    r.encryption = s->CipherStatus();
    r.channels = static_cast<uint32_t>(s->channels_.Count());
    r.sent = s->bytes_sent_.load(std::memory_order_relaxed);
    r.received = s->bytes_received_.load(std::memory_order_relaxed);
    r.disconnect_scheduled = s->disconnect_scheduled_.load();
    std::memcpy(r.server_hash, s->server_.hash, 16);
    std::memcpy(r.via_hash, s->via_.hash, 16);
  }
}

void CSshSess::Cancel() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  // Set before the sockets are cancelled, so the session thread sees it when its blocked call
  // fails and Finish skips the error replies.
  cancelled_ = true;
  CZlvProxyConnSocket::Cancel();
  CSshChanList::Position pos;
  for (bool more = channels_.SafeGetFirst(pos); more; more = channels_.SafeGetNext(pos)) (*pos)->client.Cancel();
  Wake();
}

void CSshSess::MarkEstablished() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  start_time_ = static_cast<int64_t>(std::time(nullptr));
  // fetch_add returns the old value, so the first session gets id 1.
  stat_id_ = next_stat_session_id.fetch_add(1) + 1;
  established_ = true;
}

void CSshSess::Run() {
  // The connection goes over the hops handed to Construct. Key exchange has to follow the
  // identification strings, since the exchange hash covers them.
  CZlvProxyConnSocket::TcpConnect(server_.proxy.host.c_str(), static_cast<int>(server_.proxy.port));
  EnableKeepAlive(sock);
  ExchangeIdentString();
  if (server_.proxy.type == PROXY_SERVER::kSsh1) {
    Prepare1();
    MarkEstablished();
    // Does not return: both loops leave by throwing, so protocol 1 does not run on into the code
    // below.
    ConnLoop1();
  }
  CSsh2PacketIn holder;
  KeyExchange2(holder, false);
  Authenticate2();
  TrySetupSession2();
  MarkEstablished();
  ConnLoop2();
}

intptr_t CSshSess::ThreadProc(CWorkerThread* self) {
  auto* s = dynamic_cast<CSshSess*>(self);
  int code = 0;
  try {
    s->Run();
  } catch (int c) {
    code = c;
  }
  // Finish ends with Delete(), so the session is not used after this call.
  s->Finish(code);
  return 0;
}

void CSshSess::Finish(int code) {
  CZlvProxyConnSocket::Close();
  const bool cancelled = cancelled_.load();
  // Held to the end, so AddChan cannot hand this session another channel once the list has been
  // taken.
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  // A session carried by an SSH hop reports what ended that hop's channel.
  if (!cancelled && ssh_token != nullptr && ssh_token->error != 0) code = ssh_token->error;
  auto chans = channels_.TakeAll();
  if (code != ssh_codes::kScheduledDisconnect || cancelled) {
    if (!cancelled) {
      for (auto& c : chans) {
        // An opened channel gets the code in its token; a new one still has a client waiting for
        // its open reply. Both come before Close, so the reason is in place when the client sees
        // the end.
        if (c->state != CSshChan::kNew)
          c->token->error = code;
        else
          c->SendOpenReply(false, code);
        c->client.Close();
      }
    }
    chans.clear();
  } else {
    // Channels that arrived after the idle check go to another session.
    SSshServer server = server_;
    SSshVia via = via_;
    // This session is still in the container. With its hashes left in place, AddChan would match
    // it and append the channels to the very session that is ending; the copies above keep the
    // real hashes for the search.
    std::memset(server_.hash, 0, sizeof server_.hash);
    std::memset(via_.hash, 0, sizeof via_.hash);
    for (auto& c : chans) AddChan(&server, &via, c.release());
  }
  Delete();
}

// The SSH2 connection loop: channel opening, data relay with flow control,
// closing, and the scheduled disconnection. A round runs its steps over the
// channels in list order without blocking on any one of them, then waits for
// the SSH socket, the channels' client sockets and new channels at once.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/bsd_sockets.h"
#include "ssh/ssh_conn_msgs.h"
#include "ssh/ssh_error.h"
#include "ssh/ssh_sess.h"

namespace {

namespace msg = ssh2_msg;

constexpr uint32_t kDisconnectByApplication = 11;
constexpr unsigned kPeerCloseWaitMs = 15000;
constexpr int kIdleCheckMs = 10;

[[noreturn]] void Protocol() { throw static_cast<int>(ssh_codes::kProtocol); }

// Non-blocking transfers on a client socket: bytes moved, 0 when the socket
// is not ready, -1 when it failed or (receiving) reached its end.
int TrySend(int fd, const unsigned char* data, size_t len) {
  // A channel whose socket is already closed reports failure here, the same way as a broken
  // connection.
  if (fd < 0) return -1;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the process. MSG_DONTWAIT keeps this one call from blocking whatever mode the socket is
    // in.
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

int TryReceive(int fd, unsigned char* buf, size_t len) {
  if (fd < 0) return -1;
  for (;;) {
    ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    // recv returns 0 at the end of the stream, which is mapped to -1 because 0 already means "not
    // ready" to the callers.
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

}  // namespace

// Runs until a step throws. The buffers are flushed before the window is adjusted, so that bytes
// just delivered to a client are already counted as free space, and the wait comes last because it
// records the readiness that the next round's outgoing step uses.
void CSshSess::ConnLoop2() {
  for (;;) {
    ssh_blocked_ = false;
    ConnCheckDisconnect2();
    ConnProcessOutgoing2();
    ConnProcessBuffers();
    ConnAdjustLocalWindow2();
    ConnProcessIncoming2();
    ConnWaitForEvents();
  }
}

// The first refusal is remembered for the rest of the round, so later steps neither ask again nor
// send ahead of a channel that was held back. ConnWaitForEvents reads the same flag to request
// POLLOUT.
bool CSshSess::SshWritable() {
  if (ssh_blocked_) return false;
  if (CanTransfer(false, 0)) return true;
  ssh_blocked_ = true;
  return false;
}

void CSshSess::SendChannelPacket(int message, uint32_t remote) {
  CSsh2PacketOut p(message);
  p.AddUint32(remote);
  WritePacket2(p);
}

// ---- waiting ----

void CSshSess::ConnWaitForEvents() {
  pollfds_.clear();
  polled_.clear();
  // Slot 0 is the wake descriptor. The SSH socket is inserted as slot 1 only after the walk,
  // because the events wanted on it depend on the channels, and so polled_[i] ends up at slot i +
  // 2.
  pollfds_.push_back({wake_fd_, POLLIN, 0});
  short sshEvents = POLLIN;
  Position pos;
  for (bool more = channels_.SafeGetFirst(pos); more; more = channels_.SafeGetNext(pos)) {
    CSshChan* c = pos->get();
    // Channels that are not polled this time must not keep readiness bits from an earlier wait.
    c->ready = 0;
    // Work that only needs the SSH socket: an open request, a close, a
    // window top-up (protocol 1 channels have no window).
    if (c->state == CSshChan::kNew || c->state == CSshChan::kMustClose || c->state == CSshChan::kServerClosed ||
        (c->state == CSshChan::kOpen && c->window != nullptr && c->window->local <= kWindowTopUp &&
         kLocalWindow - static_cast<int32_t>(c->PendingSize()) != c->window->local))
      sshEvents |= POLLOUT;
    int fd = c->client.sock;
    if (fd < 0) continue;
    short events = 0;
    // While the server's window is exhausted the client's data cannot be forwarded. Asking for
    // POLLIN then would make poll return at once, round after round, without any progress.
    if (c->state == CSshChan::kOpen && (c->window == nullptr || c->window->remote != 0)) events |= POLLIN;
    if (c->PendingSize() > 0) events |= POLLOUT;
    // poll reports hang-ups and errors even when no events are requested, so a socket with nothing
    // to do is left out to keep it from waking the loop repeatedly.
    if (events == 0) continue;
    pollfds_.push_back({fd, events, 0});
    polled_.push_back(c);
  }
  if (ssh_blocked_) sshEvents |= POLLOUT;
  pollfds_.insert(pollfds_.begin() + 1, pollfd{sock, sshEvents, 0});
  // A marked session without channels goes straight to its idle wait.
  const bool idleMarked = disconnect_scheduled_ && channels_.Count() == 0;
  // A zero timeout merely samples the sockets. Otherwise the wait is unlimited, and a change made
  // by another thread is noticed only if wake_fd_ is signalled.
  const int timeout = InputPending() || idleMarked ? 0 : -1;
  int rc;
  do rc = ::poll(pollfds_.data(), pollfds_.size(), timeout);
  while (rc < 0 && errno == EINTR);
  // The system error goes into the bits from 16 up and 5 into the low ones: errno 22 gives 22 *
  // 65536 + 5 = 1441797.
  if (rc < 0) throw (errno << 16) + 5;
  if (cancelled_) throw 0;
  if (pollfds_[0].revents != 0) {
    uint64_t n;
    // Taking the signal back keeps the next poll from returning immediately for the same wake-up.
    [[maybe_unused]] ssize_t r = ::read(wake_fd_, &n, sizeof n);
  }
  for (size_t i = 0; i < polled_.size(); ++i) polled_[i]->ready = pollfds_[i + 2].revents;
}

// ---- disconnection on schedule ----

void CSshSess::ConnCheckDisconnect2() {
  ConnDisconnectWhenIdle([this] {
    CSsh2PacketOut d(msg::kDisconnect);
    d.AddUint32(kDisconnectByApplication);
    d.AddString("");
    d.AddString("en");
    WritePacket2(d);
  });
}

// Returns normally while no disconnect is scheduled or a channel exists; otherwise it ends the
// loop by throwing. The message is sent only if the SSH socket can take it now, so an unresponsive
// server cannot hold up the exit.
void CSshSess::ConnDisconnectWhenIdle(const std::function<void()>& sendDisconnect) {
  if (!disconnect_scheduled_) return;
  if (ConnWaitForClient()) return;
  if (CanTransfer(false, 0)) {
    sendDisconnect();
    WaitForPeerClose(kPeerCloseWaitMs);
  }
  throw static_cast<int>(ssh_codes::kScheduledDisconnect);
}

// Gives a last client the chance to appear before the session ends. With disconnect_checks at 50
// and no wake-up, it waits about 50 * 10 = 500 ms; a wake-up uses up its check early. True means a
// channel exists and the disconnect has to wait.
bool CSshSess::ConnWaitForClient() {
  if (channels_.Count() > 0) return true;
  const int checks = disconnect_checks.load();
  for (int i = 0; i < checks; ++i) {
    pollfd p{wake_fd_, POLLIN, 0};
    ::poll(&p, 1, kIdleCheckMs);
    if (cancelled_) throw 0;
    if (p.revents != 0) {
      uint64_t n;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &n, sizeof n);
    }
    if (channels_.Count() > 0) return true;
  }
  return false;
}

// ---- client to server ----

void CSshSess::ConnProcessOutgoing2() {
  Position pos;
  bool more = channels_.SafeGetFirst(pos);
  while (more) {
    CSshChan* c = pos->get();
    switch (c->state) {
      case CSshChan::kNew: {
        if (!SshWritable()) return;
        std::string host;
        if (!ConnOpenChecks(pos, &host, &more)) continue;
        // The window must exist before the channel can reach kOpen, where it is used without a
        // test. ConnWaitForEvents also takes a null window to mean a protocol 1 channel.
        c->window = std::make_unique<CSshChan::SWindow>();
        c->window->local = kLocalWindow;
        CSsh2PacketOut open(msg::kChannelOpen);
        open.AddString("direct-tcpip");
        open.AddUint32(c->local_number);
        open.AddUint32(kLocalWindow);
        open.AddUint32(kMaxPacket);
        open.AddString(host.c_str());
        open.AddUint32(static_cast<uint32_t>(c->port));
        // A direct-tcpip request ends with the originator's address and port; fixed neutral values
        // are sent in place of the client's own.
        open.AddString("0.0.0.0");
        open.AddUint32(0);
        WritePacket2(open);
        c->state = CSshChan::kOpenSent;
        break;
      }
      case CSshChan::kOpen: {
        if (c->window->remote == 0 || (c->ready & (POLLIN | POLLHUP | POLLERR)) == 0) break;
        if (!SshWritable()) return;
        c->ready = 0;
        // No more is read than one packet and the remaining window can carry, so nothing read from
        // a client ever has to be held back. With a window of 1000 and a larger packet limit, at
        // most 1000 bytes are taken.
        size_t want = std::min<size_t>({c->window->remote_max_packet, c->window->remote, relay_.size()});
        int n = ConnTryReceive(c, want);
        if (n == 0) break;
        if (n < 0) {
          ConnClientFailed(c);
          ConnSendChanClose2(c);
          c->state = CSshChan::kCloseSent;
          break;
        }
        CSsh2PacketOut data(msg::kChannelData);
        data.AddUint32(c->remote_number);
        data.AddString(relay_.data(), n);
        WritePacket2(data);
        c->window->remote -= static_cast<uint32_t>(n);
        bytes_sent_.fetch_add(n, std::memory_order_relaxed);
        break;
      }
      case CSshChan::kMustClose:
        if (!SshWritable()) return;
        ConnSendChanClose2(c);
        c->state = CSshChan::kCloseSent;
        break;
      // The server closed first, so this CLOSE is the answer that completes the exchange and the
      // channel can go at once, unless bytes for the client are still pending.
      case CSshChan::kServerClosed:
        if (!SshWritable()) return;
        ConnSendChanClose2(c);
        if (ConnCheckReleaseChan(pos, &more)) continue;
        break;
      default:
        break;
    }
    more = channels_.SafeGetNext(pos);
  }
}

// ---- pending server data to clients ----

void CSshSess::ConnProcessBuffers() {
  Position pos;
  bool more = channels_.SafeGetFirst(pos);
  while (more) {
    CSshChan* c = pos->get();
    if (c->PendingSize() == 0) {
      more = channels_.SafeGetNext(pos);
      continue;
    }
    // One bounded send per channel and round keeps a long backlog from delaying the other
    // channels.
    size_t chunk = std::min<size_t>(c->PendingSize(), kRelaySize);
    int n = TrySend(c->client.sock, c->PendingData(), chunk);
    if (n < 0) {
      ConnClientFailed(c);
      // A released channel existed only to deliver its backlog, and its number is already given
      // back, so no message to the server is needed.
      if (c->state == CSshChan::kReleased) {
        ConnRemoveChan(pos, &more);
        continue;
      }
      // Only an open channel still has to start its close; the other states are already on their
      // way through it.
      if (c->state == CSshChan::kOpen) c->state = CSshChan::kMustClose;
    } else if (n > 0) {
      c->ConsumePending(static_cast<size_t>(n));
      if (c->PendingSize() == 0) {
        if (c->state == CSshChan::kReleased) {
          ConnRemoveChan(pos, &more);
          continue;
        }
        // This completes the close that ConnCheckReleaseChanSock put off while bytes were pending.
        if (c->state == CSshChan::kMustClose || c->state == CSshChan::kCloseSent ||
            c->state == CSshChan::kServerClosed)
          c->client.Close();
      }
    }
    more = channels_.SafeGetNext(pos);
  }
}

// ---- local window ----

void CSshSess::ConnAdjustLocalWindow2() {
  Position pos;
  for (bool more = channels_.SafeGetFirst(pos); more; more = channels_.SafeGetNext(pos)) {
    CSshChan* c = pos->get();
    if (c->state != CSshChan::kOpen || c->window->local > kWindowTopUp) continue;
    // Bytes the client has not taken yet stay charged to the window, which slows the server down
    // to the client's pace. Were kLocalWindow 1000 and kWindowTopUp 500, a window at 200 with 300
    // bytes pending would have target 700 and send an adjustment of 500. Pending bytes were
    // deducted on arrival, so the target is never below the current window.
    const int32_t target = kLocalWindow - static_cast<int32_t>(c->PendingSize());
    if (target == c->window->local) continue;
    if (!SshWritable()) return;
    CSsh2PacketOut adjust(msg::kChannelWindowAdjust);
    adjust.AddUint32(c->remote_number);
    adjust.AddUint32(static_cast<uint32_t>(target - c->window->local));
    WritePacket2(adjust);
    c->window->local = target;
  }
}

// ---- server to client ----

void CSshSess::ConnProcessIncoming2() {
  CSsh2PacketPolicy policy(CSsh2PacketPolicy::kConnection);
  while (ReadPacket2(pkt_, policy, false))
    if (!ConnHandlePacket2()) return;
}

// Acts on one delivered packet; false when the step ends for this round.
bool CSshSess::ConnHandlePacket2() {
  const int m = pkt_.message;
  if (m == msg::kChannelOpenConfirmation || m == msg::kChannelOpenFailure || m == msg::kChannelWindowAdjust ||
      m == msg::kChannelData || m == msg::kChannelEof || m == msg::kChannelClose) {
    // The recipient is only peeked at to single out the interactive channel; the position is
    // restored so that the parsers below start from the first field.
    const int save = pkt_.pos;
    if (pkt_.GetUint32() == kSessionChannel && m != msg::kChannelOpenConfirmation && m != msg::kChannelOpenFailure) {
      ConnSessionChannelMessage();
      return true;
    }
    pkt_.pos = save;
  }
  Position pos;
  switch (m) {
    case msg::kChannelOpenConfirmation: {
      SChanOpenConfirmation oc;
      ssh_conn_msgs::Parse(pkt_, &oc);
      CSshChan* c = ConnLookupChan(oc.recipient, &pos);
      // A zero packet limit has to be refused: the relay would ask recv for 0 bytes, get 0 back
      // and take that for the client's end.
      if (c->state != CSshChan::kOpenSent || oc.max_packet == 0) Protocol();
      c->remote_number = oc.sender;
      c->window->remote = oc.window;
      c->window->remote_max_packet = std::min(oc.max_packet, kMaxRemotePacket);
      ConnProcessOpenConfirmed(c);
      return true;
    }
    case msg::kChannelOpenFailure: {
      SChanOpenFailure of;
      ssh_conn_msgs::Parse(pkt_, &of);
      CSshChan* c = ConnLookupChan(of.recipient, &pos);
      if (c->state != CSshChan::kOpenSent) Protocol();
      ConnReportOpenFailed(c, ssh_conn_msgs::OpenFailureCode(of.reason));
      bool more;
      ConnRemoveChan(pos, &more);
      return true;
    }
    case msg::kChannelWindowAdjust: {
      SChanWindowAdjust wa;
      ssh_conn_msgs::Parse(pkt_, &wa);
      CSshChan* c = ConnLookupChan(wa.recipient, &pos);
      // Messages that crossed with our close are ignored. In kServerClosed they are an error,
      // because the server may send nothing for a channel after its own CLOSE.
      if (c->state == CSshChan::kMustClose || c->state == CSshChan::kCloseSent) return true;
      if (c->state != CSshChan::kOpen) Protocol();
      // The sum is formed in 64 bits because 32 would wrap: 0xFFFFFFF0 + 0x20 is 0x100000010 and
      // is rejected, where a wrapped result of 0x10 would pass.
      if (static_cast<uint64_t>(c->window->remote) + wa.amount > 0xFFFFFFFFull) Protocol();
      c->window->remote += wa.amount;
      return true;
    }
    case msg::kChannelData: {
      SChanData d;
      ssh_conn_msgs::Parse(pkt_, &d);
      CSshChan* c = ConnLookupChan(d.recipient, &pos);
      if (c->state == CSshChan::kMustClose || c->state == CSshChan::kCloseSent) return true;
      if (c->state != CSshChan::kOpen) Protocol();
      // The server may not send more than it was granted. The window is charged before delivery,
      // whether the bytes then go straight out or become pending.
      if (d.len > c->window->local) Protocol();
      c->window->local -= d.len;
      ConnProcessChanIncomingData(c, d.data, d.len);
      // A client that has fallen behind or failed ends the step, leaving further packets until the
      // pending bytes or the close have been worked on.
      return c->state != CSshChan::kMustClose && c->PendingSize() == 0;
    }
    case msg::kChannelEof: {
      CSshChan* c = ConnLookupChan(ssh_conn_msgs::ParseRecipient(pkt_), &pos);
      if (c->state == CSshChan::kMustClose || c->state == CSshChan::kCloseSent) return true;
      if (c->state != CSshChan::kOpen) Protocol();
      // The server will send no more data, so the client's side is wound up and our CLOSE follows
      // in the next outgoing step; the channel is not kept half open for the client's remaining
      // input.
      ConnCheckReleaseChanSock(c);
      c->state = CSshChan::kMustClose;
      return true;
    }
    case msg::kChannelClose: {
      CSshChan* c = ConnLookupChan(ssh_conn_msgs::ParseRecipient(pkt_), &pos);
      switch (c->state) {
        // Both CLOSE messages have now been exchanged. No walk over the list is under way, so the
        // value of more is not used.
        case CSshChan::kCloseSent: {
          bool more;
          ConnCheckReleaseChan(pos, &more);
          return true;
        }
        case CSshChan::kOpen:
          ConnCheckReleaseChanSock(c);
          c->state = CSshChan::kServerClosed;
          return true;
        // Our CLOSE has not gone out yet. Switching the state makes the outgoing step send it
        // once, as the reply, and then release the channel.
        case CSshChan::kMustClose:
          c->state = CSshChan::kServerClosed;
          return true;
        default:
          Protocol();
      }
    }
    default:
      Protocol();
  }
}

// DATA, WINDOW_ADJUST and EOF of the interactive channel are dropped; its
// CLOSE is answered.
void CSshSess::ConnSessionChannelMessage() {
  // Once its CLOSE is answered the interactive channel no longer counts as open, so anything
  // further addressed to it is a protocol error.
  if (!session_channel_open_) Protocol();
  if (pkt_.message != msg::kChannelClose) return;
  SendChannelPacket(msg::kChannelClose, session_channel_remote_);
  session_channel_open_ = false;
}

uint32_t CSshSess::ChannelRequestRemote(uint32_t recipient) {
  if (recipient == kSessionChannel && session_channel_open_) return session_channel_remote_;
  Position pos;
  if (!numbers_.Lookup(recipient, &pos)) Protocol();
  // These are the states in which the server's number is known and its CLOSE has not arrived, so a
  // reply can still be addressed to it.
  const int32_t st = (*pos)->state;
  if (st != CSshChan::kOpen && st != CSshChan::kMustClose && st != CSshChan::kCloseSent) Protocol();
  return (*pos)->remote_number;
}

// ---- channel helpers ----

bool CSshSess::ConnOpenChecks(Position& pos, std::string* host, bool* more) {
  CSshChan* c = pos->get();
  int code = 0;
  // The number is taken before the host is converted; if the conversion fails, ConnRemoveChan
  // gives the number back.
  if (!ConnInitChanId(pos))
    code = ssh_codes::kTooManyChannels;
  else if (!ConnParseChanHost(c, host))
    code = ssh_codes::kBadHost;
  if (code == 0) return true;
  c->SendOpenReply(false, code);
  ConnRemoveChan(pos, more);
  return false;
}

int CSshSess::ConnTryReceive(CSshChan* chan, size_t want) {
  return TryReceive(chan->client.sock, relay_.data(), std::min(want, relay_.size()));
}

// Zero means that no number could be had. It also marks a channel whose number was given back, so
// it must never be handed out as a real one.
bool CSshSess::ConnInitChanId(Position pos) {
  uint32_t n = numbers_.Take(pos);
  if (n == 0) return false;
  (*pos)->local_number = n;
  return true;
}

bool CSshSess::ConnParseChanHost(CSshChan* chan, std::string* ascii) {
  std::unique_ptr<char[]> a(CBsdSockets::HostnameOrAddress_U2A(chan->host.c_str()));
  if (!a) return false;
  ascii->assign(a.get());
  return true;
}

CSshChan* CSshSess::ConnLookupChan(uint32_t number, Position* pos) {
  if (!numbers_.Lookup(number, pos)) Protocol();
  return (*pos)->get();
}

// If the client cannot be told, the channel is nevertheless open at the server and has to go
// through the normal close.
void CSshSess::ConnProcessOpenConfirmed(CSshChan* chan) {
  chan->state = CSshChan::kOpen;
  if (chan->SendOpenReply(true, 0)) return;
  ConnClientFailed(chan);
  chan->state = CSshChan::kMustClose;
}

void CSshSess::ConnReportOpenFailed(CSshChan* chan, int code) {
  chan->SendOpenReply(false, code);
  ConnForceReleaseChanSock(chan);
}

// Sends directly only when nothing is pending, since new bytes would otherwise overtake older
// ones. If the socket takes 600 of 1000 bytes, the other 400 are appended to the backlog. The
// bytes are counted as received even when the client turns out to have failed.
void CSshSess::ConnProcessChanIncomingData(CSshChan* chan, const unsigned char* data, int len) {
  bytes_received_.fetch_add(len, std::memory_order_relaxed);
  size_t done = 0;
  if (chan->PendingSize() == 0) {
    int n = TrySend(chan->client.sock, data, static_cast<size_t>(len));
    if (n < 0) {
      ConnClientFailed(chan);
      chan->state = CSshChan::kMustClose;
      return;
    }
    done = static_cast<size_t>(n);
  }
  if (done == static_cast<size_t>(len)) return;
  if (chan->PendingSize() + (static_cast<size_t>(len) - done) > kMaxPending) {
    {
      std::lock_guard<CRecursiveMutex> g(sockets_lock);
      // The reason is recorded before ConnClientFailed runs, because that call closes the socket
      // and may throw.
      chan->token->error = ssh_codes::kBufferFull;
    }
    ConnClientFailed(chan);
    chan->state = CSshChan::kMustClose;
    return;
  }
  chan->AppendPending(data + done, static_cast<size_t>(len) - done);
}

void CSshSess::ConnCheckReleaseChanSock(CSshChan* chan) {
  // With nothing pending the socket can close now. Otherwise it stays open so that
  // ConnProcessBuffers can finish, and a failed shutdown gives up the backlog as well.
  if (chan->PendingSize() == 0) {
    chan->client.Close();
    return;
  }
  try {
    chan->client.Shutdown(true);
  } catch (int) {
    ConnForceReleaseChanSock(chan);
  }
}

void CSshSess::ConnCheckReleaseChanId(CSshChan* chan) {
  numbers_.Release(chan->local_number);
  // Zeroing the number keeps ConnRemoveChan from releasing it a second time, when it may already
  // belong to another channel.
  chan->local_number = 0;
}

// True tells a caller walking the list that the channel is gone and pos already stands on the next
// one. False means it stays only to drain its backlog; its number is free for reuse meanwhile, as
// both sides have closed.
bool CSshSess::ConnCheckReleaseChan(Position& pos, bool* more) {
  CSshChan* c = pos->get();
  if (c->PendingSize() == 0) {
    ConnRemoveChan(pos, more);
    return true;
  }
  ConnCheckReleaseChanId(c);
  c->state = CSshChan::kReleased;
  return false;
}

// The channel pointer must not be used after this call. A walk has to continue with the updated
// pos and more, without another SafeGetNext.
void CSshSess::ConnRemoveChan(Position& pos, bool* more) {
  CSshChan* c = pos->get();
  c->client.Close();
  if (c->local_number != 0) ConnCheckReleaseChanId(c);
  *more = channels_.SafeRemove(pos);
}

void CSshSess::ConnForceReleaseChanSock(CSshChan* chan) {
  chan->client.Close();
  // Dropping the backlog matters as much as closing: ConnProcessBuffers would otherwise keep
  // trying to send on the closed socket.
  chan->DropPending();
}

void CSshSess::ConnSendChanClose2(CSshChan* chan) { SendChannelPacket(msg::kChannelClose, chan->remote_number); }

void CSshSess::ConnClientFailed(CSshChan* chan) {
  // During a cancellation, a client failure ends the whole loop and is not handled as the trouble
  // of one channel.
  if (cancelled_) throw 0;
  ConnForceReleaseChanSock(chan);
}

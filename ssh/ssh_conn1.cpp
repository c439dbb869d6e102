// The protocol 1 connection loop: port-forward channels opened with
// MSG_PORT_OPEN, data relayed without flow control, and the two-message close
// (INPUT_EOF, then OUTPUT_CLOSED once both of the server's have arrived).
// Waiting, the pending buffers and the channel bookkeeping are the ones of
// the protocol 2 loop.
#include <poll.h>

#include "ssh/ssh_error.h"
#include "ssh/ssh_sess.h"

namespace {

namespace msg = ssh1_msg;

[[noreturn]] void Protocol() { throw static_cast<int>(ssh_codes::kProtocol); }

}  // namespace

// The loop has no exit of its own: a disconnect, a cancellation or an error leaves it by
// exception. Readiness recorded by ConnWaitForEvents at the end of one round is what
// ConnProcessOutgoing1 acts on in the next, and ssh_blocked_ is cleared first so that each round
// asks the SSH socket afresh.
void CSshSess::ConnLoop1() {
  const CSsh1PacketPolicy policy(CSsh1PacketPolicy::kConnection);
  for (;;) {
    ssh_blocked_ = false;
    ConnCheckDisconnect1();
    ConnProcessOutgoing1();
    ConnProcessBuffers();
    ConnProcessIncoming1(policy);
    ConnWaitForEvents();
  }
}

void CSshSess::ConnCheckDisconnect1() {
  ConnDisconnectWhenIdle([this] {
    CSsh1PacketOut d(msg::kDisconnect);
    d.AddString("");
    WritePacket1(d);
  });
}

void CSshSess::ConnSendChanInputEof1(uint32_t remote) {
  CSsh1PacketOut p(msg::kChannelInputEof);
  p.AddUint32(remote);
  WritePacket1(p);
}

void CSshSess::ConnSendChanOutputClose1(uint32_t remote) {
  CSsh1PacketOut p(msg::kChannelOutputClosed);
  p.AddUint32(remote);
  WritePacket1(p);
}

// ---- client to server ----

void CSshSess::ConnProcessOutgoing1() {
  Position pos;
  bool more = channels_.SafeGetFirst(pos);
  while (more) {
    CSshChan* c = pos->get();
    switch (c->state) {
      case CSshChan::kNew: {
        // Leaving the whole walk is right here, because no later channel could send either;
        // ConnWaitForEvents then waits for the SSH socket to become writable.
        if (!SshWritable()) return;
        std::string host;
        // On refusal the channel is already removed and pos stands on the next one, so advancing
        // again would skip a channel.
        if (!ConnOpenChecks(pos, &host, &more)) continue;
        c->input_eof = c->output_closed = false;
        CSsh1PacketOut open(msg::kPortOpen);
        open.AddUint32(c->local_number);
        open.AddString(host.c_str());
        open.AddUint32(static_cast<uint32_t>(c->port));
        WritePacket1(open);
        c->state = CSshChan::kOpenSent;
        break;
      }
      case CSshChan::kOpen: {
        // Hang-up and error count as readable, since only a receive attempt turns them into the
        // failure result handled below.
        if ((c->ready & (POLLIN | POLLHUP | POLLERR)) == 0) break;
        if (!SshWritable()) return;
        c->ready = 0;
        const int n = ConnTryReceive(c);
        if (n == 0) break;
        // A negative result covers both the client's end of stream and a socket error. The server
        // still has to send its two closing messages, so the channel stays listed as kCloseSent.
        if (n < 0) {
          ConnClientFailed(c);
          ConnSendChanInputEof1(c->remote_number);
          c->state = CSshChan::kCloseSent;
          break;
        }
        CSsh1PacketOut data(msg::kChannelData);
        data.AddUint32(c->remote_number);
        data.AddString(relay_.data(), n);
        WritePacket1(data);
        bytes_sent_.fetch_add(n, std::memory_order_relaxed);
        break;
      }
      case CSshChan::kMustClose:
        if (!SshWritable()) return;
        ConnSendChanInputEof1(c->remote_number);
        // Both server messages can arrive before this INPUT_EOF goes out. Nothing further from the
        // server would then move the channel on, so the state must advance here.
        if (c->input_eof && c->output_closed) {
          c->state = CSshChan::kServerClosed;
          continue;  // the close goes out in the same round
        }
        c->state = CSshChan::kCloseSent;
        break;
      case CSshChan::kServerClosed:
        if (!SshWritable()) return;
        ConnSendChanOutputClose1(c->remote_number);
        // True means the channel is gone and pos has moved on; false means it stays as kReleased
        // until its pending bytes are delivered.
        if (ConnCheckReleaseChan(pos, &more)) continue;
        break;
      default:
        break;
    }
    more = channels_.SafeGetNext(pos);
  }
}

// ---- server to client ----

void CSshSess::ConnProcessIncoming1(const CSsh1PacketPolicy& policy) {
  while (CanTransfer(true, 1) && ReadPacket1(pkt1_, policy, false))
    if (!ConnHandlePacket1()) return;
}

bool CSshSess::ConnHandlePacket1() {
  const int t = pkt1_.type;
  // The numbers of these messages are contiguous, so the range test admits just the five channel
  // messages, each starting with the recipient's channel number. That leaves OUTPUT_CLOSED as the
  // default case below.
  if (t < msg::kChannelOpenConfirmation || t > msg::kChannelOutputClosed) Protocol();
  Position pos;
  CSshChan* c = ConnLookupChan(pkt1_.GetUint32(), &pos);
  switch (t) {
    case msg::kChannelOpenConfirmation:
      if (c->state != CSshChan::kOpenSent) Protocol();
      c->remote_number = pkt1_.GetUint32();
      ConnProcessOpenConfirmed(c);
      return true;
    case msg::kChannelOpenFailure: {
      if (c->state != CSshChan::kOpenSent) Protocol();
      ConnReportOpenFailed(c, ssh_codes::kOpenFailed);
      bool more;
      ConnRemoveChan(pos, &more);
      return true;
    }
    case msg::kChannelData: {
      int n = 0;
      const unsigned char* data = pkt1_.GetString(&n);
      // The server may have sent this data before it saw our close, so it is dropped and not
      // treated as a protocol error.
      if (c->state == CSshChan::kMustClose || c->state == CSshChan::kCloseSent) return true;
      if (c->state != CSshChan::kOpen) Protocol();
      if (n == 0) return true;
      ConnProcessChanIncomingData(c, data, n);
      // Protocol 1 has no window, so a client that lags is handled by reading no further packets
      // this round; ConnProcessBuffers gets another try at it first.
      return c->state != CSshChan::kMustClose && c->PendingSize() == 0;
    }
    case msg::kChannelInputEof:
      ConnChanCloseFlag1(c, &c->input_eof, c->output_closed);
      return true;
    default:
      ConnChanCloseFlag1(c, &c->output_closed, c->input_eof);
      return true;
  }
}

// The server's INPUT_EOF or OUTPUT_CLOSED: `flag` is its own, `other` the
// other message's.
void CSshSess::ConnChanCloseFlag1(CSshChan* c, bool* flag, bool other) {
  // Each closing message may come once per channel; a repeat is a protocol error.
  if (*flag) Protocol();
  *flag = true;
  switch (c->state) {
    case CSshChan::kCloseSent:
      // For example, after a client failure sent INPUT_EOF, the server's INPUT_EOF alone leaves
      // kCloseSent in place. Its OUTPUT_CLOSED then finds the other flag set, and the next
      // outgoing step answers with ours.
      if (other) c->state = CSshChan::kServerClosed;
      return;
    // Setting the flag is enough here: ConnProcessOutgoing1 looks at both flags when it sends
    // INPUT_EOF.
    case CSshChan::kMustClose:
      return;
    case CSshChan::kOpen:
      ConnCheckReleaseChanSock(c);
      c->state = CSshChan::kMustClose;
      return;
    default:
      Protocol();
  }
}

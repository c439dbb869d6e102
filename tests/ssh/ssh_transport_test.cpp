// The transport over a connected socket pair, with the test acting as the
// server: the identification exchange and the packet reader's answers to the
// messages its policy does not deliver.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "foundation/blocking_socket.h"
#include "foundation/common.h"
#include "ruleset/rset.h"
#include "ssh/ssh_transport.h"
#include "tests/ssh/ssh_test_util.h"

using sshtest::Bytes;

using sshtest::Thrown;

namespace {

// Reads the test's end of the pair, giving up after 5 seconds.
class CFdInput : public CSshInput {
 public:
  explicit CFdInput(int fd) : fd_(fd) {}
  void Read(void* buf, int len) override {
    char* p = static_cast<char*>(buf);
    while (len > 0) {
      pollfd pf{fd_, POLLIN, 0};
      // The limit applies to each wait, so it starts again after a partial read. A timeout, a
      // closed peer and a read error all end in -1.
      if (::poll(&pf, 1, 5000) != 1) throw -1;
      ssize_t n = ::read(fd_, p, static_cast<size_t>(len));
      if (n <= 0) throw -1;
      p += n;
      len -= static_cast<int>(n);
    }
  }
  bool Waiting(int ms) {
    pollfd pf{fd_, POLLIN, 0};
    return ::poll(&pf, 1, ms) == 1;
  }

 private:
  int fd_;
};

// Holds both ends of one socket pair: sock_ is given to the transport under test, and peer_ is
// written and read directly by the test as the server. All of it runs on one thread, so a test
// must send the server's bytes before it calls a transport method that waits for them.
class SshTransportPair : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name and version set here turn up in the identification lines that the tests expect.
    CProductInfo::Init("Zelvane", "1.0.2");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    sock_.Replace(fds[0]);
    sock_.recv_timeout = 5000;
    sock_.send_timeout = 5000;
    peer_ = fds[1];
    // A new connection counts packets from 0 in both directions, so the counters must restart with
    // the sockets.
    peer_seq_ = peer_in_seq_ = 0;
    server_.type = PROXY_SERVER::kSsh2;
  }
  // Closes only the test's end; sock_ owns the other one and is given a new descriptor by the next
  // SetUp.
  void TearDown() override { ::close(peer_); }

  // The ASSERT macros need a function returning void, and a failure leaves only this helper, not
  // the test that called it.
  void PeerWrite(const std::string& s) { ASSERT_EQ(::write(peer_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Sends one clear packet as the server.
  void PeerSend(CSsh2PacketOut& p) {
    // Null cipher, MAC and compression give a plain packet, as before any key exchange.
    p.Finalize(nullptr, nullptr, nullptr, peer_seq_);
    ASSERT_EQ(::write(peer_, p.buf.data, static_cast<size_t>(p.buf.len)), p.buf.len);
  }
  void PeerSend(int msg) {
    CSsh2PacketOut p(msg);
    PeerSend(p);
  }
  int PeerReceive(CSsh2PacketIn& p) {
    CFdInput in(peer_);
    return p.Read(in, nullptr, nullptr, nullptr, peer_in_seq_);
  }
  std::string PeerReadLine() {
    std::string line;
    CFdInput in(peer_);
    char c = 0;
    // Reads byte by byte so that nothing after the newline is taken from the socket. The line is
    // returned with its ending, which lets the tests check "\n" against "\r\n".
    while (c != '\n') {
      in.Read(&c, 1);
      line += c;
    }
    return line;
  }

  CBlockingSocket sock_;
  int peer_ = -1;
  PROXY_SERVER server_;
  uint32_t peer_seq_ = 0, peer_in_seq_ = 0;
};

}  // namespace

TEST_F(SshTransportPair, IdentificationExchange) {
  struct Case {
    uint32_t type;
    const char* server;  // what the server sends
    int code;
  };
  // A version 2 client accepts 1.99 as well as 2.0 and skips lines sent before the identification.
  // The last four entries are malformed: no minor number, no software part, a minor that is not a
  // number, and a third version number.
  const Case cases[] = {
      {PROXY_SERVER::kSsh2, "SSH-2.0-OpenSSH_9.2\r\n", 0},
      {PROXY_SERVER::kSsh2, "SSH-1.99-Compat\r\n", 0},
      {PROXY_SERVER::kSsh2, "hello there\r\nsecond banner line\nSSH-2.0-x\n", 0},
      {PROXY_SERVER::kSsh2, "SSH-1.5-x\r\n", ssh_codes::kBadVersion},
      {PROXY_SERVER::kSsh1, "SSH-2.0-x\r\n", ssh_codes::kBadVersion},
      {PROXY_SERVER::kSsh1, "SSH-1.3-x\n", ssh_codes::kVersionTooOld},
      {PROXY_SERVER::kSsh1, "SSH-1.5-x\n", 0},
      {PROXY_SERVER::kSsh2, "SSH-2-x\r\n", ssh_codes::kProtocol},
      {PROXY_SERVER::kSsh2, "SSH-2.0\r\n", ssh_codes::kProtocol},
      {PROXY_SERVER::kSsh2, "SSH-2.x-y\r\n", ssh_codes::kProtocol},
      {PROXY_SERVER::kSsh2, "SSH-2.0.1-y\r\n", ssh_codes::kProtocol},
  };
  for (const Case& c : cases) {
    // Each case needs an unused connection. Calling TearDown first closes the current peer, and
    // the framework's own TearDown closes the last one.
    TearDown();
    SetUp();
    server_.type = c.type;
    CSshTransport t(sock_, server_);
    // The text waits in the socket buffer, so the exchange finds it without a second thread.
    PeerWrite(c.server);
    EXPECT_EQ(Thrown([&] { t.ExchangeIdentString(); }), c.code) << c.server;
    if (c.code == 0) {
      const bool ssh1 = c.type == PROXY_SERVER::kSsh1;
      // The line ending differs by protocol: version 1 sends a bare "\n", version 2 sends "\r\n".
      // ClientIdent is expected without either.
      EXPECT_EQ(PeerReadLine(), ssh1 ? "SSH-1.5-Zelvane_for_Linux_1.0.2\n" : "SSH-2.0-Zelvane_for_Linux_1.0.2\r\n");
      EXPECT_EQ(t.ClientIdent(), ssh1 ? "SSH-1.5-Zelvane_for_Linux_1.0.2" : "SSH-2.0-Zelvane_for_Linux_1.0.2");
      const std::string sent = c.server;
      // The last "SSH-" is where the identification starts, which drops the banner lines: the
      // third case leaves "SSH-2.0-x" once its newline is removed.
      std::string ident = sent.substr(sent.rfind("SSH-"));
      while (ident.back() == '\n' || ident.back() == '\r') ident.pop_back();
      EXPECT_EQ(t.ServerIdent(), ident);
    }
  }
}

TEST_F(SshTransportPair, PolicyAnswers) {
  CSshTransport t(sock_, server_);
  CSsh2PacketIn pkt;
  // Nothing has been sent yet, so both the call that does not wait and the one with a time limit
  // must return false rather than throw.
  EXPECT_FALSE(t.ReadPacket2(pkt, CSsh2PacketPolicy(CSsh2PacketPolicy::kService), false));
  EXPECT_FALSE(t.ReadPacket2Within(pkt, CSsh2PacketPolicy(CSsh2PacketPolicy::kService), 20));

  PeerSend(ssh2_msg::kIgnore);  // sequence number 0
  PeerSend(ssh2_msg::kDebug);   // 1
  PeerSend(150);                // 2
  PeerSend(ssh2_msg::kServiceAccept);
  // One call has to work through the three earlier packets, answering where needed, and return
  // only the fourth.
  ASSERT_TRUE(t.ReadPacket2(pkt, CSsh2PacketPolicy(CSsh2PacketPolicy::kService), true));
  EXPECT_EQ(pkt.message, ssh2_msg::kServiceAccept);

  CSsh2PacketIn answer;
  ASSERT_EQ(PeerReceive(answer), ssh2_msg::kIgnore);
  EXPECT_EQ(answer.GetString(), "");
  ASSERT_EQ(PeerReceive(answer), ssh2_msg::kUnimplemented);  // nothing for the DEBUG
  // The reply names the packet it rejects. Message 150 came third, after numbers 0 and 1, so
  // packets that are not delivered must still be counted.
  EXPECT_EQ(answer.GetUint32(), 2u);

  // Refusals in the connection phase.
  CSsh2PacketOut global(ssh2_msg::kGlobalRequest);
  global.AddString("keepalive@openssh.com");
  // True asks for a reply, which is why a request failure is expected below.
  global.AddBoolean(true);
  PeerSend(global);
  CSsh2PacketOut open(ssh2_msg::kChannelOpen);
  open.AddString("x11");
  // This is the server's own channel number; the refusal must carry it back, as the 77 checked
  // below shows. The two values of 1000 are the window and the maximum packet size.
  open.AddUint32(77);
  open.AddUint32(1000);
  open.AddUint32(1000);
  PeerSend(open);
  // This message is delivered in the connection phase, so it ends the read after both refusals
  // have been written.
  PeerSend(ssh2_msg::kRequestSuccess);
  ASSERT_TRUE(t.ReadPacket2(pkt, CSsh2PacketPolicy(CSsh2PacketPolicy::kConnection), true));
  EXPECT_EQ(pkt.message, ssh2_msg::kRequestSuccess);
  ASSERT_EQ(PeerReceive(answer), ssh2_msg::kRequestFailure);
  ASSERT_EQ(PeerReceive(answer), ssh2_msg::kChannelOpenFailure);
  EXPECT_EQ(answer.GetUint32(), 77u);
  // After the channel number come the reason code, an empty description and the language tag.
  EXPECT_EQ(answer.GetUint32(), 1u);
  EXPECT_EQ(answer.GetString(), "");
  EXPECT_EQ(answer.GetString(), "en");

  // A channel request for a channel the transport does not know.
  CSsh2PacketOut request(ssh2_msg::kChannelRequest);
  request.AddUint32(5);
  request.AddString("exit-status");
  request.AddBoolean(false);
  PeerSend(request);
  // Unlike the refusals above, this one ends in an exception, even though the request asks for no
  // reply.
  EXPECT_EQ(Thrown([&] { t.ReadPacket2(pkt, CSsh2PacketPolicy(CSsh2PacketPolicy::kConnection), true); }),
            ssh_codes::kProtocol);
}

TEST_F(SshTransportPair, FatalMessages) {
  struct Case {
    int phase;
    int msg;
    int code;
  };
  // The first two messages belong to a later phase than the one being read, which is a protocol
  // error. A disconnect has its own code.
  const Case cases[] = {
      {CSsh2PacketPolicy::kKex, ssh2_msg::kUserauthSuccess, ssh_codes::kProtocol},
      {CSsh2PacketPolicy::kAuth, ssh2_msg::kChannelData, ssh_codes::kProtocol},
      {CSsh2PacketPolicy::kConnection, ssh2_msg::kDisconnect, ssh_codes::kDisconnected},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    CSshTransport t(sock_, server_);
    // Only the message number is sent, without a body, so the expected code must come from the
    // number and phase alone.
    PeerSend(c.msg);
    CSsh2PacketIn pkt;
    EXPECT_EQ(Thrown([&] { t.ReadPacket2(pkt, CSsh2PacketPolicy(c.phase), true); }), c.code) << c.msg;
  }
}

// Blocking sockets over real loopback connections: cancellation, time-outs,
// counters, descriptors above 1023, name resolution order and error texts.
#include "foundation/blocking_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bsd_sockets.h"
#include "foundation/common.h"
#include "tests/support/namespace.h"

namespace {

using Clock = std::chrono::steady_clock;

// A connected loopback TCP pair: `client` is wrapped, `server_fd` is raw.
struct TcpPair {
  CBlockingSocket listener;
  CBlockingSocket client;
  CBlockingSocket server;

  // The counters and the receive time-out go to the client only, so tests observe them through
  // calls on client; the other two sockets keep their defaults.
  explicit TcpPair(int recvTimeout = -1, long long* sent = nullptr, long long* received = nullptr)
      : client(-1, sent, received, recvTimeout, -1) {
    TCP_ADDR any;
    any.ip.SetV4(0x7F000001);
    listener.Create(true, true);
    listener.Bind(&any);
    listener.Listen(4);
    TCP_ADDR bound;
    // The port is read back after binding, so no test depends on a fixed port being free.
    listener.GetSockName(&bound);
    client.Create(true, true);
    // One thread is enough here: the kernel completes the handshake into the listen queue, so
    // Connect returns before Accept is called.
    client.Connect(&bound);
    TCP_ADDR peer;
    server.Replace(listener.Accept(&peer));
    EXPECT_EQ(0x7F000001u, peer.ip.v4());
  }
};

TEST(BlockingSocket, SendReceiveAndCounters) {
  long long sent = 0, received = 0;
  TcpPair p(-1, &sent, &received);
  std::string big(1 << 20, 'x');
  // The pattern differs from byte to byte, so a shifted piece shows up as a mismatch unless it is
  // off by a multiple of 256.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // A megabyte may not fit in the socket buffers, so sending and then reading on one thread could
  // block for ever.
  std::thread writer([&] { p.server.TcpSend(big.data(), static_cast<int>(big.size())); });
  std::string got(big.size(), '\0');
  p.client.Read(got.data(), static_cast<int>(got.size()));
  writer.join();
  EXPECT_EQ(big, got);
  EXPECT_EQ(static_cast<long long>(big.size()), received);
  p.client.TcpSend("hi", 2);
  EXPECT_EQ(2, sent);
  char c[2];
  p.server.Read(c, 2);
  EXPECT_EQ(0, std::memcmp(c, "hi", 2));
}

TEST(BlockingSocket, BytesGivenBackComeFirstUncountedAndGoWithClose) {
  long long received = 0;
  TcpPair p(1, nullptr, &received);
  p.server.TcpSend("cd", 2);
  char buf[8];
  p.client.Read(buf, 2);
  ASSERT_EQ(2, received);
  p.client.Unread("d", 1);
  // The pushback is now "bcd". The "b" never came from the peer, so bytes given back need not be
  // bytes that were read.
  p.client.Unread("bc", 2);  // in front of what was given back before
  EXPECT_TRUE(p.client.HasPushback());
  // The socket itself is empty at this point; readiness comes from the pushback alone, and the
  // call must not wait for the network.
  EXPECT_EQ(1, p.client.Select(true));
  EXPECT_TRUE(p.client.CanTransfer(true, 0));
  // Takes "bc" and leaves "d" in the pushback. The received counter stays at 2 because these bytes
  // were not taken from the socket.
  EXPECT_EQ(2, p.client.TcpReceive(buf, 2));
  EXPECT_EQ(0, std::memcmp(buf, "bc", 2));
  p.server.TcpSend("e", 1);
  p.client.Read(buf, 2);  // the rest of the pushback, then the socket
  EXPECT_EQ(0, std::memcmp(buf, "de", 2));
  EXPECT_FALSE(p.client.HasPushback());
  // Two bytes from the first read plus the "e"; the three bytes served from the pushback add
  // nothing.
  EXPECT_EQ(3, received);
  // Bytes given back to a socket that is closed never reach its next connection.
  p.client.Unread("x", 1);
  p.client.Close();
  EXPECT_FALSE(p.client.HasPushback());
}

TEST(BlockingSocket, ZeroByteReceiveAndPeerClose) {
  TcpPair p;
  p.server.TcpSend("z", 1);
  char buf[10];
  // A result of 0 here must not be mistaken for the end of the stream, which is reported by an
  // exception. The "z" stays queued for the next call.
  EXPECT_EQ(0, p.client.TcpReceive(buf, 0));  // readable, asks for nothing
  EXPECT_EQ(1, p.client.TcpReceive(buf, 10));
  p.server.Close();
  try {
    p.client.TcpReceive(buf, 10);
    FAIL() << "no error at end of stream";
  } catch (int code) {
    // Code 7 is the one that the error table below words as "Connection unexpectedly closed."
    EXPECT_EQ(7, code);
  }
}

TEST(BlockingSocket, ReceiveTimeoutOnSilentPeer) {
  // The time-out is one second; the lower bound of 900 ms below leaves some slack for timer
  // rounding.
  TcpPair p(1);
  char buf[4];
  auto t0 = Clock::now();
  try {
    p.client.TcpReceive(buf, 4);
    FAIL() << "silent peer did not time out";
  } catch (int code) {
    EXPECT_EQ(4, code);
  }
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(900));
  // CanTransfer reports a wait that ran out by returning false, where TcpReceive throws code 4.
  EXPECT_FALSE(p.client.CanTransfer(true, 20));
}

TEST(BlockingSocket, CancelFromAnotherThreadEndsABlockedReceive) {
  TcpPair p(-1);  // no time-out: only cancellation can end the wait
  // Tells three outcomes apart: -1 while the owner is still waiting, 100 if the receive returned
  // normally, otherwise the code thrown.
  std::atomic<int> result{-1};
  std::thread owner([&] {
    char buf[16];
    try {
      p.client.TcpReceive(buf, sizeof buf);
      result = 100;
    } catch (int code) {
      result = code;
    }
  });
  // Gives the owner time to enter the wait; the check that follows confirms that it has not
  // returned by itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(-1, result.load());
  p.client.Cancel();
  owner.join();  // would hang if the cancellation did not wake the owner
  EXPECT_EQ(0, result.load()) << "the cancelled receive did not report the cancellation";
  // Checked only after the join, when no other thread is using the socket object.
  EXPECT_EQ(-1, p.client.sock);
  p.client.Cancel();  // a second cancel does nothing
}

// A cancellation that lands before the owner's next operation begins (the
// owner has not yet taken the descriptor) is reported as the cancellation,
// whatever that operation is.
TEST(BlockingSocket, EveryOperationAfterCancelReportsTheCancellation) {
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers; all they need comes
    // in as arguments.
    void (*op)(CBlockingSocket& s, const TCP_ADDR& to);
  };
  const Case cases[] = {
      {"receive", [](CBlockingSocket& s, const TCP_ADDR&) { char b[4]; s.TcpReceive(b, sizeof b); }},
      {"read", [](CBlockingSocket& s, const TCP_ADDR&) { char b[4]; s.Read(b, sizeof b); }},
      {"send", [](CBlockingSocket& s, const TCP_ADDR&) { s.TcpSend("x", 1); }},
      {"select to read", [](CBlockingSocket& s, const TCP_ADDR&) { s.Select(true); }},
      {"select to write", [](CBlockingSocket& s, const TCP_ADDR&) { s.Select(false); }},
      {"wait for the peer", [](CBlockingSocket& s, const TCP_ADDR&) { s.CanTransfer(true, 1000); }},
      {"connect", [](CBlockingSocket& s, const TCP_ADDR& to) { s.Connect(&to); }},
      {"datagram receive", [](CBlockingSocket& s, const TCP_ADDR&) { char b[4]; s.UdpReceive(b, sizeof b, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cancellation cannot be undone, so each case gets a fresh pair. The one-second time-out makes
    // a receive that missed the cancellation end with code 4 instead of hanging.
    TcpPair p(1);
    TCP_ADDR to;
    // The target is a live listener, so the connect case has no reason to fail other than the
    // cancellation.
    p.listener.GetSockName(&to);
    p.client.Cancel();
    try {
      c.op(p.client, to);
      ADD_FAILURE() << "the operation went on after the cancellation";
    } catch (int code) {
      EXPECT_EQ(0, code);
    }
  }
}

TEST(BlockingSocket, CancelWakesAcceptAndUdpWaits) {
  CBlockingSocket l;
  TCP_ADDR any;
  any.ip.SetV4(0x7F000001);
  l.Create(true, true);
  l.Bind(&any);
  l.Listen(1);
  CBlockingSocket u;
  // The second argument selects the kind of socket: true for a stream, false for datagrams.
  u.Create(true, false);
  u.Bind(&any);
  std::atomic<int> done{0};
  std::thread a([&] {
    try {
      l.Select(true);
      l.Accept(nullptr);
    } catch (int) {
    }
    // Counted after the try block, so it marks that the thread got out of its wait whether the
    // calls threw or returned.
    ++done;
  });
  std::thread b([&] {
    char buf[8];
    try {
      u.UdpReceive(buf, sizeof buf, nullptr);
    } catch (int) {
    }
    ++done;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  l.Cancel();
  u.Cancel();
  a.join();
  b.join();
  EXPECT_EQ(2, done.load());
}

TEST(BlockingSocket, CreateAndReplaceAfterCancelLeaveNoDescriptor) {
  // The baseline is taken before the socket exists, so the count inside the scope also shows that
  // Cancel gave up the first descriptor.
  int before = zlvtest::CountOpenFds();
  {
    CBlockingSocket s;
    s.Create(true, true);
    s.Cancel();
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        // The first round tries a TCP socket and the second a local one; both must throw 0 and
        // leave no new descriptor open.
        if (attempt == 0) s.Create(true, true); else s.CreateLocal(true);
        FAIL() << "create after cancel succeeded";
      } catch (int code) {
        EXPECT_EQ(0, code);
      }
    }
    EXPECT_EQ(before, zlvtest::CountOpenFds());
    // Duplicating descriptor 0 is just a cheap way to get a valid one to offer.
    int fd = ::dup(0);
    try {
      s.Replace(fd);
      FAIL();
    } catch (int code) {
      EXPECT_EQ(0, code);
    }
    ::close(fd);  // Replace leaves the offered descriptor to the caller
    char b[1];
    try {
      s.TcpReceive(b, 1);
      FAIL();
    } catch (int code) {
      EXPECT_EQ(0, code) << "the receive did not report the cancellation";
    }
  }
  EXPECT_EQ(before, zlvtest::CountOpenFds());
}

// Counts calls, so the tests can tell one cancellation from a repeated one.
struct Recorder : CSocketCancel {
  int calls = 0;
  void Cancel() override { ++calls; }
};

TEST(CancelCollections, PushAfterCancelCancelsAndThrows) {
  CSocketCancelDeque dq;
  Recorder a, b;
  dq.Push(&a);
  dq.Cancel();
  // The second Cancel must not reach the members again, which is why a.calls is still 1.
  dq.Cancel();
  EXPECT_EQ(1, a.calls);
  try {
    // A late push does two things: it cancels the newcomer and then throws 0, so the pushing
    // thread stops as well.
    dq.Push(&b);
    FAIL() << "push onto a cancelled deque succeeded";
  } catch (int code) {
    EXPECT_EQ(0, code);
  }
  EXPECT_EQ(1, b.calls);

  // A real socket pushed late is cancelled at once.
  struct Sock : CSocketCancel, CBlockingSocket {
    void Cancel() override { CBlockingSocket::Cancel(); }
  } s;
  s.Create(true, true);
  EXPECT_THROW(dq.Push(&s), int);
  EXPECT_TRUE(s.cancelled);
  EXPECT_EQ(-1, s.sock);

  CSocketCancelSet set;
  Recorder c, d;
  set.Insert(&c);
  set.Insert(&d);
  // An erased member is out of reach of the later Cancel, so its count stays 0 until the refused
  // insert cancels it.
  set.Erase(&d);
  set.Cancel();
  EXPECT_EQ(1, c.calls);
  EXPECT_EQ(0, d.calls);
  EXPECT_THROW(set.Insert(&d), int);
  EXPECT_EQ(1, d.calls);
}

TEST(BlockingSocket, DescriptorsAbove1023) {
  rlimit rl;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
  // Descriptor 2000 needs a soft limit above it. It can be raised only up to the hard limit
  // without privileges, so the test is skipped where that is too low.
  if (rl.rlim_cur < 2100) {
    rlimit raised = rl;
    raised.rlim_cur = std::min<rlim_t>(4096, rl.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0 || raised.rlim_cur < 2100) GTEST_SKIP() << "cannot raise the file limit";
  }
  TcpPair p(2);
  // F_DUPFD_CLOEXEC returns the lowest free number from 2000 up. That is beyond the 1024 entries
  // of a standard fd_set, so waiting on it has to work without one.
  int high = ::fcntl(p.client.sock, F_DUPFD_CLOEXEC, 2000);
  ASSERT_GE(high, 2000);
  CBlockingSocket h(high, nullptr, nullptr, 2, 2);
  p.server.TcpSend("ok", 2);
  char buf[2];
  h.Read(buf, 2);
  EXPECT_EQ(0, std::memcmp(buf, "ok", 2));
  // The two bytes were consumed above and the peer sends no more, so this waits out the two-second
  // limit on the high descriptor.
  EXPECT_THROW(h.TcpReceive(buf, 1), int);  // times out cleanly (code 4)
}

TEST(BlockingSocket, UdpAndLocalSockets) {
  TCP_ADDR any;
  any.ip.SetV4(0x7F000001);
  CBlockingSocket a(-1, nullptr, nullptr, 2, 2), b(-1, nullptr, nullptr, 2, 2);
  a.Create(true, false);
  a.Bind(&any);
  b.Create(true, false);
  b.Bind(&any);
  TCP_ADDR aa, ba, from;
  a.GetSockName(&aa);
  b.GetSockName(&ba);
  b.UdpSend("dgram", 5, &aa);
  char buf[16];
  EXPECT_EQ(5, a.UdpReceive(buf, sizeof buf, &from));
  // The reported sender must be b's bound port, which shows that from is filled in by the receive.
  EXPECT_EQ(ba.port, from.port);

  ZLV_IN_NAMESPACE(zlvtest::NsOptions{}, [] {
    const char* path = "/var/run/zlv-test.sock";
    // A plain bind fails when the path exists, so Bind has to clear the old file for the S_ISSOCK
    // check below to hold.
    int f = ::open(path, O_CREAT | O_WRONLY, 0600);  // a stale file in the way
    ::close(f);
    CBlockingSocket srv(-1, nullptr, nullptr, 2, 2);
    srv.CreateLocal(true);
    srv.Bind(path, 0666);
    struct stat st;
    ASSERT_EQ(0, ::stat(path, &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mode passed to Bind has to be in force exactly, without the bits that a umask would
    // remove.
    EXPECT_EQ(0666u, st.st_mode & 0777);
    srv.Listen(1);
    CBlockingSocket cli(-1, nullptr, nullptr, 2, 2);
    cli.CreateLocal(true);
    cli.Connect(path);
    CBlockingSocket acc(srv.Accept(nullptr), nullptr, nullptr, 2, 2);
    cli.TcpSend("u", 1);
    char c;
    acc.Read(&c, 1);
    EXPECT_EQ('u', c);
    // 200 characters do not fit in the path field of a Unix socket address (108 bytes on Linux),
    // so the conversion must refuse instead of cutting the path short.
    std::string tooLong(200, 'a');
    CReallocBuffer sa;
    EXPECT_FALSE(CLocalSockets::Sockaddr(tooLong.c_str(), &sa));
    ASSERT_TRUE(CLocalSockets::Sockaddr(path, &sa));
    std::string back;
    ASSERT_TRUE(CLocalSockets::Path(reinterpret_cast<sockaddr*>(sa.data), sa.len, &back));
    EXPECT_EQ(path, back);
  });
}

TEST(BlockingSocket, ConnectRefusedCarriesErrno) {
  CBlockingSocket probe;
  TCP_ADDR any;
  any.ip.SetV4(0x7F000001);
  probe.Create(true, true);
  probe.Bind(&any);
  TCP_ADDR closed;
  // Binding first and closing afterwards yields a port that was free a moment ago, so the
  // connection is refused.
  probe.GetSockName(&closed);
  probe.Close();  // the port is now closed
  CBlockingSocket s;
  s.Create(true, true);
  try {
    s.Connect(&closed);
    FAIL();
  } catch (int code) {
    // The errno sits in the upper 16 bits and the socket error in the lower: with ECONNREFUSED at
    // 111 on Linux this is 111 * 65536 + 3 = 7274499.
    EXPECT_EQ((ECONNREFUSED << 16) + 3, code);
    CSessionError e(code);
    std::string cat;
    EXPECT_EQ("Connection refused", e.ErrorMessage(&cat));
    EXPECT_EQ("BSD Sockets error", cat);
  }
}

std::vector<std::pair<std::string, bool>> g_calls;
// The resolver is passed as a plain function pointer and cannot capture state, so it records its
// calls in g_calls, which the test clears before each part.
bool V6OnlyResolver(const char* host, bool ipv4, IP_ADDR* out) {
  g_calls.emplace_back(host, ipv4);
  if (ipv4) return false;
  CBsdSockets::InetAddr("2001:db8::9", out);
  return true;
}

TEST(BlockingSocket, ResolveOrder) {
  CBlockingSocket s(-1, nullptr, nullptr, -1, -1, &V6OnlyResolver);
  IP_ADDR ip;
  g_calls.clear();
  EXPECT_TRUE(s.Resolve("10.0.0.1", &ip, false));
  EXPECT_TRUE(g_calls.empty());  // numeric: no lookup
  EXPECT_TRUE(s.Resolve("v6only.test", &ip, false));
  ASSERT_EQ(2u, g_calls.size());
  EXPECT_TRUE(g_calls[0].second);
  EXPECT_FALSE(g_calls[1].second);
  EXPECT_EQ(0, ip.is_v4);
  g_calls.clear();
  // With the last argument true, the address passed in also selects the family, so is_v4 must be
  // set before the call.
  ip.is_v4 = 1;
  try {
    s.Resolve("v6only.test", &ip, true);  // same family only: IPv4, which fails
    FAIL();
  } catch (int code) {
    EXPECT_EQ(1, code);
  }
  EXPECT_EQ(1u, g_calls.size());
}

// When the upper half holds an errno with a known text, that text and category win; 4000 has none,
// so the last row falls back to the lower half, 7. Code 1002 is known to CSessionError but not to
// CBlockingSocketError.
TEST(ErrorTexts, Tables) {
  struct Case {
    int code;
    bool session;
    const char *category, *message;
  } cases[] = {
      {3, false, "Socket error", "Connect error."},
      {4, false, "Socket error", "Select error timeout."},
      {19, false, "Socket error", "Set SO_SNDLOWAT error."},
      {(61 << 16) + 3, false, "BSD Sockets error", "No data available"},
      {1002, true, "Session error",
       "Access denied. You must be an Admin user in order to modify configuration settings and perform other "
       "privileged operations."},
      {1000, true, "Session error", "Access check couldn't be completed due to an error (1000)."},
      {1002, false, "Unknown", "n/a"},
      {777, true, "Unknown", "n/a"},
      {(4000 << 16) + 7, false, "Socket error", "Connection unexpectedly closed."},
  };
  for (const auto& c : cases) {
    std::string cat;
    std::string msg = c.session ? CSessionError(c.code).ErrorMessage(&cat) : CBlockingSocketError(c.code).ErrorMessage(&cat);
    EXPECT_EQ(c.category, cat) << c.code;
    EXPECT_EQ(c.message, msg) << c.code;
  }
}

TEST(BlockingSocket, WaitForPeerClose) {
  TcpPair p;
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.server.Close();
  });
  p.client.WaitForPeerClose(60000);
  closer.join();
  // The end of a stream counts as readable, so true here means that the close has arrived.
  EXPECT_TRUE(p.client.CanTransfer(true, 0));  // returned because the peer closed
  p.client.Cancel();
  EXPECT_THROW(p.client.WaitForPeerClose(100), int);
}

// A peer that still sends when the wait begins is read to its end: it can
// finish sending more than the socket buffers hold, and then close.
TEST(BlockingSocket, WaitForPeerCloseTakesWhatThePeerStillSends) {
  TcpPair p;
  // 16 MiB is meant to exceed what both socket buffers hold, so the peer can finish only if the
  // waiting side keeps reading.
  const std::string tail(16 << 20, 't');
  std::atomic<bool> sentAll{false};
  std::thread peer([&] {
    try {
      p.server.TcpSend(tail.data(), static_cast<int>(tail.size()));
      sentAll = true;
    } catch (int) {
    }
    p.server.Close();
  });
  p.client.WaitForPeerClose(600000);
  char b;
  // A return of 0 is the end of the stream; 1 would mean unread data and -1 that the peer has not
  // closed yet.
  EXPECT_EQ(0, ::recv(p.client.sock, &b, 1, MSG_DONTWAIT)) << "the wait ended before the peer's end of stream";
  p.client.Close();  // a peer still sending fails now instead of blocking
  peer.join();
  EXPECT_TRUE(sentAll.load()) << "the wait ended before the peer's last bytes";
}

}  // namespace

// The HTTP proxy socket's rewriting and state machine against a scripted
// proxy on loopback, which records exactly what a proxy would receive.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/common.h"
#include "proxy/proxy_error.h"
#include "proxy/proxy_socket.h"
#include "tests/proxy/proxy_test_util.h"
#include "tests/proxy/scripted_peer.h"
#include "tests/support/namespace.h"

namespace {

using namespace zlvtest;

// Drives CZlvProxySocket through requests and answers, with a ScriptedPeer on loopback playing the
// proxy and recording the bytes of each connection. A test builds a one-hop chain to the peer's
// port, connects, sends what a program would send, and checks the recorded bytes, the bytes read
// back, or the code of a failure. The state moves from kReadingRequest through kForwardingBody, if
// there is a body, to kAwaitingResponse and kRelayingResponse. The socket is closed or destroyed
// before the recorded bytes are asked for.
std::string BodyCopyPath() {
  return CCommon::FormatString("/tmp/ZPS_%u_%llu.tmp", static_cast<unsigned>(getpid()),
                               static_cast<unsigned long long>(gettid()));
}

// Passes the text in a single send, so a head and the body bytes behind it reach the socket
// together.
void SendText(CZlvProxySocket& s, const std::string& text) { s.TcpSend(text.data(), static_cast<int>(text.size())); }

// One request, cut into the sends a program might make. The expected text is compared only when
// code is 0.
struct RewriteCase {
  const char* what;
  int port;
  std::vector<std::string> sends;
  std::string expected;  // what the proxy receives
  int code;              // of the last send
};

TEST(HttpProxySocket, RequestRewriting) {
  // 20 bytes of head plus 65536 make 65556, with no blank line at the end. The socket must give up
  // at its limit instead of collecting further.
  const std::string longHead = "GET /a HTTP/1.1\r\nX: " + std::string(65536, 'x');
  std::vector<std::string> oneByOne;
  // Each string holds one character, so the end of the head is spread over four sends and has to
  // be found in the collected bytes.
  for (char c : std::string("GET /a HTTP/1.0\r\nHost: h\r\n\r\n")) oneByOne.emplace_back(1, c);
  // A relative URI becomes absolute, using the Host field as it stands or else the connected name,
  // with the port left out if it is 80. In that case Connection is replaced by a Proxy-Connection
  // field at the end. A URI that is already absolute keeps its Connection field.
  // Proxy-Authorization from the program is removed.
  const std::vector<RewriteCase> kCases = {
      {"relative URI with Host and Connection", 8080,
       {"GET /a HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nAccept: */*\r\n\r\n"},
       "GET http://h/a HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nProxy-Connection: keep-alive\r\n\r\n", 0},
      {"no Host, port 8080", 8080, {"GET /a HTTP/1.1\r\n\r\n"}, "GET http://target.example:8080/a HTTP/1.1\r\n\r\n", 0},
      {"no Host, port 80", 80, {"GET /a?q=1 HTTP/1.1\r\n\r\n"}, "GET http://target.example/a?q=1 HTTP/1.1\r\n\r\n", 0},
      {"two Connection fields, the first wins", 80,
       {"GET / HTTP/1.1\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n"},
       "GET http://target.example/ HTTP/1.1\r\nProxy-Connection: close\r\n\r\n", 0},
      {"absolute ftp URI loses Proxy-Authorization only", 80,
       {"GET ftp://h/f HTTP/1.0\r\nProxy-Authorization: Basic eDp5\r\nConnection: close\r\n\r\n"},
       "GET ftp://h/f HTTP/1.0\r\nConnection: close\r\n\r\n", 0},
      {"folded field, bare line feeds", 80, {"GET HTTP://h/ http/1.1\nX-A: one\n two\n\n"},
       "GET HTTP://h/ http/1.1\r\nX-A: one two\r\n\r\n", 0},
      {"one byte per send", 80, oneByOne, "GET http://h/a HTTP/1.0\r\nHost: h\r\n\r\n", 0},
      {"gopher URI", 80, {"GET gopher://h/ HTTP/1.0\r\n\r\n"}, "", 1123},
      {"HTTP/2.0", 80, {"GET /a HTTP/2.0\r\n\r\n"}, "", 1123},
      {"CONNECT", 80, {"CONNECT h:443 HTTP/1.1\r\n\r\n"}, "", 1123},
      {"no version", 80, {"GET /a\r\n\r\n"}, "", 1123},
      {"negative Content-Length", 80, {"POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}, "", 1123},
      {"head reaching 65536 bytes", 80, {longHead}, "", 1123},
      {"body bytes beyond Content-Length in the head's send", 80,
       {"POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nabc"}, "", 1123},
  };
  ZLV_IN_NAMESPACE({.net = true}, [&] { Guarded([&] {
    for (const RewriteCase& c : kCases) {
      SCOPED_TRACE(c.what);
      ScriptedPeer peer({});
      CProxyServers chain = Chain({Hop(PROXY_SERVER::kHttp, "127.0.0.1", peer.port())});
      CZlvProxySocket s(&chain);
      ASSERT_EQ(0, CodeOf([&] { s.TcpConnect("target.example", c.port); }));
      int code = 0;
      // Stops at the first send that fails, so code holds the result of the last one made.
      for (size_t i = 0; i < c.sends.size() && code == 0; ++i) {
        code = CodeOf([&] { s.TcpSend(c.sends[i].data(), static_cast<int>(c.sends[i].size())); });
        // Until the last piece arrives the head is incomplete, and the socket must still be
        // collecting it.
        if (i + 1 < c.sends.size()) EXPECT_EQ(CZlvProxySocket::kReadingRequest, s.state);
      }
      EXPECT_EQ(c.code, code);
      if (c.code == 0) EXPECT_EQ(CZlvProxySocket::kAwaitingResponse, s.state);
      // Comes before Received, so that the recorded connection has ended and its bytes are
      // complete.
      s.Close();
      auto got = peer.Received();
      if (c.code == 0) EXPECT_EQ(c.expected, got.at(0));
    }
  }); });
}

TEST(HttpProxySocket, BodyStateAndLimits) {
  ZLV_IN_NAMESPACE({.net = true}, [&] { Guarded([&] {
    ScriptedPeer peer({});
    CProxyServers chain = Chain({Hop(PROXY_SERVER::kHttp, "127.0.0.1", peer.port())});
    CZlvProxySocket s(&chain);
    s.TcpConnect("target.example", 80);
    std::string head = "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n";
    s.TcpSend(head.data(), static_cast<int>(head.size()));
    EXPECT_EQ(CZlvProxySocket::kForwardingBody, s.state);
    // An empty send in the middle of a body returns 0 and changes neither the state nor the count.
    EXPECT_EQ(0, s.TcpSend("", 0));
    s.TcpSend("01234", 5);
    EXPECT_EQ(CZlvProxySocket::kForwardingBody, s.state);
    EXPECT_EQ(5, s.body_remaining);
    // Five of the ten bytes are left, so six are refused as a whole. The five sent next still
    // complete the body, and the proxy's record ends in "0123456789": no part of the refused send
    // went out.
    EXPECT_EQ(1123, CodeOf([&] { s.TcpSend("567890", 6); }));
    s.TcpSend("56789", 5);
    EXPECT_EQ(CZlvProxySocket::kAwaitingResponse, s.state);
    // Nothing may be sent while the answer is awaited.
    EXPECT_EQ(1123, CodeOf([&] { s.TcpSend("x", 1); }));
    // No credentials configured: no body copy.
    EXPECT_FALSE(s.body_copy);
    s.Close();
    EXPECT_EQ("POST http://h/p HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789", peer.Received().at(0));
  }); });
}

// Reads one whole response (head, then Content-Length bytes) from the socket.
std::string ReadResponse(CZlvProxySocket& s, std::string* head = nullptr) {
  char buf[65536];
  int n = s.TcpReceive(buf, sizeof buf);
  std::string h(buf, n);
  if (head) *head = h;
  size_t cl = h.find("Content-Length: ");
  long long want = cl == std::string::npos ? 0 : std::atoll(h.c_str() + cl + 16);
  std::string body;
  while (static_cast<long long>(body.size()) < want) {
    // Asks for no more than is left of this body, so the read cannot run into the next response on
    // a kept connection.
    int m = s.TcpReceive(buf, static_cast<int>(std::min<long long>(sizeof buf, want - body.size())));
    body.append(buf, m);
  }
  return body;
}

// One answer of the proxy and what the program should see of it. Head and body are compared only
// when code is 0.
struct ResponseCase {
  const char* what;
  std::string answer;
  int code;
  std::string head;  // what the client gets from the first receive
  std::string body;
};

TEST(HttpProxySocket, ResponseHeads) {
  // One 100 Continue is handed over together with the final head in the first receive; a second
  // one is an error. Proxy-Connection takes the place of Connection and moves to the end of the
  // head. A 407 has its own code, 1135, when there are no credentials to answer it with.
  const std::vector<ResponseCase> kCases = {
      {"100 Continue and 200 in one receive",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok"},
      {"second 100", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 1123, "", ""},
      {"Proxy-Connection becomes Connection",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nProxy-Connection: close\r\nContent-Length: 3\r\n\r\nabc", 0,
       "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n", "abc"},
      {"status line without reason", "HTTP/1.1 204\r\n\r\n", 0, "HTTP/1.1 204\r\n\r\n", ""},
      {"malformed status line", "HTTP/x 200 OK\r\n\r\n", 1123, "", ""},
      {"407 without credentials configured",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"r\"\r\n\r\n", 1135, "", ""},
  };
  ZLV_IN_NAMESPACE({.net = true}, [&] { Guarded([&] {
    for (const ResponseCase& c : kCases) {
      SCOPED_TRACE(c.what);
      // The peer reads the whole request head before it answers, so the response cannot overtake
      // the request.
      ScriptedPeer peer({ReadHead(), Send(c.answer)});
      CProxyServers chain = Chain({Hop(PROXY_SERVER::kHttp, "127.0.0.1", peer.port())});
      CZlvProxySocket s(&chain);
      s.TcpConnect("target.example", 80);
      SendText(s, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
      std::string head, body;
      int code = CodeOf([&] { body = ReadResponse(s, &head); });
      EXPECT_EQ(c.code, code);
      if (c.code == 0) {
        EXPECT_EQ(c.head, head);
        EXPECT_EQ(c.body, body);
        // The state stays here even when the body has been read to its end.
        EXPECT_EQ(CZlvProxySocket::kRelayingResponse, s.state);
      }
      s.Close();
    }
  }); });
}

TEST(HttpProxySocket, ResponseHeadLargerThanBufferFails) {
  ZLV_IN_NAMESPACE({.net = true}, [&] { Guarded([&] {
    // The head is 17 + 3 + 100 + 4 = 124 bytes and the buffer below holds 64. The call must fail
    // rather than hand over part of a head.
    ScriptedPeer peer({ReadHead(), Send("HTTP/1.1 200 OK\r\nX: " + std::string(100, 'y') + "\r\n\r\n")});
    CProxyServers chain = Chain({Hop(PROXY_SERVER::kHttp, "127.0.0.1", peer.port())});
    CZlvProxySocket s(&chain);
    s.TcpConnect("target.example", 80);
    SendText(s, "GET /x HTTP/1.1\r\n\r\n");
    char buf[64];
    EXPECT_EQ(1123, CodeOf([&] { s.TcpReceive(buf, sizeof buf); }));
    s.Close();
  }); });
}

// Keep-alive: a second request is rewritten too, carries Basic credentials
// once the proxy demanded them, and a 407 to it cannot be answered.
TEST(HttpProxySocket, AuthenticationReplaysFirstBodyAndLaterRequestsCarryCredentials) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string demand =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
  ZLV_IN_NAMESPACE({.net = true}, [&] { Guarded([&] {
    // The script covers two connections: the first ends after the 407, the second takes the
    // repeated POST and then two more requests. Received therefore has two entries.
    ScriptedPeer peer({ReadHead(), ReadN(10), Send(demand), CloseConn(), Accept(), ReadHead(), ReadN(10), Send(ok),
                       ReadHead(), Send(ok), ReadHead(), Send(demand)});
    CProxyServers chain = Chain({Hop(PROXY_SERVER::kHttp, "127.0.0.1", peer.port(), "user", "pass")});
    // The path contains the process and thread number, so it has to be made in the process and
    // thread that use the socket.
    std::string copyPath = BodyCopyPath();
    {
      CZlvProxySocket s(&chain);
      s.TcpConnect("target.example", 80);
      // Half the body comes with the head and half in a later send. The copy must collect both
      // parts, or the repeated POST would be short.
      std::string post = "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01234";
      s.TcpSend(post.data(), static_cast<int>(post.size()));
      // The copy of the body exists from the head on, private and unnamed.
      ASSERT_TRUE(s.body_copy);
      struct stat st;
      // The file has no name left, so it can only be examined through its descriptor. A link count
      // of 0 confirms that.
      ASSERT_EQ(0, ::fstat(s.body_copy->fd, &st));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(0600u, st.st_mode & 07777);
      EXPECT_EQ(0u, st.st_nlink);
      EXPECT_NE(0, ::access(copyPath.c_str(), F_OK));
      s.TcpSend("56789", 5);
      // The program sees only the final answer. The 407, the new connection and the repeated POST
      // all take place within this receive.
      EXPECT_EQ("ok", ReadResponse(s));
      EXPECT_TRUE(s.auth_required);
      // The next request on the connection.
      SendText(s, "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_FALSE(s.first_request);
      EXPECT_EQ("ok", ReadResponse(s));
      SendText(s, "GET /third HTTP/1.1\r\nHost: h\r\n\r\n");
      char buf[256];
      EXPECT_EQ(1135, CodeOf([&] { s.TcpReceive(buf, sizeof buf); }));
      char content[16];
      // pread reads from offset 0 without moving the file position. The buffer has room for 16
      // bytes, so a copy longer than the body would show in the count.
      EXPECT_EQ(10, ::pread(s.body_copy->fd, content, sizeof content, 0));
      EXPECT_EQ("0123456789", std::string(content, 10));
    }
    auto got = peer.Received();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("POST http://h/form HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789", got[0]);
    // The Base64 text is "user:pass". The field is added as the last one of the head, once for
    // each request on the second connection.
    const std::string auth = "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n";
    EXPECT_EQ("POST http://h/form HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n" + auth + "\r\n0123456789" +
                  "GET http://h/next HTTP/1.1\r\nHost: h\r\n" + auth + "\r\n" + "GET http://h/third HTTP/1.1\r\nHost: h\r\n" +
                  auth + "\r\n",
              got[1]);
  }); });
}

// Whatever another user leaves under /tmp, at the name the copy once had,
// the authenticated POST goes through and nothing of theirs is touched.
TEST(HttpProxySocket, BodyCopyCannotBeTakenInAdvance) {
  const std::string demand =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* what;
    bool link;  // a link to /tmp/victim, else a file of that user's own
  };
  for (const Case c : {Case{"file", false}, Case{"link", true}}) {
    ZLV_IN_NAMESPACE({.net = true}, [&] { Guarded([&] {
      // Made before the fork, because the child has another process number and would work out a
      // different name.
      std::string copyPath = BodyCopyPath();
      pid_t child = ::fork();
      if (child == 0) {
        // Another local user plants the name.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        // The link points to a file that does not exist. Opening it for creation would make that
        // file, which is what the last check looks for. O_EXCL makes the other case fail if the
        // name is already taken.
        int r = c.link ? ::symlink("/tmp/victim", copyPath.c_str())
                       : ::close(::open(copyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        ::_exit(r == 0 ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(child, ::waitpid(child, &status, 0));
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;

      ScriptedPeer peer({ReadHead(), ReadN(3), Send(demand), CloseConn(), Accept(), ReadHead(), ReadN(3), Send(ok)});
      CProxyServers chain = Chain({Hop(PROXY_SERVER::kHttp, "127.0.0.1", peer.port(), "user", "pass")});
      {
        CZlvProxySocket s(&chain);
        s.TcpConnect("target.example", 80);
        SendText(s, "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
        EXPECT_EQ("ok", ReadResponse(s)) << c.what;
      }
      auto got = peer.Received();
      ASSERT_EQ(2u, got.size()) << c.what;
      // One search covers the credentials, the blank line and the body, so the three bytes must
      // follow the head directly.
      EXPECT_NE(std::string::npos, got[1].find("Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\nabc")) << c.what;
      struct stat st;
      // lstat looks at the link itself; stat would follow it and fail because its target does not
      // exist.
      ASSERT_EQ(0, ::lstat(copyPath.c_str(), &st)) << c.what;
      EXPECT_EQ(65534u, st.st_uid);
      EXPECT_EQ(c.link, S_ISLNK(st.st_mode));
      if (!c.link) EXPECT_EQ(0, st.st_size);  // nothing was written into it
      EXPECT_NE(0, ::access("/tmp/victim", F_OK));
    }); });
  }
}

// A body beyond the bound is forwarded without its copy, and a 407 to it
// reaches the program as the proxy sent it.
TEST(HttpProxySocket, BodyBeyondTheCopyBoundIsNotKept) {
  const std::string demand =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"r\"\r\nContent-Length: 2\r\n\r\nno";
  struct Case {
    const char* what;
    int64_t perSocket, total;
  };
  // Each row makes one limit small and leaves the other at 1 MiB, so only the small one can take
  // effect.
  const Case cases[] = {{"per socket", 8, 1 << 20}, {"in all", 1 << 20, 8}};
  for (const Case& c : cases) {
    ZLV_IN_NAMESPACE({.net = true}, [&] { Guarded([&] {
      // The limits are static members and so hold for all sockets of the process. They are set
      // before the socket is made.
      CZlvProxySocket::max_body_copy = c.perSocket;
      CZlvProxySocket::max_body_copies = c.total;
      ScriptedPeer peer({ReadHead(), ReadN(10), Send(demand)});
      CProxyServers chain = Chain({Hop(PROXY_SERVER::kHttp, "127.0.0.1", peer.port(), "user", "pass")});
      CZlvProxySocket s(&chain);
      s.TcpConnect("target.example", 80);
      SendText(s, "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01234");
      // Five bytes are within the limit of 8, so the copy still exists. The next five would make
      // 10, and the copy is given up while the body itself goes on to the proxy.
      EXPECT_TRUE(s.body_copy) << c.what;
      s.TcpSend("56789", 5);
      EXPECT_FALSE(s.body_copy) << c.what;
      std::string head;
      // With credentials but no copy of the body, the POST cannot be repeated. The 407 is then an
      // ordinary answer with its own body, not the error 1135.
      EXPECT_EQ("no", ReadResponse(s, &head)) << c.what;
      EXPECT_EQ(0u, head.find("HTTP/1.1 407 Proxy Authentication Required\r\n")) << c.what;
      s.Close();
      // A single connection shows that no second attempt was made.
      EXPECT_EQ(1, peer.Connections()) << c.what;
    }); });
  }
}

TEST(HttpProxySocket, PassThroughWithoutHttpProxy) {
  ZLV_IN_NAMESPACE({.net = true}, [&] { Guarded([&] {
    // Plays a SOCKS5 server: a greeting of 3 bytes and its reply, then a request of 10 bytes (4
    // fixed, 4 address, 2 port) and its reply. The replies contain zero bytes, so their lengths
    // are given explicitly.
    ScriptedPeer peer({ReadN(3), Send(std::string("\x05\x00", 2)), ReadN(10),
                       Send(std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10)), ReadN(4), Send("pong")});
    CProxyServers chain = Chain({Hop(PROXY_SERVER::kSocks5, "127.0.0.1", peer.port())});
    CZlvProxySessionSocket s(&chain);
    // The only hop is SOCKS5, so there is no HTTP proxy to rewrite for.
    EXPECT_EQ(nullptr, s.http_proxy);
    // A numeric IPv4 address keeps the request at the 10 bytes the script reads; a host name would
    // change its length.
    s.TcpConnect("10.0.0.1", 80);
    // Not an HTTP request: passed on untouched.
    s.TcpSend("ping", 4);
    char buf[4];
    s.Read(buf, 4);
    EXPECT_EQ("pong", std::string(buf, 4));
    s.Close();
  }); });
}

}  // namespace

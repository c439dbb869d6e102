// The proxy clients against real peers in their own namespaces: chains of
// dante, squid and ssh's dynamic forwarding, squid's Basic, Digest and NTLM
// demands on HTTPS hops, and the HTTP proxy socket through tinyproxy and squid.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/common.h"
#include "proxy/proxy_error.h"
#include "proxy/proxy_socket.h"
#include "tests/proxy/proxy_test_util.h"
#include "tests/support/peers.h"

namespace {

using namespace zlvtest;

constexpr int kEchoPort = 7007;
constexpr int kHttpPort = 8080;
constexpr const char* kTargetName = "target.zlv.test";

const std::string kUser = PeerLab::kUser;
const std::string kPassword = PeerLab::kPassword;

PROXY_SERVER At(uint32_t type, const PeerHost& h, int port, bool credentials = false,
                const std::string& password = kPassword) {
  return Hop(type, h.addr, port, credentials ? kUser : "", credentials ? password : "");
}

// Sends `n` random bytes in pieces and checks that the same bytes come back.
void EchoRoundTrip(CZlvProxyConnSocket& s, size_t n) {
  std::mt19937 rng(static_cast<unsigned>(n));
  std::string data(n, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  std::string back(n, '\0');
  const size_t piece = 16384;
  for (size_t off = 0; off < n; off += piece) {
    size_t len = std::min(piece, n - off);
    s.CBlockingSocket::TcpSend(data.data() + off, static_cast<int>(len));
    s.Read(back.data() + off, static_cast<int>(len));
  }
  EXPECT_TRUE(data == back) << "the echoed bytes differ";
}

// Reads until the peer closes the connection.
template <class Socket>
std::string ReadToClose(Socket& s) {
  std::string out;
  char buf[65536];
  for (;;) {
    int n = 0;
    int code = CodeOf([&] { n = s.TcpReceive(buf, sizeof buf); });
    if (code != 0) break;
    out.append(buf, n);
  }
  return out;
}

// The address the lab's HTTP target saw as its peer.
std::string PeerSeenByTarget(const std::string& report) {
  size_t p = report.find("peer=");
  if (p == std::string::npos) return "";
  return report.substr(p + 5, report.find('\n', p) - p - 5);
}

class ProxyPeers : public ::testing::Test {
 protected:
  PeerLab lab;
};

TEST_F(ProxyPeers, ChainsOfOneToFourHopsCarryBytesBothWays) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& dante = lab.AddHost("dante");
  const auto& danteAuth = lab.AddHost("danteauth");
  const auto& squid = lab.AddHost("squid");
  const auto& squidBasic = lab.AddHost("squidbasic");
  const auto& sshd = lab.AddHost("sshd");
  const auto& sshSocks = lab.AddHost("sshsocks");
  ASSERT_TRUE(lab.StartEchoServer(target, kEchoPort));
  ASSERT_TRUE(lab.StartHttpTarget(target, kHttpPort));
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));
  ASSERT_TRUE(lab.StartDante(danteAuth, 1080, {.password = true}));
  ASSERT_TRUE(lab.StartSquid(squid, 3128, {}));
  ASSERT_TRUE(lab.StartSquid(squidBasic, 3128, {.auth = SquidOptions::kBasic}));
  ASSERT_TRUE(lab.StartSshd(sshd, 22));
  ASSERT_TRUE(lab.StartSshSocks(sshSocks, 1080, sshd, 22));

  const uint32_t S4 = PROXY_SERVER::kSocks4, S5 = PROXY_SERVER::kSocks5, HS = PROXY_SERVER::kHttps;
  PROXY_SERVER danteByName = At(S5, dante, 1080);
  danteByName.host = "dante.zlv.test";  // the first hop resolved locally through the hosts file
  struct Case {
    const char* what;
    std::vector<PROXY_SERVER> hops;
    std::string exitAddr;  // the address the target sees
    bool byName;           // dante refuses the SOCKS4a form: a SOCKS4 dante hop gets addresses only
  };
  const std::vector<Case> kCases = {
      {"SOCKS5", {At(S5, dante, 1080)}, dante.addr, true},
      {"SOCKS5 by host name", {danteByName}, dante.addr, true},
      {"SOCKS4", {At(S4, dante, 1080)}, dante.addr, false},
      {"SOCKS4a", {At(S4, sshSocks, 1080)}, sshd.addr, true},
      {"HTTPS", {At(HS, squid, 3128)}, squid.addr, true},
      {"SOCKS5 with password, HTTPS", {At(S5, danteAuth, 1080, true), At(HS, squid, 3128)}, squid.addr, true},
      {"SOCKS4, HTTPS", {At(S4, dante, 1080), At(HS, squid, 3128)}, squid.addr, true},
      {"HTTPS, SOCKS5, SOCKS4a", {At(HS, squid, 3128), At(S5, dante, 1080), At(S4, sshSocks, 1080)}, sshd.addr, true},
      {"SOCKS5, HTTPS, SOCKS5 with password, HTTPS with Basic",
       {At(S5, dante, 1080), At(HS, squid, 3128), At(S5, danteAuth, 1080, true), At(HS, squidBasic, 3128, true)},
       squidBasic.addr, true},
  };
  lab.RunInClient([&] {
    for (const Case& c : kCases) {
      CProxyServers chain = Chain(c.hops);
      for (const std::string& targetHost : {std::string(kTargetName), target.addr}) {
        if (!c.byName && targetHost == kTargetName) continue;
        SCOPED_TRACE(std::string(c.what) + " to " + targetHost);
        Guarded([&] {
          CZlvProxyConnSocket echo(&chain);
          echo.TcpConnect(targetHost.c_str(), kEchoPort);
          EchoRoundTrip(echo, 256 * 1024);
          echo.Close();

          CZlvProxyConnSocket http(&chain);
          http.TcpConnect(targetHost.c_str(), kHttpPort);
          std::string req = "GET /hello HTTP/1.0\r\nHost: " + targetHost + "\r\n\r\n";
          http.CBlockingSocket::TcpSend(req.data(), static_cast<int>(req.size()));
          EXPECT_EQ(c.exitAddr, PeerSeenByTarget(ReadToClose(http)));
        });
      }
    }
  });
}

// Connections (distinct client ports) and the scheme word of each request's
// credentials in a squid access log.
struct SquidLog {
  std::set<std::string> connections;
  std::vector<std::string> lines;
  // Lines holding both texts.
  int Count(const std::string& a, const std::string& b = "") const {
    int n = 0;
    for (const auto& l : lines) n += l.find(a) != std::string::npos && l.find(b) != std::string::npos;
    return n;
  }
};

SquidLog ParseSquidLog(const std::string& text) {
  SquidLog log;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" error:") != std::string::npos) continue;  // the lab's probe of the port
    log.lines.push_back(line);
    log.connections.insert(line.substr(0, line.find(' ')));
  }
  return log;
}

TEST_F(ProxyPeers, HttpsHopsAnswerBasicDigestAndNtlm) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& dante = lab.AddHost("dante");
  const auto& basic = lab.AddHost("basic");
  const auto& digest = lab.AddHost("digest");
  const auto& ntlm = lab.AddHost("ntlm");
  ASSERT_TRUE(lab.StartEchoServer(target, kEchoPort));
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));
  ASSERT_TRUE(lab.StartSquid(basic, 3128, {.auth = SquidOptions::kBasic}));
  ASSERT_TRUE(lab.StartSquid(digest, 3128, {.auth = SquidOptions::kDigest}));
  ASSERT_TRUE(lab.StartSquid(ntlm, 3128, {.auth = SquidOptions::kNtlm}));
  const uint32_t HS = PROXY_SERVER::kHttps;

  lab.RunInClient([&] {
    // One HTTPS hop of each scheme: a probe, then one attempt with credentials.
    for (const PeerHost* h : {&basic, &digest, &ntlm}) {
      SCOPED_TRACE(h->label);
      Guarded([&] {
        CProxyServers chain = Chain({At(HS, *h, 3128, true)});
        CZlvProxyConnSocket s(&chain);
        s.TcpConnect(kTargetName, kEchoPort);
        EchoRoundTrip(s, 4096);
      });
    }
    // SOCKS5, HTTPS (Basic), HTTPS (Digest): three attempts over the whole chain.
    Guarded([&] {
      CProxyServers chain =
          Chain({At(PROXY_SERVER::kSocks5, dante, 1080), At(HS, basic, 3128, true), At(HS, digest, 3128, true)});
      CZlvProxyConnSocket s(&chain);
      s.TcpConnect(target.addr.c_str(), kEchoPort);
      EchoRoundTrip(s, 4096);
    });
  });

  SquidLog b = ParseSquidLog(lab.SquidAccessLog(basic));
  SquidLog d = ParseSquidLog(lab.SquidAccessLog(digest));
  SquidLog n = ParseSquidLog(lab.SquidAccessLog(ntlm));
  // Single hops: 2 connections each; the chain adds 3 connections to the first
  // HTTPS hop and 2 to the second (1 + 2 attempts in all).
  EXPECT_EQ(5u, b.connections.size()) << lab.SquidAccessLog(basic);
  EXPECT_EQ(4u, d.connections.size()) << lab.SquidAccessLog(digest);
  EXPECT_EQ(2u, n.connections.size()) << lab.SquidAccessLog(ntlm);
  // The credentials header is logged URL-encoded.
  EXPECT_EQ(3, b.Count(" 200 zlvuser Basic%20"));
  EXPECT_EQ(2, d.Count(" 200 zlvuser Digest%20"));
  // The NTLM squid also offers Basic: NTLM is chosen, the probe and the first
  // message get a 407, the third message on the same connection a 200.
  EXPECT_EQ(1, n.Count(" 200 ", " NTLM%20TlRMTVNTUAAD"));
  EXPECT_EQ(1, n.Count(" 407 ", " NTLM%20TlRMTVNTUAAB"));
  EXPECT_EQ(2, n.Count(" 407 "));
  EXPECT_EQ(0, n.Count("Basic%20"));
}

TEST_F(ProxyPeers, HttpsRefusalsGiveTheirTexts) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& basic = lab.AddHost("basic");
  const auto& digest = lab.AddHost("digest");
  ASSERT_TRUE(lab.StartEchoServer(target, kEchoPort));
  ASSERT_TRUE(lab.StartSquid(basic, 3128, {.auth = SquidOptions::kBasic}));
  ASSERT_TRUE(lab.StartSquid(digest, 3128, {.auth = SquidOptions::kDigest}));
  lab.RunInClient([&] {
    struct Case {
      const char* what;
      PROXY_SERVER hop;
      const char* host;
      const char* text;
    };
    const Case kCases[] = {
        {"wrong Basic password", At(PROXY_SERVER::kHttps, basic, 3128, true, "wrong"), kTargetName,
         "Unauthorized (407)."},
        {"wrong Digest password", At(PROXY_SERVER::kHttps, digest, 3128, true, "wrong"), kTargetName,
         "Unauthorized (407)."},
        {"no credentials configured", At(PROXY_SERVER::kHttps, basic, 3128), kTargetName, "Unauthorized (407)."},
        {"forbidden host", At(PROXY_SERVER::kHttps, basic, 3128, true), PeerLab::kForbiddenHost, "Forbidden (403)."},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.what);
      CProxyServers chain = Chain({c.hop});
      CZlvProxyConnSocket s(&chain);
      int code = CodeOf([&] { s.TcpConnect(c.host, kEchoPort); });
      std::string category;
      EXPECT_EQ(c.text, CZlvProxyError(code).ErrorMessage(&category));
      EXPECT_EQ("HTTP error", category);
    }
  });
}

// Sends one request through the HTTP proxy socket and reads the whole answer
// (head in one receive, then Content-Length bytes).
std::string Exchange(CZlvProxySocket& s, const std::string& request, std::string* head = nullptr) {
  for (size_t off = 0; off < request.size(); off += 7000) {
    size_t len = std::min<size_t>(7000, request.size() - off);
    s.TcpSend(request.data() + off, static_cast<int>(len));
  }
  char buf[65536];
  int n = s.TcpReceive(buf, sizeof buf);
  std::string h(buf, n);
  if (head) *head = h;
  std::string lower = h;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t cl = lower.find("content-length: ");
  long long want = cl == std::string::npos ? 0 : std::atoll(h.c_str() + cl + 16);
  std::string body;
  while (static_cast<long long>(body.size()) < want) {
    int m = s.TcpReceive(buf, static_cast<int>(std::min<long long>(sizeof buf, want - body.size())));
    body.append(buf, m);
  }
  return body;
}

TEST_F(ProxyPeers, HttpProxySocketThroughTinyproxyAndSquid) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& dante = lab.AddHost("dante");
  const auto& tiny = lab.AddHost("tiny");
  const auto& tinyAuth = lab.AddHost("tinyauth");
  const auto& squid = lab.AddHost("squid");
  const auto& squidBasic = lab.AddHost("squidbasic");
  const auto& squidDigest = lab.AddHost("squiddigest");
  const auto& squidNtlm = lab.AddHost("squidntlm");
  ASSERT_TRUE(lab.StartHttpTarget(target, kHttpPort));
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));
  ASSERT_TRUE(lab.StartTinyproxy(tiny, 8888, {}));
  ASSERT_TRUE(lab.StartTinyproxy(tinyAuth, 8888, {.basic = true}));
  ASSERT_TRUE(lab.StartSquid(squid, 3128, {}));
  ASSERT_TRUE(lab.StartSquid(squidBasic, 3128, {.auth = SquidOptions::kBasic}));
  ASSERT_TRUE(lab.StartSquid(squidDigest, 3128, {.auth = SquidOptions::kDigest}));
  ASSERT_TRUE(lab.StartSquid(squidNtlm, 3128, {.auth = SquidOptions::kNtlm}));
  const uint32_t H = PROXY_SERVER::kHttp;
  const std::string host = std::string(kTargetName) + ":" + std::to_string(kHttpPort);

  lab.RunInClient([&] {
    // A relative URI with Host, through each proxy, with and without a SOCKS5 hop in front.
    struct Via {
      const char* what;
      std::vector<PROXY_SERVER> hops;
      std::string exitAddr;
    };
    const std::vector<Via> kVias = {
        {"tinyproxy", {At(H, tiny, 8888)}, tiny.addr},
        {"squid", {At(H, squid, 3128)}, squid.addr},
        {"SOCKS5 then squid", {At(PROXY_SERVER::kSocks5, dante, 1080), At(H, squid, 3128)}, squid.addr},
    };
    for (const Via& v : kVias) {
      SCOPED_TRACE(v.what);
      Guarded([&] {
        CProxyServers chain = Chain(v.hops);
        CZlvProxySocket s(&chain);
        s.TcpConnect(kTargetName, kHttpPort);
        std::string report = Exchange(s, "GET /rel?x=1 HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(v.exitAddr, PeerSeenByTarget(report));
        EXPECT_NE(std::string::npos, report.find("GET /rel?x=1 HTTP/1.")) << report;
      });
    }

    // Keep-alive: several requests, HTTP/1.1 and HTTP/1.0 with keep-alive, on one connection.
    Guarded([&] {
      CProxyServers chain = Chain({At(H, squid, 3128)});
      CZlvProxySocket s(&chain);
      s.TcpConnect(kTargetName, kHttpPort);
      for (int i = 0; i < 3; ++i) {
        std::string path = "/ka" + std::to_string(i);
        std::string version = i == 1 ? "HTTP/1.0" : "HTTP/1.1";
        std::string head;
        std::string report =
            Exchange(s, "GET " + path + " " + version + "\r\nHost: " + host + "\r\nConnection: keep-alive\r\n\r\n", &head);
        EXPECT_NE(std::string::npos, report.find("GET " + path + " ")) << report;
        EXPECT_EQ(std::string::npos, head.find("Proxy-Connection")) << head;
      }
    });

    // A POST whose first attempt meets a 407: the body is replayed from its copy.
    struct Auth {
      const char* what;
      PROXY_SERVER hop;
    };
    const Auth kAuths[] = {
        {"tinyproxy Basic", At(H, tinyAuth, 8888, true)},
        {"squid Basic", At(H, squidBasic, 3128, true)},
        {"squid Digest", At(H, squidDigest, 3128, true)},
        {"squid NTLM", At(H, squidNtlm, 3128, true)},
    };
    const std::string body(20000, 'b');
    for (const Auth& a : kAuths) {
      SCOPED_TRACE(a.what);
      Guarded([&] {
        std::string copyPath = CCommon::FormatString("/tmp/ZPS_%u_%llu.tmp", static_cast<unsigned>(getpid()),
                                                     static_cast<unsigned long long>(gettid()));
        {
          CProxyServers chain = Chain({a.hop});
          CZlvProxySocket s(&chain);
          s.TcpConnect(kTargetName, kHttpPort);
          std::string head;
          std::string report = Exchange(s,
                                        "POST /post HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body,
                                        &head);
          EXPECT_EQ(0u, head.find("HTTP/1.1 200")) << head;
          EXPECT_TRUE(s.auth_required);
          EXPECT_EQ(body, report.substr(report.size() - std::min(report.size(), body.size())));
          // The replayed body came from an unnamed private copy.
          ASSERT_TRUE(s.body_copy);
          struct stat st;
          ASSERT_EQ(0, ::fstat(s.body_copy->fd, &st));
          EXPECT_EQ(0600u, st.st_mode & 07777);
          EXPECT_EQ(0u, st.st_nlink);
          EXPECT_EQ(static_cast<off_t>(body.size()), st.st_size);
          EXPECT_NE(0, ::access(copyPath.c_str(), F_OK));
          // Later requests on the connection carry credentials from the start.
          if (std::string(a.what) != "tinyproxy Basic") {
            std::string again = Exchange(s, "GET /again HTTP/1.1\r\nHost: " + host + "\r\n\r\n", &head);
            EXPECT_EQ(0u, head.find("HTTP/1.1 200")) << head;
            EXPECT_NE(std::string::npos, again.find("GET /again ")) << again;
          }
        }
      });
    }

    // An HTTP/1.0 request without keep-alive still gets its NTLM handshake done on one connection.
    Guarded([&] {
      CProxyServers chain = Chain({At(H, squidNtlm, 3128, true)});
      CZlvProxySocket s(&chain);
      s.TcpConnect(kTargetName, kHttpPort);
      std::string head;
      std::string report = Exchange(s, "GET /old HTTP/1.0\r\nHost: " + host + "\r\n\r\n", &head);
      EXPECT_NE(std::string::npos, head.find(" 200 ")) << head;
      EXPECT_NE(std::string::npos, report.find("GET /old ")) << report;
    });

    // "100 Continue" from the target, then "200".
    Guarded([&] {
      CProxyServers chain = Chain({At(H, squid, 3128)});
      CZlvProxySocket s(&chain);
      s.TcpConnect(kTargetName, kHttpPort);
      std::string head;
      std::string report = Exchange(
          s, "POST /expect HTTP/1.1\r\nHost: " + host + "\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody", &head);
      // Both heads in one receive; the kept "100" head is passed on as written.
      EXPECT_EQ(0u, head.find("HTTP/1.1 100 Continue\r\n")) << head;
      EXPECT_NE(std::string::npos, head.find("\r\n\r\nHTTP/1.1 200 ")) << head;
      EXPECT_NE(std::string::npos, report.find("body")) << report;
    });
  });
}

}  // namespace

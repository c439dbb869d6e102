// The test peers themselves: every proxy that the proxy-client tests use is
// started in its own namespace and carries curl's request from the client
// namespace to the lab's HTTP target, which sees the proxy as its peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/peers.h"

namespace {

using zlvtest::PeerLab;

// Builds a lab with one client and eight hosts, then runs curl once per table row, each row
// pairing proxy arguments with the address the target should report. Servers start before any
// request, and a failed start ends the test there, while a failed row lets the remaining rows run.
// A last request without credentials checks the refusal.
TEST(PeerLab, CurlReachesTargetThroughEveryPeer) {
  PeerLab lab;
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& dante = lab.AddHost("dante");
  const auto& danteAuth = lab.AddHost("danteauth");
  const auto& squid = lab.AddHost("squid");
  const auto& squidNtlm = lab.AddHost("squidntlm");
  const auto& tiny = lab.AddHost("tiny");
  const auto& sshd = lab.AddHost("sshd");
  const auto& sshSocks = lab.AddHost("sshsocks");
  ASSERT_TRUE(lab.StartHttpTarget(target, 8080));
  ASSERT_TRUE(lab.StartEchoServer(target, 7007));
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));
  ASSERT_TRUE(lab.StartDante(danteAuth, 1080, {.password = true}));
  ASSERT_TRUE(lab.StartSquid(squid, 3128, {.auth = zlvtest::SquidOptions::kDigest}));
  ASSERT_TRUE(lab.StartSquid(squidNtlm, 3128, {.auth = zlvtest::SquidOptions::kNtlm}));
  ASSERT_TRUE(lab.StartTinyproxy(tiny, 8888, {.basic = true}));
  ASSERT_TRUE(lab.StartSshd(sshd, 22));
  ASSERT_TRUE(lab.StartSshSocks(sshSocks, 1080, sshd, 22));

  const std::string creds = std::string(PeerLab::kUser) + ":" + PeerLab::kPassword;
  struct Case {
    std::vector<std::string> args;
    std::string peer;  // the address the target sees
  };
  // The two sshSocks rows expect sshd's address, because the SOCKS listener hands the connection
  // to sshd, which then opens the one to the target. With -p curl tunnels by CONNECT instead of
  // sending the proxy an ordinary GET, so the digest squid is tried both ways. The tiny row names
  // no scheme, and curl then uses Basic.
  const std::vector<Case> kCases = {
      {{"--socks5-hostname", dante.addr + ":1080"}, dante.addr},
      {{"--socks4", dante.addr + ":1080"}, dante.addr},
      {{"-x", "socks5h://" + creds + "@" + danteAuth.addr + ":1080"}, danteAuth.addr},
      {{"-x", "http://" + squid.addr + ":3128", "--proxy-digest", "-U", creds}, squid.addr},
      {{"-x", "http://" + squid.addr + ":3128", "--proxy-digest", "-U", creds, "-p"}, squid.addr},
      {{"-x", "http://" + squidNtlm.addr + ":3128", "--proxy-ntlm", "-U", creds, "-p"}, squidNtlm.addr},
      {{"-x", "http://" + tiny.addr + ":8888", "-U", creds}, tiny.addr},
      {{"--socks4a", sshSocks.addr + ":1080"}, sshd.addr},
      {{"--socks5-hostname", sshSocks.addr + ":1080"}, sshd.addr},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "20"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("http://target.zlv.test:8080/hello");
    std::string out;
    std::string cmd;
    for (const auto& a : c.args) cmd += a + " ";
    EXPECT_EQ(0, lab.RunIn(lab.Client(), argv, &out)) << cmd;
    EXPECT_NE(std::string::npos, out.find("peer=" + c.peer + "\n")) << cmd << "\n" << out;
  }
  // Without credentials the authenticating proxy asks for them.
  std::string out;
  // The body goes to /dev/null, so the output holds just the status code.
  lab.RunIn(lab.Client(),
            {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x", "http://" + tiny.addr + ":8888",
             "http://target.zlv.test:8080/"},
            &out);
  EXPECT_EQ("407", out);
}

}  // namespace

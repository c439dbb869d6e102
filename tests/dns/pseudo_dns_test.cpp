// The pseudo-address table and the memory of names behind real addresses.
#include "dns/pseudo_dns.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "foundation/bsd_sockets.h"

namespace {

uint32_t V4(const char* text) {
  IP_ADDR ip;
  EXPECT_TRUE(CBsdSockets::InetAddr(text, &ip)) << text;
  return ip.v4();
}

std::array<unsigned char, 16> V6(const char* text) {
  IP_ADDR ip;
  EXPECT_TRUE(CBsdSockets::InetAddr(text, &ip)) << text;
  std::array<unsigned char, 16> a;
  std::memcpy(a.data(), ip.addr, 16);
  return a;
}

std::multiset<std::string> Names(uint32_t ip) {
  std::list<std::string> names = {"stale"};
  CReverseDns::Lookup(ip, names);
  return {names.begin(), names.end()};
}

std::multiset<std::string> Names6(const char* ip) {
  std::list<std::string> names = {"stale"};
  CReverseDns::Lookup(V6(ip).data(), names);
  return {names.begin(), names.end()};
}

class PseudoDns : public ::testing::Test {
 protected:
  void SetUp() override { CPseudoDns::Initialize(); }
  void TearDown() override { CPseudoDns::Cleanup(); }
};

TEST_F(PseudoDns, NumberingSkipsDotZeroAndDot255) {
  EXPECT_EQ(CPseudoDns::Lookup("n1"), V4("247.128.0.1"));
  for (int i = 2; i <= 254; ++i) CPseudoDns::Lookup(("n" + std::to_string(i)).c_str());
  EXPECT_EQ(CPseudoDns::Lookup("n254"), V4("247.128.0.254"));
  EXPECT_EQ(CPseudoDns::Lookup("n255"), V4("247.128.1.1"));
  EXPECT_EQ(CPseudoDns::Lookup("n256"), V4("247.128.1.2"));

  std::string name;
  ASSERT_TRUE(CPseudoDns::Pseudo2Name(V4("247.128.1.1"), name));
  EXPECT_EQ(name, "n255");
  ASSERT_TRUE(CPseudoDns::Pseudo2Name(V4("247.128.0.1"), name));
  EXPECT_EQ(name, "n1");
  for (const char* never : {"247.128.0.255", "247.128.1.0", "247.128.1.3", "247.200.0.1", "247.127.255.255",
                            "10.0.0.1", "0.0.0.0", "255.255.255.255"}) {
    name = "unchanged";
    EXPECT_FALSE(CPseudoDns::Pseudo2Name(V4(never), name)) << never;
    EXPECT_EQ(name, "unchanged");
  }
}

TEST_F(PseudoDns, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  uint32_t a = CPseudoDns::Lookup("Mail.Example.COM");
  EXPECT_EQ(CPseudoDns::Lookup("mail.example.com"), a);
  EXPECT_EQ(CPseudoDns::Lookup("MAIL.EXAMPLE.COM"), a);
  EXPECT_NE(CPseudoDns::Lookup("mail.example.co"), a);
  std::string name;
  ASSERT_TRUE(CPseudoDns::Pseudo2Name(a, name));
  EXPECT_EQ(name, "Mail.Example.COM");

  // After a restart the numbering begins again.
  CPseudoDns::Cleanup();
  CPseudoDns::Initialize();
  EXPECT_FALSE(CPseudoDns::Pseudo2Name(a, name));
  EXPECT_EQ(CPseudoDns::Lookup("other"), V4("247.128.0.1"));
}

TEST_F(PseudoDns, ConcurrentLookupsAgree) {
  constexpr int kThreads = 8, kNames = 600;
  std::vector<std::vector<uint32_t>> seen(kThreads, std::vector<uint32_t>(kNames));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < kNames; ++i) {
        int n = (t % 2) ? kNames - 1 - i : i;
        seen[t][n] = CPseudoDns::Lookup(("host" + std::to_string(n) + ".example").c_str());
        std::string back;
        EXPECT_TRUE(CPseudoDns::Pseudo2Name(seen[t][n], back));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint32_t> distinct(seen[0].begin(), seen[0].end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kNames));
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  for (uint32_t a : distinct) {
    EXPECT_TRUE(IsInPseudoRange(a));
    EXPECT_NE(a & 0xFF, 0u);
    EXPECT_NE(a & 0xFF, 0xFFu);
  }
}

TEST_F(PseudoDns, ExhaustedRangeIsFatal) {
  CPseudoDns::SetNextForTest(V4("247.255.255.253"));
  EXPECT_EQ(CPseudoDns::Lookup("last-but-one"), V4("247.255.255.253"));
  EXPECT_EQ(CPseudoDns::Lookup("last"), V4("247.255.255.254"));
  EXPECT_EQ(CPseudoDns::Lookup("LAST"), V4("247.255.255.254"));  // known names still answer
  std::string name;
  EXPECT_TRUE(CPseudoDns::Pseudo2Name(V4("247.255.255.254"), name));
  EXPECT_FALSE(CPseudoDns::Pseudo2Name(V4("247.128.0.1"), name));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        openlog("zlv-test", LOG_PERROR, LOG_DAEMON);  // copies the system-log line to standard error
        CPseudoDns::Lookup("one too many");
      },
      ::testing::ExitedWithCode(1), "\\[Zelvane\\] Fatal: Error reference: P4B500\\.");
}

class ReverseDns : public ::testing::Test {
 protected:
  void SetUp() override { CReverseDns::Initialize(); }
  void TearDown() override { CReverseDns::Cleanup(); }
};

TEST_F(ReverseDns, NewAnswerReplacesTheOldAddressSet) {
  const uint32_t A = V4("10.0.0.1"), B = V4("10.0.0.2"), C = V4("10.0.0.3");
  CReverseDns::Insert("Host.Example", std::set<uint32_t>{A, B});
  EXPECT_EQ(Names(A), (std::multiset<std::string>{"host.example"}));
  CReverseDns::Insert("host.example", std::set<uint32_t>{B, C});
  EXPECT_TRUE(Names(A).empty());
  EXPECT_EQ(Names(B), (std::multiset<std::string>{"host.example"}));
  EXPECT_EQ(Names(C), (std::multiset<std::string>{"host.example"}));

  CReverseDns::Insert("other.example", std::set<uint32_t>{C});
  EXPECT_EQ(Names(C), (std::multiset<std::string>{"host.example", "other.example"}));
  CReverseDns::Insert("HOST.example", std::set<uint32_t>{B, C});  // same answer again
  EXPECT_EQ(Names(C), (std::multiset<std::string>{"host.example", "other.example"}));
  CReverseDns::Insert("host.example", std::set<uint32_t>{});
  EXPECT_TRUE(Names(B).empty());
  EXPECT_EQ(Names(C), (std::multiset<std::string>{"other.example"}));
  EXPECT_TRUE(Names(V4("10.9.9.9")).empty());
}

TEST_F(ReverseDns, FamiliesAreSeparate) {
  CIp6Set v6 = {V6("2001:db8::1"), V6("::ffff:10.0.0.1")};
  CReverseDns::Insert("Six.Example", v6);
  EXPECT_EQ(Names6("2001:db8::1"), (std::multiset<std::string>{"six.example"}));
  EXPECT_TRUE(Names(V4("10.0.0.1")).empty());
  CReverseDns::Insert("six.example", std::set<uint32_t>{V4("10.0.0.1")});
  EXPECT_EQ(Names(V4("10.0.0.1")), (std::multiset<std::string>{"six.example"}));
  EXPECT_EQ(Names6("2001:db8::1"), (std::multiset<std::string>{"six.example"}));
  CReverseDns::Insert("six.example", CIp6Set{V6("2001:db8::2")});
  EXPECT_TRUE(Names6("2001:db8::1").empty());
  EXPECT_EQ(Names6("2001:db8::2"), (std::multiset<std::string>{"six.example"}));
  EXPECT_EQ(Names(V4("10.0.0.1")), (std::multiset<std::string>{"six.example"}));
}

TEST_F(ReverseDns, ConcurrentInsertsStayConsistent) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        uint32_t base = 0x0A000000u + static_cast<uint32_t>(i % 7);
        CReverseDns::Insert(("n" + std::to_string(t)).c_str(), std::set<uint32_t>{base, base + 1});
        std::list<std::string> names;
        CReverseDns::Lookup(base, names);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every thread ended with its name on 10.0.0.(1999 % 7) and the next address only.
  uint32_t last = 0x0A000000u + 1999 % 7;
  EXPECT_EQ(Names(last).size(), 4u);
  EXPECT_EQ(Names(last + 1).size(), 4u);
  for (uint32_t a = 0x0A000000u; a < 0x0A000008u; ++a)
    if (a != last && a != last + 1) EXPECT_TRUE(Names(a).empty()) << a;
}

}  // namespace

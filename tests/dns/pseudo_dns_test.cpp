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
  // Recycling in these cases needs no wait; the age has a case of its own.
  void SetUp() override {
    CPseudoDns::Initialize();
    CPseudoDns::SetRecycleAge(0);
  }
  void TearDown() override {
    CPseudoDns::Cleanup();
    CPseudoDns::SetNameLimit(kPseudoNameLimit);
    CPseudoDns::SetRecycleAge(kPseudoRecycleAge);
  }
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

// Past its limit of names the table recycles the least recently used address
// that no live flow holds; a held address keeps its name.
TEST_F(PseudoDns, FullTableRecyclesLeastRecentlyUsedUnpinned) {
  CPseudoDns::SetNameLimit(4);
  for (const char* n : {"n1", "n2", "n3", "n4"}) CPseudoDns::Lookup(n);
  CPseudoPin pin;
  std::string name;
  ASSERT_TRUE(pin.Acquire(V4("247.128.0.1"), name));
  EXPECT_EQ(name, "n1");
  EXPECT_EQ(CPseudoDns::Lookup("N2"), V4("247.128.0.2"));  // used again: now the newest

  struct Step {
    const char* name;
    const char* address;  // what the lookup answers
    const char* forgotten;  // the name the address had before, or null
  };
  const Step steps[] = {
      {"n5", "247.128.0.3", "n3"},  // n1 is held, n3 the least recently used
      {"n3", "247.128.0.4", "n4"},  // a recycled name answers as a new one
      {"n6", "247.128.0.2", "n2"},
      {"n1", "247.128.0.1", nullptr},  // a held name still answers
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(CPseudoDns::Lookup(s.name), V4(s.address));
    ASSERT_TRUE(CPseudoDns::Pseudo2Name(V4(s.address), name));
    EXPECT_EQ(name, s.name);
  }
  EXPECT_EQ(CPseudoDns::Lookup("n4"), V4("247.128.0.3"));  // n5 was oldest unheld

  // Let go, the held address is recycled in its turn.
  pin.Release();
  for (const char* n : {"n7", "n8", "n9"}) CPseudoDns::Lookup(n);
  EXPECT_EQ(CPseudoDns::Lookup("n10"), V4("247.128.0.1"));
  EXPECT_FALSE(CPseudoDns::Lookup("n1") == V4("247.128.0.1"));
}

// When every name is held, the table grows past its limit in order; at the
// range end with every address held, a new name gets no address. Never fatal.
TEST_F(PseudoDns, HeldAddressesAreNeverTaken) {
  CPseudoDns::SetNameLimit(2);
  std::vector<CPseudoPin> pins(2);
  std::string name;
  ASSERT_TRUE(pins[0].Acquire(CPseudoDns::Lookup("a"), name));
  ASSERT_TRUE(pins[1].Acquire(CPseudoDns::Lookup("b"), name));
  EXPECT_EQ(CPseudoDns::Lookup("c"), V4("247.128.0.3"));
  pins[1].Release();
  EXPECT_EQ(CPseudoDns::Lookup("d"), V4("247.128.0.3"));  // c is older than b, let go just now
  EXPECT_EQ(CPseudoDns::Lookup("e"), V4("247.128.0.2"));

  CPseudoDns::Initialize();
  CPseudoDns::SetNameLimit(kPseudoNameLimit);
  CPseudoDns::SetNextForTest(V4("247.255.255.253"));
  EXPECT_EQ(CPseudoDns::Lookup("last-but-one"), V4("247.255.255.253"));
  EXPECT_EQ(CPseudoDns::Lookup("last"), V4("247.255.255.254"));
  EXPECT_EQ(CPseudoDns::Lookup("LAST"), V4("247.255.255.254"));  // known names still answer
  EXPECT_EQ(CPseudoDns::Lookup("one too many"), V4("247.255.255.253"));
  ASSERT_TRUE(pins[0].Acquire(V4("247.255.255.253"), name));
  ASSERT_TRUE(pins[1].Acquire(V4("247.255.255.254"), name));
  EXPECT_EQ(CPseudoDns::Lookup("nothing left"), 0u);
  EXPECT_FALSE(CPseudoDns::Pseudo2Name(V4("247.128.0.1"), name));

  // A pin from before Cleanup is void: letting it go frees nothing.
  CPseudoDns::Initialize();
  CPseudoDns::SetNameLimit(1);
  CPseudoPin stale;
  ASSERT_TRUE(stale.Acquire(CPseudoDns::Lookup("x"), name));
  CPseudoDns::Cleanup();
  CPseudoDns::Initialize();
  CPseudoPin fresh;
  ASSERT_TRUE(fresh.Acquire(CPseudoDns::Lookup("y"), name));
  EXPECT_EQ(name, "y");
  stale.Release();
  EXPECT_EQ(CPseudoDns::Lookup("z"), V4("247.128.0.2"));
}

// Many more names than the limit: the table stays at its limit, numbering
// stays inside the first addresses, and the newest names all answer.
TEST_F(PseudoDns, EndlessNamesStayWithinTheLimit) {
  constexpr int kLimit = 300;
  CPseudoDns::SetNameLimit(kLimit);
  std::vector<uint32_t> last;
  for (int n = 0; n < 20000; ++n) {
    uint32_t a = CPseudoDns::Lookup(("h" + std::to_string(n) + ".example").c_str());
    ASSERT_GE(a, V4("247.128.0.1"));
    ASSERT_LE(a, V4("247.128.1.46"));  // the first 300 usable addresses
    if (n >= 20000 - kLimit) last.push_back(a);
  }
  std::set<uint32_t> distinct(last.begin(), last.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kLimit));
  std::string name;
  ASSERT_TRUE(CPseudoDns::Pseudo2Name(last.back(), name));
  EXPECT_EQ(name, "h19999.example");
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

namespace {

// A full table recycles no address that was handed out or used within the
// recycling age: new names get none (their queries fail) while known names
// still answer. One user's new names are held to the per-user rate.
TEST_F(PseudoDns, RecentAddressesAreNotRecycledAndNewNamesAreRated) {
  CPseudoDns::SetRecycleAge(kPseudoRecycleAge);
  CPseudoDns::SetNameLimit(2);
  const uint32_t a = CPseudoDns::Lookup("victim.example");
  const uint32_t b = CPseudoDns::Lookup("b.example");
  EXPECT_EQ(CPseudoDns::Lookup("thief.example"), 0u);
  EXPECT_EQ(CPseudoDns::Lookup("victim.example"), a);
  std::string name;
  ASSERT_TRUE(CPseudoDns::Pseudo2Name(a, name));
  EXPECT_EQ(name, "victim.example");
  EXPECT_EQ(CPseudoDns::Lookup("b.example", 65534), b);  // known names are not new

  CPseudoDns::SetNameLimit(kPseudoNameLimit);
  int given = 0;
  for (int i = 0; i < 2 * static_cast<int>(kPseudoNewNamesBurst); ++i)
    given += CPseudoDns::Lookup(("n" + std::to_string(i) + ".example").c_str(), 65534) != 0;
  EXPECT_GE(given, static_cast<int>(kPseudoNewNamesBurst));
  EXPECT_LT(given, static_cast<int>(kPseudoNewNamesBurst) + 100);
  EXPECT_NE(CPseudoDns::Lookup("other-user.example", 1000), 0u);  // another user's names still come
}

}  // namespace

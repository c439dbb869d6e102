// The hosts-file snapshot and the choice of the system resolver. The file is
// a temporary one mounted over /etc/hosts in the test's own mount namespace.
#include "dns/hosts_file.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/dns/dns_test_util.h"
#include "tests/support/namespace.h"

namespace {

using Names = std::list<std::string>;

// The cases cover a comment with and without a space before it, tabs, leading blanks, CRLF, a
// scoped IPv6 address, and lines that yield nothing because the address is missing, invalid or has
// no name after it.
TEST(HostsFile, LinesGiveTheNamesAfterAnAddress) {
  struct {
    const char* line;
    Names expect;
  } const cases[] = {
      {"127.0.0.1 localhost myhost # the machine itself\n", {"localhost", "myhost"}},
      {"127.0.0.1\tlocalhost#comment right after", {"localhost"}},
      {"  ::1 ip6-localhost\tip6-loopback\r\n", {"ip6-localhost", "ip6-loopback"}},
      {"fe80::1%lo router.lan", {"router.lan"}},
      {"not-an-address name", {}},
      {"# 127.0.0.1 commented", {}},
      {"192.0.2.1#name", {}},
      {"192.0.2.1", {}},
      {"   \t\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The seed shows that ParseLine appends: if it cleared the list or added in front, pop_front
    // would remove a parsed name and the comparison would fail.
    Names names = {"before"};
    CHostsFileRef::ParseLine(c.line, names);
    names.pop_front();
    EXPECT_EQ(c.expect, names);
  }
}

// Sets the modification time of `path` to `sec` seconds and `nsec` nanoseconds.
void SetMtime(const std::string& path, time_t sec, long nsec) {
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  // A failed ASSERT returns from this helper only; the calling test is marked failed but runs on.
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, 0));
}

// Copies the names without releasing the reference, which stays with the caller. Null gives an
// empty list.
Names Snapshot(CHostsFileRef* ref) { return ref == nullptr ? Names{} : Names(ref->begin(), ref->end()); }

TEST(HostsFile, SnapshotsFollowTheFileAndReadersKeepTheirs) {
  ZLV_IN_NAMESPACE(zlvtest::NsOptions{}, [] {
    CHostsFileRef::Cleanup();
    std::string file = dnstest::ReplaceSystemFile("/etc/hosts", "127.0.0.1 localhost myhost\n");
    ASSERT_FALSE(file.empty());
    SetMtime(file, 1700000000, 100);

    CHostsFileRef* first = CHostsFileRef::GetUptodate();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ((Names{"localhost", "myhost"}), Snapshot(first));
    CHostsFileRef* again = CHostsFileRef::GetUptodate();
    EXPECT_EQ(first, again) << "an unchanged file keeps its snapshot";
    // Gives back only the reference of the second call. The first stays held across the edit, so
    // its memory cannot be reused and comparing the pointers below is meaningful.
    again->Release();

    // Edited within the same second: still a new snapshot.
    dnstest::RewriteFile(file, "10.0.0.9 newhost\n");
    // This must follow the rewrite, since writing sets the time to now. Only the nanoseconds
    // differ from before, 200 against 100.
    SetMtime(file, 1700000000, 200);
    CHostsFileRef* second = CHostsFileRef::GetUptodate();
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    EXPECT_EQ((Names{"newhost"}), Snapshot(second));
    EXPECT_EQ((Names{"localhost", "myhost"}), Snapshot(first)) << "the old reader keeps its snapshot";
    first->Release();
    second->Release();
  });
}

// Matching ignores case and looks at the end of the name, so "printer.local" qualifies and
// "printer.local.example" does not. ".local" fails because nothing stands before the suffix, while
// "local" passes only through its entry in the hosts file.
TEST(HostsFile, SystemResolverTakesLocalNamesAndNamesOfTheHostsFile) {
  ZLV_IN_NAMESPACE(zlvtest::NsOptions{}, [] {
    CHostsFileRef::Cleanup();
    std::string file = dnstest::ReplaceSystemFile("/etc/hosts", "127.0.0.1 localhost\n192.0.2.7 MyHost local\n");
    ASSERT_FALSE(file.empty());
    SetMtime(file, 1700000000, 0);
    struct {
      const char* name;
      bool system;
    } const cases[] = {
        {"localhost", true},    {"LocalHost", true},     {"printer.local", true}, {"Printer.LOCAL", true},
        {"x.local", true},      {".local", false},       {"local", true},         {"myhost", true},
        {"MYHOST", true},       {"otherhost", false},    {"localhost.example", false},
        {"printer.local.example", false}, {nullptr, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.system, CHostsFileRef::NeedMacDns(c.name)) << (c.name ? c.name : "(null)");

    // The hosts file edited while running.
    dnstest::RewriteFile(file, "127.0.0.1 localhost\n192.0.2.8 newhost\n");
    SetMtime(file, 1700000001, 0);
    EXPECT_TRUE(CHostsFileRef::NeedMacDns("newhost"));
    // The rewritten file no longer lists "myhost", so an answer from the earlier snapshot would
    // fail here.
    EXPECT_FALSE(CHostsFileRef::NeedMacDns("myhost"));
    EXPECT_FALSE(CHostsFileRef::NeedMacDns("local")) << "five characters: only a listed name";

    // Without any hosts file there is no snapshot: only local names remain.
    CHostsFileRef::Cleanup();
    // An empty tmpfs over /etc hides the whole directory, including the file mounted on
    // /etc/hosts.
    ASSERT_EQ(0, ::mount("tmpfs", "/etc", "tmpfs", 0, nullptr));
    EXPECT_EQ(nullptr, CHostsFileRef::GetUptodate());
    EXPECT_FALSE(CHostsFileRef::NeedMacDns("newhost"));
    EXPECT_TRUE(CHostsFileRef::NeedMacDns("localhost"));
    EXPECT_TRUE(CHostsFileRef::NeedMacDns("printer.local"));
  });
}

}  // namespace

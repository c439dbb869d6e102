// Which program files the kernel may tell apart by device and inode alone:
// only those no other user can reach by a second path or swap for another
// file at the same path. Every other program's flows stay with the service,
// which reads each flow's path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/linux/kernel_decider.h"
#include "tests/support/namespace.h"

namespace {

using zlv::platform::KernelDecider;

constexpr uid_t kUser = 1000;

void Folder(const std::string& path, mode_t mode, uid_t owner = 0) {
  ASSERT_EQ(0, ::mkdir(path.c_str(), mode)) << path;
  ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;  // past the umask
  ASSERT_EQ(0, ::chown(path.c_str(), owner, owner)) << path;
}

void File(const std::string& path, uid_t owner = 0) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f) << path;
  std::fclose(f);
  ASSERT_EQ(0, ::chmod(path.c_str(), 0755));
  ASSERT_EQ(0, ::chown(path.c_str(), owner, owner));
}

bool Stable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return KernelDecider::StableProgramFile(path, KernelDecider::KernelDev(st.st_dev), st.st_ino);
}

TEST(KernelProgramFile, OnlyFilesThatOnlyRootCanRenameOrLinkAreClassified) {
  ZLV_IN_NAMESPACE({}, [] {
    const std::string base = "/tmp/zk";
    Folder(base, 0755);
    Folder(base + "/root", 0755);
    File(base + "/root/prog");
    File(base + "/root/linked");
    ASSERT_EQ(0, ::link((base + "/root/linked").c_str(), (base + "/root/second").c_str()));
    ASSERT_EQ(0, ::symlink((base + "/root/prog").c_str(), (base + "/root/alias").c_str()));
    Folder(base + "/open", 0777);
    File(base + "/open/prog");
    Folder(base + "/group", 0775);
    File(base + "/group/prog");
    Folder(base + "/users", 0755, kUser);
    File(base + "/users/prog");
    Folder(base + "/sticky", 01777);
    File(base + "/sticky/rootprog");
    File(base + "/sticky/userprog", kUser);
    Folder(base + "/sticky/userdir", 0755, kUser);
    File(base + "/sticky/userdir/prog");

    struct Case {
      std::string path;
      bool stable;
    };
    const std::vector<Case> cases = {
        {base + "/root/prog", true},
        {base + "/root/linked", false},  // a second name anywhere on the device
        {base + "/root/alias", false},   // a link, not the file
        {base + "/open/prog", false},    // anyone can swap it
        {base + "/group/prog", false},
        {base + "/users/prog", false},   // its folder is a user's
        {base + "/sticky/rootprog", true},
        {base + "/sticky/userprog", false},
        {base + "/sticky/userdir/prog", false},
        {base + "/root/missing", false},
        {"root/prog", false},            // not absolute
    };
    for (const Case& c : cases) EXPECT_EQ(c.stable, Stable(c.path)) << c.path;

    // The identity the kernel posted must be the file's.
    struct stat st{};
    ASSERT_EQ(0, ::stat((base + "/root/prog").c_str(), &st));
    EXPECT_FALSE(KernelDecider::StableProgramFile(base + "/root/prog", KernelDecider::KernelDev(st.st_dev),
                                                  st.st_ino + 1));
  });
}

}  // namespace

// A throwaway child of the cgroup-v2 hierarchy for tests of kernel programs:
// the calling process joins it (its later children with it), so that the
// programs a test attaches there see the test's processes only, never the
// machine's. Leave() moves the process back and removes the folder.
#pragma once

#include <string>

namespace zlvtest {

class TestCgroup {
 public:
  TestCgroup() = default;
  ~TestCgroup() { Leave(); }
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;

  // Creates the folder and moves this process into it; false with the reason
  // (no cgroup-v2 hierarchy, not root).
  bool Join(std::string* why);
  void Leave();
  // The folder, empty until joined.
  const std::string& path() const { return path_; }
  // Whether anything is attached to the folder (bpftool's view); the
  // listing in `out`.
  bool AnythingAttached(std::string* out = nullptr) const;

 private:
  std::string path_;
  std::string home_;  // the folder this process came from
};

}  // namespace zlvtest

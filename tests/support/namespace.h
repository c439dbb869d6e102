// Runs a piece of a test inside a private mount namespace (tmpfs over the
// system paths the product writes) and, when asked, a private network
// namespace with only loopback up. The body runs in a forked child; its
// assertion failures are printed there and fail the calling test.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zlvtest {

struct NsOptions {
  bool net = false;  // private network namespace with loopback up
  // Directories that get a private tmpfs besides the defaults
  // ("/Applications", "/Library", "/var/run", "/usr/local/bin", "/tmp").
  std::vector<std::string> extra_tmpfs;
};

// Runs `body` in the namespaces. When the machine refuses namespaces the test
// is skipped with a message, unless ZLV_REQUIRE_NAMESPACES=1 (CI), where it fails.
void RunInNamespace(const NsOptions& opts, const std::function<void()>& body);

// Counts this process's open descriptors.
int CountOpenFds();

// Runs `fn` in a forked child as `uid`/`gid` (no supplementary groups), as
// another local user would; the child's exit status (`fn`'s result; 100 when
// the identity could not be taken, 101 when `fn` threw, 102 for a signal).
int AsUser(unsigned uid, unsigned gid, const std::function<int()>& fn);

}  // namespace zlvtest

// Usage: ZLV_IN_NAMESPACE(options, [&] { ...assertions... });
#define ZLV_IN_NAMESPACE(opts, ...)                 \
  do {                                              \
    ::zlvtest::RunInNamespace(opts, __VA_ARGS__);   \
    if (::testing::Test::IsSkipped()) return;       \
  } while (0)

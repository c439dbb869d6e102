// Runs a piece of a test inside a private mount namespace (the system paths
// the product writes made private to it) and, when asked, a private network
// namespace with only loopback up. The body runs in a forked child; its
// assertion failures are printed there and fail the calling test.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zlvtest {

struct NsOptions {
  bool net = false;  // private network namespace with loopback up
  // Folders that start out empty (or absent) inside the namespace, besides
  // the installation's own (see MakeSystemPathsPrivate).
  std::vector<std::string> extra_tmpfs;
};

// Runs `body` in the namespaces. When the machine refuses namespaces the test
// is skipped with a message, unless ZLV_REQUIRE_NAMESPACES=1 (CI), where it fails.
void RunInNamespace(const NsOptions& opts, const std::function<void()>& body);

// In a mount namespace of the caller's own (already private): makes private
// what the product and the tests write, without changing anything on the
// machine itself and without hiding the checkout, wherever it is. /run is an
// empty tmpfs; the installation's program, state, run-time and unit folders
// (the administrator's and the shipped unit's) and `extraFresh` start out
// empty or absent; the folders of zlvadmin and the
// setup program, and /tmp, keep their content and take new files privately
// (overlays whose upper layers live in the private /run). Returns 0, else why not.
const char* MakeSystemPathsPrivate(const std::vector<std::string>& extraFresh = {});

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

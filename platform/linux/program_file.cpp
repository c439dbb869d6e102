#include "platform/program_file.h"

#include <sys/stat.h>
#include <sys/vfs.h>

#include "platform/linux/kernel_decider.h"

namespace zlv::platform {

namespace {
// An overlay reports a device of its own, never the one of the layer that
// holds the file, which is what the kernel's programs see.
constexpr long kOverlayMagic = 0x794c7630;
}  // namespace

bool ProgramFileClassifiable(const std::string& path) {
  struct stat st{};
  struct statfs fs{};
  if (::lstat(path.c_str(), &st) != 0 || ::statfs(path.c_str(), &fs) != 0) return false;
  if (static_cast<long>(fs.f_type) == kOverlayMagic) return false;
  return KernelDecider::StableProgramFile(path, KernelDecider::KernelDev(st.st_dev), st.st_ino);
}

}  // namespace zlv::platform

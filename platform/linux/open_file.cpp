/*
 * Gives an open descriptor a path, which /proc/self resolves per process.
 */
#include "platform/open_file.h"

namespace zlv::platform {

std::string OpenFilePath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace zlv::platform

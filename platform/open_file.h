// A name for a file that is already open: opening it opens the very file the
// descriptor refers to, whatever has since happened to the path it was
// opened by.
#pragma once

#include <string>

namespace zlv::platform {

std::string OpenFilePath(int fd);

}  // namespace zlv::platform

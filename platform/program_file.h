// Whether the kernel's flow decisions can tell a program apart by its
// executable file, as they must before they decide its flows themselves.
#pragma once

#include <string>

namespace zlv::platform {

// True when the file at `path` is one the kernel can classify: a regular
// file with one link, in folders only root can change, on a file system
// that reports the device the kernel keeps for it (not an overlay). The
// flows of any other program always go to the service.
bool ProgramFileClassifiable(const std::string& path);

}  // namespace zlv::platform

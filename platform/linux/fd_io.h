// Small descriptor helpers shared by the Linux implementations.
#pragma once

#include <string>

namespace zlv::platform {

// Writes all of `data`, retrying short and interrupted writes; false on an error.
bool WriteAll(int fd, const std::string& data);

}  // namespace zlv::platform

// Operating-system facts: the product version and the status-change time of a path.
#pragma once

#include <string>

namespace zlv::platform {

// The system's product version text, empty when unknown.
std::string OsProductVersion();

}  // namespace zlv::platform

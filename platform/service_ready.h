// The running service's word to the system's service manager.
#pragma once

namespace zlv::platform {

// Tells the service manager that the service is ready: on Linux, programs'
// flows are intercepted from then on. Nothing happens when the service was
// not started by a manager that asked to be told.
void ServiceReady();

}  // namespace zlv::platform

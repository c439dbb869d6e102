// The system's service manager as the setup program sees it: the stored
// configurations that start netproxy, and the activation that makes the
// system run it now and at every start.
#pragma once

#include <string>
#include <vector>

namespace zlv::platform {

struct ServiceDefinition {
  std::string description;  // shown by the service manager
  std::string program;      // absolute path, run in the foreground
};

// False when the service manager is not running on this system.
bool ServiceManagerRunning();
// The stored configurations that run `program`; false with *err when they cannot be read.
bool ServiceList(const std::string& program, std::vector<std::string>* names, int* err);
// Removes one configuration returned by ServiceList; false with *err.
bool ServiceRemove(const std::string& name, int* err);
// Makes sure the product's configuration is stored (on Linux the installation
// ships it); false with *err.
bool ServiceSave(const ServiceDefinition& def, int* err);
// Enables and starts the stored configuration. False with *code (the service
// manager's status or a system error number) on failure. *needReboot tells
// whether the service runs only after the computer restarts.
bool ServiceActivate(int* code, bool* needReboot);
// Asks the system to restart the computer; failures are ignored.
void RequestRestart();

}  // namespace zlv::platform

// The setup program's steps: on the first launch it asks for confirmation,
// runs postsetup as root, installs and activates netproxy's service and marks
// the setup complete; on later launches it shows the about box.
#pragma once

#include <cstdint>
#include <string>

class AppDelegate {
 public:
  void applicationDidFinishLaunching();
  void applicationWillTerminate() {}

 private:
  bool showInstallPrompt();
  bool performPostsetup();
  bool markSetupComplete();
  bool callPostsetup(int mode);
  void registerNetproxy();
  void doRegisterNetproxy();
  void processNetproxyRegisterResult(bool success, bool needReboot, int errorLocation1, int errorCode);
  void showAboutAlert();
  void showErrorAlert(const std::string& errorRef);
  bool showRebootRequiredAlert();
  void showAdminInfoAlert();

  // An explanation shown below the error reference, for failures the
  // reference alone does not explain.
  std::string error_note_;
};

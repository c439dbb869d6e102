/*
 * Every launch ends in the about box or in a chain where each step starts the next only if it
 * succeeded. Confirming the prompt runs the root helper in mode 0, then a lone old service entry
 * is removed, the service is saved and activated, and the helper runs again in mode 1 to record
 * completion. Because that mark comes last, an earlier failure leaves the setup to be offered
 * again on the next launch. Failures become a reference built from place, mode and error code,
 * which showErrorAlert displays together with error_note_ when that is set.
 */
#include "setup/app/app_delegate.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/common.h"
#include "foundation/prefs.h"
#include "platform/dialogs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/service_manager.h"

namespace {

constexpr const char* kPostsetupPath = zlv::paths::kPostsetup;
constexpr const char* kNetproxyPath = zlv::paths::kNetproxy;
// Has to match the version compiled into postsetup, which exits without an answer on any other
// argument. Its parser also expects exactly seven characters, as in "1.0.2_0", so a longer version
// string means changing both programs.
constexpr char kHelperVersion[] = "1.0.2";
constexpr char kProductName[] = "Zelvane";
constexpr char kCopyright[] = "Copyright 2026 Orvek. All rights reserved.";

// Error reference places.
enum : int {
  kPlaceAuthorization = 1000,
  kPlaceHelperStart = 1001,
  kPlaceHelperNoLine = 1002,
  kPlaceHelperBadLine = 1003,
  kPlaceLoadConfigs = 1004,
  kPlaceNoConfigList = 1005,
  kPlaceManyConfigs = 1006,
  kPlaceRemoveConfig = 1007,
  kPlaceSaveConfig = 1008,
  kPlaceActivation = 1009,
};

constexpr size_t kMaxHelperLine = 79;

// Strips blanks and line ends from both sides. A lone newline becomes the empty string, which
// callPostsetup takes as success; " ab\n" has b = 1 and its last kept character at 2, so two
// characters are returned.
std::string Trim(const char* s) {
  std::string t = s;
  const char* ws = " \t\r\n";
  size_t b = t.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return t.substr(b, t.find_last_not_of(ws) - b + 1);
}

std::string Ref(int place, int mode, int code) {
  std::string out;
  ErrorToken(place, mode, code, out);
  return out;
}

}  // namespace

void AppDelegate::applicationDidFinishLaunching() {
  if (CZlvPrefMnpl::IsSetupComplete()) {
    showAboutAlert();
    return;
  }
  if (showInstallPrompt() && performPostsetup()) registerNetproxy();
}

bool AppDelegate::showInstallPrompt() {
  // Result 0 stands for the first button, OK. Any other result counts as declining, and then no
  // helper is started.
  return zlv::platform::ShowAlert("Complete setup",
                                  "Zelvane must perform several actions in order to finalize the installation.\n\n"
                                  "Click OK to complete setup.",
                                  {"OK", "Cancel"}) == 0;
}

bool AppDelegate::performPostsetup() { return callPostsetup(0); }

bool AppDelegate::markSetupComplete() { return callPostsetup(1); }

// Returns true only if the helper started and answered with a blank line. Every false result has
// already had its alert, except a cancellation, so callers just stop without reporting anything
// themselves.
bool AppDelegate::callPostsetup(int mode) {
  using Tool = zlv::platform::CPrivilegedTool;
  char arg[32];
  std::snprintf(arg, sizeof arg, "%s_%d", kHelperVersion, mode);
  Tool tool;
  int err = 0;
  switch (tool.Run(kPostsetupPath, arg, &err)) {
    case Tool::Start::kNoAuthorization:
      showErrorAlert(Ref(kPlaceAuthorization, mode, err));
      return false;
    case Tool::Start::kNotStarted:
      showErrorAlert(Ref(kPlaceHelperStart, mode, err));
      return false;
    case Tool::Start::kStarted:
      break;
  }
  char line[kMaxHelperLine + 1];
  // The answer is copied into line before Finish is called, so judging it later does not depend on
  // the tool's output still being open.
  bool gotLine = tool.Output() != nullptr && std::fgets(line, sizeof line, tool.Output()) != nullptr;
  bool cancelled = tool.Finish();
  if (!gotLine) {
    // Silence has two meanings: after a cancellation the setup ends quietly, otherwise the helper
    // refused to run or died and the user gets place 1002.
    if (!cancelled) showErrorAlert(Ref(kPlaceHelperNoLine, mode, 0));
    return false;
  }
  std::string token = Trim(line);
  // A blank line is an answer, unlike the silence handled above, and it is how the helper reports
  // success.
  if (token.empty()) return true;
  // Text starting with P is shown unchanged as a reference the helper has already built. Anything
  // else goes to standard output only, and the user sees a reference with place 1003 instead.
  if (token[0] == 'P') {
    showErrorAlert(token);
    return false;
  }
  std::printf("callPostsetup: Unexpected token: %s\n", token.c_str());
  showErrorAlert(Ref(kPlaceHelperBadLine, mode, 0));
  return false;
}

void AppDelegate::registerNetproxy() {
  if (!zlv::platform::ServiceManagerRunning()) {
    // Must be set before the result is processed, because showErrorAlert reads the note while it
    // builds the text.
    error_note_ = "systemd is not running on this computer, so netproxy cannot be installed as a service.";
    processNetproxyRegisterResult(false, false, kPlaceNoConfigList, 0);
    return;
  }
  std::vector<std::string> configs;
  int err = 0;
  if (!zlv::platform::ServiceList(kNetproxyPath, &configs, &err)) {
    processNetproxyRegisterResult(false, false, kPlaceLoadConfigs, err);
    return;
  }
  // Two or more entries end the setup before anything is removed. A single entry is removed to
  // make way for the new one, and an empty list goes straight on to saving.
  if (configs.size() > 1) {
    processNetproxyRegisterResult(false, false, kPlaceManyConfigs, 0);
    return;
  }
  if (configs.size() == 1 && !zlv::platform::ServiceRemove(configs[0], &err)) {
    processNetproxyRegisterResult(false, false, kPlaceRemoveConfig, err);
    return;
  }
  doRegisterNetproxy();
}

void AppDelegate::doRegisterNetproxy() {
  int code = 0;
  if (!zlv::platform::ServiceSave({kProductName, kNetproxyPath}, &code)) {
    error_note_ = std::string("The service's unit ") + zlv::paths::kServiceUnit +
                  " is missing or does not run netproxy: install Zelvane again.";
    processNetproxyRegisterResult(false, false, kPlaceSaveConfig, code);
    return;
  }
  bool needReboot = false;
  if (!zlv::platform::ServiceActivate(&code, &needReboot)) {
    processNetproxyRegisterResult(false, false, kPlaceActivation, code);
    return;
  }
  processNetproxyRegisterResult(true, needReboot, 0, 0);
}

// Every path through registerNetproxy and doRegisterNetproxy ends here exactly once. The last two
// arguments matter only on failure, needReboot only on success.
void AppDelegate::processNetproxyRegisterResult(bool success, bool needReboot, int errorLocation1, int errorCode) {
  if (!success) {
    showErrorAlert(Ref(errorLocation1, 0, errorCode));
    return;
  }
  // Completion is recorded before any success message. If that fails, callPostsetup has dealt with
  // the alert and the service stays activated, but the user is not told that setup is complete.
  if (!markSetupComplete()) return;
  if (!needReboot) {
    showAdminInfoAlert();
    return;
  }
  if (showRebootRequiredAlert()) zlv::platform::RequestRestart();
}

void AppDelegate::showAboutAlert() {
  std::string text = "Version " + std::string(ZLV_VERSION) + "\n\n" + kCopyright;
  zlv::platform::ShowAlert(kProductName, text, {"OK"});
}

void AppDelegate::showErrorAlert(const std::string& errorRef) {
  std::string text = "Zelvane could not complete the setup.\n\nError reference: " + errorRef;
  if (!error_note_.empty()) text += "\n\n" + error_note_;
  zlv::platform::ShowAlert("Setup failed", text, {"OK"});
}

bool AppDelegate::showRebootRequiredAlert() {
  return zlv::platform::ShowAlert("Reboot required",
                                  "A reboot is required for the changes to take effect.\n\n"
                                  "Do you wish to restart your computer now?",
                                  {"Yes", "No"}) == 0;
}

void AppDelegate::showAdminInfoAlert() {
  zlv::platform::ShowAlert("Setup complete",
                           "Setup is complete.\n\n"
                           "Please use the installed zlvadmin command-line tool to manage Zelvane.",
                           {"OK"});
}

// Preferences: CAppPrefMnpl, a typed wrapper over the per-computer preferences
// store for one application identifier; CZlvPrefMnpl, the product's keys and
// defaults; CInstallationId, the identity of the installed application.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SMiscVars {
  bool update_notifications = true;
  bool error_log = true;
  bool admin_check = true;
  bool disable_nagle = true;
};

class CAppPrefMnpl {
 public:
  static bool Init(const char* appId);
  static void Cleanup();
  static bool GetPrefBool(bool anyUser, const char* key, bool* out);
  static bool GetPrefStr(bool anyUser, const char* key, std::string* out);
  static bool GetPrefData(bool anyUser, const char* key, std::vector<unsigned char>* out);
  static bool SetPrefBool(bool anyUser, const char* key, bool value);
  static bool SetPrefStr(bool anyUser, const char* key, const char* value);
  static bool SetPrefData(bool anyUser, const char* key, const unsigned char* data, int len);
  static std::string app_id;
};

class CInstallationId {
 public:
  static bool Init();
  static uint64_t id;
};

class CZlvPrefMnpl {
 public:
  static bool Init();
  static bool GetDisabled();
  static bool SetDisabled(bool disabled);
  static bool IsSetupComplete();
  static bool MarkSetupComplete();
  // What the programs say when the setup program has not finished its work.
  static std::string SetupIncompleteText();
  static void GetMiscVars(SMiscVars* out);
  static bool SetMiscVars(const SMiscVars* vars);
};

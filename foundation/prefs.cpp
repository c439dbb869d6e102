/*
 * Keeps typed settings under one application id and builds the Zelvane switches on them.
 * CZlvPrefMnpl::Init sets the id that the getters and setters hand to the platform store, so it
 * has to come first. Setup completion is tied to the installation: CInstallationId::Init derives a
 * number from the program directory, MarkSetupComplete saves it and IsSetupComplete compares it.
 */
#include "foundation/prefs.h"

#include <sys/stat.h>

#include <cstring>

#include "platform/paths.h"
#include "platform/prefs_store.h"

using zlv::platform::PrefValue;

std::string CAppPrefMnpl::app_id;

bool CAppPrefMnpl::Init(const char* appId) {
  // A refused id leaves the former one in force.
  if (appId == nullptr || *appId == '\0' || std::strchr(appId, '/') != nullptr) return false;
  app_id = appId;
  return true;
}

void CAppPrefMnpl::Cleanup() { app_id.clear(); }

bool CAppPrefMnpl::GetPrefBool(bool anyUser, const char* key, bool* out) {
  PrefValue v;
  if (!zlv::platform::PrefGet(app_id, anyUser, key, &v)) return false;
  // Only the boolean false reads as false; any other value reads as true.
  *out = !(v.type == PrefValue::Type::Bool && !v.b);
  return true;
}

bool CAppPrefMnpl::GetPrefStr(bool anyUser, const char* key, std::string* out) {
  PrefValue v;
  // A value of another type counts as absent, and *out keeps what it had.
  if (!zlv::platform::PrefGet(app_id, anyUser, key, &v) || v.type != PrefValue::Type::String) return false;
  *out = v.s;
  return true;
}

bool CAppPrefMnpl::GetPrefData(bool anyUser, const char* key, std::vector<unsigned char>* out) {
  PrefValue v;
  if (!zlv::platform::PrefGet(app_id, anyUser, key, &v) || v.type != PrefValue::Type::Data) return false;
  *out = v.data;
  return true;
}

bool CAppPrefMnpl::SetPrefBool(bool anyUser, const char* key, bool value) {
  PrefValue v;
  v.type = PrefValue::Type::Bool;
  v.b = value;
  return zlv::platform::PrefSet(app_id, anyUser, key, v);
}

bool CAppPrefMnpl::SetPrefStr(bool anyUser, const char* key, const char* value) {
  // Assigning a null pointer to a std::string is undefined, so null is refused here.
  if (value == nullptr) return false;
  PrefValue v;
  v.type = PrefValue::Type::String;
  v.s = value;
  return zlv::platform::PrefSet(app_id, anyUser, key, v);
}

bool CAppPrefMnpl::SetPrefData(bool anyUser, const char* key, const unsigned char* data, int len) {
  PrefValue v;
  v.type = PrefValue::Type::Data;
  // With a length of zero or less, data is not read and an empty value is stored.
  if (len > 0) v.data.assign(data, data + len);
  return zlv::platform::PrefSet(app_id, anyUser, key, v);
}

uint64_t CInstallationId::id = 0;

bool CInstallationId::Init() {
  struct stat st;
  if (::stat(zlv::paths::kProgramDir, &st) != 0) return false;
  // st_ctime is the inode change time, not a creation time: adding or removing entries in the
  // directory changes it, and so the id.
  id = static_cast<uint64_t>(st.st_ctime);
  return true;
}

std::string CZlvPrefMnpl::SetupIncompleteText() {
  return std::string("Zelvane setup is not complete. Please run ") + zlv::paths::kSetup +
         " as root to complete the setup.";
}

bool CZlvPrefMnpl::Init() { return CAppPrefMnpl::Init("com.orvek.Zelvane"); }

// A setting that is absent or cannot be read counts as not disabled.
bool CZlvPrefMnpl::GetDisabled() {
  bool v = false;
  if (!CAppPrefMnpl::GetPrefBool(true, "IsDisabled", &v)) return false;
  return v;
}

bool CZlvPrefMnpl::SetDisabled(bool disabled) { return CAppPrefMnpl::SetPrefBool(true, "IsDisabled", disabled); }

bool CZlvPrefMnpl::IsSetupComplete() {
  std::vector<unsigned char> d;
  // Exactly the 8 bytes that MarkSetupComplete writes are accepted. Both sides copy the number in
  // the machine's own byte order, and CInstallationId::Init must have run before either.
  if (!CAppPrefMnpl::GetPrefData(true, "IsSetupComplete", &d) || d.size() != 8) return false;
  uint64_t v;
  std::memcpy(&v, d.data(), 8);
  return v == CInstallationId::id;
}

bool CZlvPrefMnpl::MarkSetupComplete() {
  unsigned char b[8];
  std::memcpy(b, &CInstallationId::id, 8);
  return CAppPrefMnpl::SetPrefData(true, "IsSetupComplete", b, 8);
}

// The default is the opposite of GetDisabled: an absent switch reads as on, and only a stored
// boolean false turns it off.
static bool GetSwitch(const char* key) {
  bool v = true;
  if (!CAppPrefMnpl::GetPrefBool(true, key, &v)) return true;
  return v;
}

void CZlvPrefMnpl::GetMiscVars(SMiscVars* out) {
  out->update_notifications = GetSwitch("UpdateNotifications");
  out->error_log = GetSwitch("ErrorLog");
  out->admin_check = GetSwitch("AdminCheck");
  out->disable_nagle = GetSwitch("DisableNagle");
}

bool CZlvPrefMnpl::SetMiscVars(const SMiscVars* v) {
  CAppPrefMnpl::SetPrefBool(true, "UpdateNotifications", v->update_notifications);
  CAppPrefMnpl::SetPrefBool(true, "ErrorLog", v->error_log);
  CAppPrefMnpl::SetPrefBool(true, "AdminCheck", v->admin_check);
  return CAppPrefMnpl::SetPrefBool(true, "DisableNagle", v->disable_nagle);
}

// Zelvane: the setup program of the installed Zelvane (zelvane-setup).
#include <syslog.h>

#include "foundation/prefs.h"
#include "setup/app/app_delegate.h"

int main() {
  ::openlog("Zelvane", LOG_CONS, LOG_USER);
  if (!CInstallationId::Init()) return 1;
  CZlvPrefMnpl::Init();
  AppDelegate app;
  app.applicationDidFinishLaunching();
  app.applicationWillTerminate();
  return 0;
}

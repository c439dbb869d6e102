// CProviderCore: the start and stop of the network extension's provider in
// their one fixed order. Init brings up the name tables, the published rule
// set and hosts file holders, the status monitor, the published rule set and
// the bound tunnel server; Start runs the threads; Stop cancels and awaits
// them; Cleanup frees everything in the reverse order of Init.
#pragma once

#include <memory>
#include <string>

#include "control/proto.h"
#include "foundation/blocking_socket.h"

class CProviderCore {
 public:
  // What a provider brings up. The extension takes everything; a test or
  // benchmark that only needs the tunnel server leaves the rest out.
  struct SParts {
    bool tables = true;          // name tables, rule set and hosts file holders
    bool status_monitor = true;  // created, started and freed here; needs the status segment
    bool load_ruleset = true;    // the rule set file, published with its SSH servers
    const char* socket_path = kControlSocketPath;
  };

  // Where Init failed: the error reference of the extension (1203 rule set,
  // 1204 tunnel server) with the socket error code or an error text.
  struct SFailure {
    int reference = 0;
    int code = 0;
    std::string text;
  };

  CProviderCore();
  explicit CProviderCore(const SParts& parts);
  ~CProviderCore();
  CProviderCore(const CProviderCore&) = delete;
  CProviderCore& operator=(const CProviderCore&) = delete;

  // Reads the stored options and sets the run-time flags of the error log,
  // the administrator check and the proxy connections.
  static void LoadOptions();

  // The provider's initialisation; false with `*failure` filled (the
  // extension treats it as fatal). The status monitor ends the process
  // itself when its segment is unavailable.
  bool Init(SFailure* failure);
  // The proxy started: the server thread, the status published once and the
  // status monitor's thread.
  void Start();
  // The proxy stopped: running flow decisions are cancelled, then the server
  // socket is cancelled and its thread joined, every control session and then
  // every SSH session is cancelled and awaited, and last the status monitor
  // is stopped. Does nothing when not started.
  void Stop();
  // Frees the tunnel server and the status monitor and cleans up the holders
  // and tables in the reverse order of Init. Idempotent.
  void Cleanup();

  // The flow decisions currently running, so that Stop can cancel them.
  CSocketCancelSet zlv_out_reqs;

 private:
  SParts parts_;
  bool initialised_ = false;
  bool started_ = false;
};

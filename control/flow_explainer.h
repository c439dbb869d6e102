// How the administration tool learns what the service would do with a
// connection: the rules are applied by the service's flow decision, a layer
// above the control server, so the service registers its explainer at
// start-up. Without one, explain requests get an answer saying so.
#pragma once

#include "control/proto.h"
#include "foundation/blocking_socket.h"

class CFlowExplainer {
 public:
  virtual ~CFlowExplainer() = default;
  // Answers `req` from the published rule set. A socket it waits on is
  // registered in `cancel`, so that stopping the service interrupts it.
  virtual void Explain(const SVC_EXPLAIN_REQ& req, CSocketCancelDeque* cancel, SVC_EXPLAIN* out) = 0;
};

// The registered explainer, or null.
void SetFlowExplainer(CFlowExplainer* explainer);
CFlowExplainer* GetFlowExplainer();

// The service's answer to "which rule decides this connection?": the flow
// decision's own rule choice on the published rule set, the route with its
// hops, whether the host name would get a pseudo address, and what the
// kernel's programs do with such a flow at connect(). Nothing is connected
// and no pseudo address is handed out.
#pragma once

#include "control/flow_explainer.h"
#include "foundation/types.h"

class CRsetRef;

class CServiceExplainer : public CFlowExplainer {
 public:
  // Resolves a host name the way the service does; false when it cannot.
  using Resolver = bool (*)(const char* name, IP_ADDR* ip, CSocketCancelDeque* cancel);

  // Registers itself as the control server's explainer while it lives.
  CServiceExplainer() { SetFlowExplainer(this); }
  ~CServiceExplainer() override { SetFlowExplainer(nullptr); }
  CServiceExplainer(const CServiceExplainer&) = delete;
  CServiceExplainer& operator=(const CServiceExplainer&) = delete;

  // Answers from the published rule set and the status of the service.
  void Explain(const SVC_EXPLAIN_REQ& req, CSocketCancelDeque* cancel, SVC_EXPLAIN* out) override;

  // The answer under `published` (null: none) with proxying `active` or
  // not; names the rules do not send to the proxy are looked up with
  // `resolve`. Every field of `req` may be anything.
  static void ExplainUnder(const SVC_EXPLAIN_REQ& req, const CRsetRef* published, bool active, Resolver resolve,
                           CSocketCancelDeque* cancel, SVC_EXPLAIN* out);
};

// How a tunnel session hands its relaying to the service that holds the
// flow: once the chain's handshake is done over a plain socket, the service
// carries the flow straight over that socket on its event loop, and the
// session's thread ends. The service registers its implementation at
// start-up; without one, every session relays on its own thread.
#pragma once

#include <functional>
#include <string>

class CFlowHandoff {
 public:
  // Told of the bytes delivered: `up` towards the proxy, `down` to the program.
  using Counted = std::function<void(long long up, long long down)>;
  // Told once when the carried flow has ended (0: normally).
  using Ended = std::function<void(int err)>;

  virtual ~CFlowHandoff() = default;
  // When `tunnelFd` (the endpoint's accepted end of a flow's connection) is
  // one of the service's held flows: carries that flow over `proxyFd` from
  // now on, `pending` (read past the handshake) going to the program first,
  // takes both descriptors and returns true. Otherwise false, nothing taken.
  virtual bool Carry(int tunnelFd, int proxyFd, std::string pending, Counted counted, Ended ended) = 0;
  // Lets a held flow's bytes into its tunnel: the session relays them itself.
  virtual void Release(int tunnelFd) = 0;
};

// The registered implementation, or null.
void SetFlowHandoff(CFlowHandoff* handoff);
CFlowHandoff* GetFlowHandoff();

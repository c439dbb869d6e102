// Helpers of the proxy-client tests: building chains and catching codes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proxy/proxy_error.h"
#include "ruleset/rset.h"

namespace zlvtest {

inline PROXY_SERVER Hop(uint32_t type, const std::string& host, int port, const std::string& user = "",
                        const std::string& password = "") {
  PROXY_SERVER p;
  p.name = "hop";
  p.type = type;
  p.host = host;
  p.port = static_cast<uint32_t>(port);
  p.username = user;
  p.password = password;
  if (!password.empty()) p.auth_methods.push_back(PROXY_SERVER::kAuthPassword);
  return p;
}

inline CProxyServers Chain(const std::vector<PROXY_SERVER>& hops) {
  CProxyServers c;
  for (const auto& h : hops) c.Add(h);
  return c;
}

// The code an operation throws; 0 when it returns.
inline int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (int code) {
    return code;
  }
  return 0;
}

// Runs `f`; a thrown code fails the test with its text instead of escaping.
inline void Guarded(const std::function<void()>& f) {
  try {
    f();
  } catch (int code) {
    ADD_FAILURE() << "unexpected code " << code << ": " << CZlvProxyError(code).ErrorMessage(nullptr);
  }
}

}  // namespace zlvtest

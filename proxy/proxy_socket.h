// CZlvProxySocket: the socket of every proxied connection. When the chain ends
// in a plain HTTP proxy it sits between the client program and that proxy:
// it rewrites each request into the form a proxy expects, answers the proxy's
// authentication demand for the first request itself (replaying its body from
// an unnamed copy) and cleans up each response head. Otherwise every operation
// passes straight through to the chain connector.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/data_files.h"
#include "proxy/http_head.h"
#include "proxy/proxy_conn_socket.h"

struct SNtlmChallenge;

class CZlvProxySocket : public CZlvProxyConnSocket {
 public:
  enum : int32_t { kReadingRequest = 0, kForwardingBody = 1, kAwaitingResponse = 2, kRelayingResponse = 3 };
  // The longest request head collected from the client program.
  static constexpr int kMaxRequestHead = 65536;

  CZlvProxySocket();
  explicit CZlvProxySocket(const CProxyServers* chain);
  ~CZlvProxySocket();

  void Construct(const CProxyServers* chain);
  void TcpConnect(const char* host, int port);
  // From the client program towards the proxy.
  int TcpSend(const void* data, int length);
  // From the proxy towards the client program; at least one byte.
  int TcpReceive(void* buffer, int size);
  void Read(void* buffer, int size);
  void WaitForPeerClose(unsigned timeout);
  void Http_Authorize(CHtRespHead& response);
  // Whether the connected socket carries the target's bytes as they are: no
  // SSH hop in the chain, no requests rewritten for a plain HTTP proxy.
  bool CarriesPlainStream() const { return !http_proxy && last_ssh_hop < 0; }

  std::unique_ptr<PROXY_SERVER> http_proxy;
  std::string send_buffer;
  std::string target_host;
  int32_t target_port = 0;
  int32_t state = kReadingRequest;
  std::string request_head;
  int64_t body_remaining = 0;
  // The first request's body, kept for a replay after a 407 in an unnamed
  // file of /tmp, up to max_body_copy bytes per socket and max_body_copies
  // in all; past either bound the copy is dropped and a 407 reaches the
  // program as it is.
  std::unique_ptr<CDiskFile> body_copy;
  int64_t body_copy_size = 0;
  bool body_copy_dropped = false;
  static inline int64_t max_body_copy = 8 << 20;
  static inline int64_t max_body_copies = 64 << 20;
  bool first_request = true;
  bool auth_required = false;
  int32_t scheme = 0;
  std::string challenge;
  int32_t nonce_count = 1;

 private:
  // A proxy may answer 407 and close the connection before the first
  // request's body has arrived. While the body is kept in its copy, a failed
  // send is held back here (the body goes on into the copy) and surfaces only
  // when no 407 follows that the copy can answer.
  int held_send_error_ = 0;
  void SendRaw(const char* data, size_t n);
  // Forwards request body bytes and keeps them in the body copy.
  void SendBody(const char* data, size_t n);
  void FinishRequestHead(size_t bodyStart);
  void CreateBodyCopy();
  void DropBodyCopy();
  void AppendBodyCopy(const char* data, size_t n);
  // The value of "Proxy-Authorization" for a request, per the stored scheme.
  std::string Credentials(const CHtReqHead& req, int count, const SNtlmChallenge* ntlmChallenge,
                          int credentialsError, int otherError);
};

// The form the tunnel session uses: cancellable from another thread.
class CZlvProxySessionSocket : public CSocketCancel, public CZlvProxySocket {
 public:
  CZlvProxySessionSocket() = default;
  explicit CZlvProxySessionSocket(const CProxyServers* chain) : CZlvProxySocket(chain) {}
  virtual ~CZlvProxySessionSocket() = default;
  void Cancel() override { CZlvProxyConnSocket::Cancel(); }
};

// CBlockingSocket: TCP, UDP and Unix-domain sockets whose every operation either
// succeeds or throws a socket error code (errno * 65536 + reason; 0 = cancelled),
// whose waits are bounded by per-socket time-outs, which count the bytes they
// move, and which any thread can cancel. Also the cancellation collections, the
// Unix-domain address helper and the error classes that turn codes into texts.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <set>
#include <string>

#include "foundation/buffers.h"
#include "foundation/types.h"

using ResolverFn = bool (*)(const char* host, bool ipv4, IP_ADDR* out);

class CSocketCancel {
 public:
  virtual void Cancel() = 0;

 protected:
  ~CSocketCancel() = default;
};

class CBlockingSocket {
 public:
  long long* sent_counter;
  long long* received_counter;
  std::atomic<int> sock;
  int recv_timeout;
  int send_timeout;
  std::atomic<bool> cancelled{false};
  ResolverFn resolver;

  explicit CBlockingSocket(int sock = -1, long long* sent_counter = nullptr, long long* received_counter = nullptr,
                           int recv_timeout = -1, int send_timeout = -1, ResolverFn resolver = nullptr);
  CBlockingSocket(const CBlockingSocket&) = delete;
  CBlockingSocket& operator=(const CBlockingSocket&) = delete;
  virtual ~CBlockingSocket();

  void Create(bool ipv4, bool tcp);
  void CreateLocal(bool tcp);
  void Close();
  void Cancel();
  void Replace(int fd);
  // Gives the descriptor up without closing it (-1 when there is none), and
  // with it into `pushback` the bytes given back with Unread.
  int Detach(std::string* pushback);

  void Connect(const TCP_ADDR* addr);
  void Connect(const char* path);
  // Resolves `host`, creates the socket for its family and connects.
  void TcpConnect(const char* host, int port);
  // Sockets with their own resolver override it; TcpConnect uses it.
  virtual bool Resolve(const char* host, IP_ADDR* ip, bool sameFamily);

  void Bind(const TCP_ADDR* addr);
  void Bind(const char* path, unsigned short mode);
  void Listen(int backlog);
  int Accept(TCP_ADDR* peer);

  int TcpSend(const void* data, int len);
  // Bytes given back with Unread come first.
  int TcpReceive(void* buf, int size);
  void Read(void* buf, int len);
  // Puts bytes back in front of what TcpReceive delivers next (a reader that
  // took more than its part); they were counted when first received. Close
  // drops them.
  void Unread(const void* data, size_t n);
  bool HasPushback() const { return !pushback_.empty(); }
  int UdpSend(const void* data, int len, const TCP_ADDR* to);
  int UdpReceive(void* buf, int size, TCP_ADDR* from);

  // With bytes given back, the socket counts as readable at once.
  int Select(bool read);
  bool CanTransfer(bool read, unsigned ms);
  // Takes and drops what the peer still sends until it closes, for at most
  // `ms` milliseconds; throws 0 when cancelled.
  void WaitForPeerClose(unsigned ms);

  void GetSockName(TCP_ADDR* out);
  void GetPeerName(TCP_ADDR* out);
  void Shutdown(bool read);
  void EnableLinger(int seconds);
  void EnableBroadcast();
  void DisableNagle();
  void SetIpTosLowDelay();
  void SetSndlowat(int bytes);

 protected:
  // Sets a socket class's own options on a descriptor that Create just made.
  virtual void Configure(bool ipv4, bool tcp) {}
  void InstallNew(int fd);
  // The current descriptor; throws 0 when a cancellation took it, else the
  // select error when there is none.
  int Descriptor() const;
  // Closes the descriptor that a cancellation shut down (owner thread only).
  void CloseCancelled();
  // A cancelled socket is shut down at once but closed by its owner, so that
  // its descriptor number cannot be reused while the owner still waits on it.
  int cancelled_fd = -1;
  // The time-outs last given to the kernel for the current descriptor, so that
  // sends and receives need no separate readiness wait; INT32_MIN: not yet.
  int applied_recv_timeout = INT32_MIN;
  int applied_send_timeout = INT32_MIN;
  // Applies the time-out of one direction to the descriptor when it changed.
  void ApplyTimeout(int fd, bool read);
  // After a send or receive gave EAGAIN: throws 4 when the time-out measured
  // from `startMs` has passed, else waits for readiness for the rest of it.
  void WaitAfterAgain(bool read, int64_t startMs);
  // Waits for readiness for at most `ms` milliseconds (negative: no limit).
  // Returns 1 when ready, 0 on time-out; throws 5 (with errno) on failure.
  int Wait(bool read, int ms);

 private:
  std::string pushback_;
};

// Fills `len` bytes through `socket.TcpReceive`, which delivers at least one
// byte per call or throws: the one read loop of every socket class.
template <class Socket>
void ReadFully(Socket& socket, void* buf, int len) {
  char* p = static_cast<char*>(buf);
  for (int got = 0; got < len;) got += socket.TcpReceive(p + got, len - got);
}

class CSocketCancelDeque {
 public:
  void Push(CSocketCancel* c);
  void Pop();
  void Cancel();
  bool IsCancelled() const { return cancelled; }

 private:
  std::deque<CSocketCancel*> items_;
  // Written under the sockets lock, read without it by the owning thread.
  std::atomic<bool> cancelled{false};
};

class CSocketCancelSet {
 public:
  void Insert(CSocketCancel* c);
  void Erase(CSocketCancel* c);
  void Cancel();
  bool IsCancelled() const { return cancelled; }

 private:
  std::set<CSocketCancel*> items_;
  std::atomic<bool> cancelled{false};
};

class CLocalSockets {
 public:
  static constexpr int kMaxPath = 103;
  // Fills `out` with a Unix-domain address; false when the path is too long.
  static bool Sockaddr(const char* path, CReallocBuffer* out);
  static bool Path(const sockaddr* sa, unsigned len, std::string* path);
};

struct SErrorDesc {
  const char* category = nullptr;
  const char* message = nullptr;
};

class CBlockingSocketError {
 public:
  explicit CBlockingSocketError(int code) : code(code) {}
  virtual bool FindError(SErrorDesc* desc);
  std::string ErrorMessage(std::string* category);
  int code;
};

class CSessionError : public CBlockingSocketError {
 public:
  explicit CSessionError(int code) : CBlockingSocketError(code) {}
  bool FindError(SErrorDesc* desc) override;
};

extern const short blockingSocketErrorCodes[];
extern const char* const blockingSocketErrorMessages[];
extern const short sessionErrorCodes[];
extern const char* const sessionErrorMessages[];

// Looks a code up in a 0-terminated code table and its parallel message table.
const char* LookupErrorMessage(const short* codes, const char* const* messages, int code);

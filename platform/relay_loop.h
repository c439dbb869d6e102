// The relay loop: carries the bytes of many connection pairs on one event
// thread, so a carried flow costs no thread of its own. Each pair is a
// program's flow and the service's outbound connection; each direction keeps
// one read outstanding with at most 64 KiB in flight, the end of one
// direction half-closes the other side, and the pair ends when both
// directions have ended or at the first error.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace zlv::platform {

class RelayLoop {
 public:
  static constexpr int kMaxInFlight = 65536;
  // Called once per pair on the loop's thread when both descriptors are
  // closed; `err` is the error the pair ended with (0: ended normally).
  using Closed = std::function<void(int err)>;
  // Called on the loop's thread with each datagram a watched socket receives.
  using Received = std::function<void(std::span<const unsigned char> data)>;

  virtual ~RelayLoop() = default;
  // Carries `flowFd` (the program's side) and `connFd` (an outbound socket,
  // connected or with a non-blocking connect in progress). Owns both from
  // now on. Returns the pair's id.
  virtual uint64_t Add(int flowFd, int connFd, Closed closed) = 0;
  // Watches a connected datagram socket (owned from now on): every datagram
  // it receives goes to `received`. It ends with Close(id, err) or a socket
  // error other than a refusal; `closed` follows. Returns its id.
  virtual uint64_t AddDatagramSocket(int fd, Received received, Closed closed) = 0;
  // Ends a pair: with `err` != 0 the program sees its connection reset.
  // Does nothing for a pair that has already ended.
  virtual void Close(uint64_t id, int err) = 0;
  // Number of pairs still open.
  virtual int Count() const = 0;
};

// Starts a loop with its thread; the thread ends with the object (every open
// pair is then closed with error 54).
std::unique_ptr<RelayLoop> CreateRelayLoop();

// A non-blocking, marked TCP socket with a connection to `addr` in progress
// (a sockaddr of either family); -1 with errno set on failure.
int ConnectMarked(const sockaddr* addr, unsigned len);

}  // namespace zlv::platform

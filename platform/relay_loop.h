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
#include <string>

namespace zlv::platform {

class RelayLoop {
 public:
  static constexpr int kMaxInFlight = 65536;
  // The name of the loop's thread.
  static constexpr const char* kThreadName = "relay loop";
  // Called once per pair on the loop's thread when both descriptors are
  // closed; `err` is the error the pair ended with (0: ended normally).
  using Closed = std::function<void(int err)>;
  // Called on the loop's thread with each datagram a watched socket receives.
  using Received = std::function<void(std::span<const unsigned char> data)>;
  // Called on the loop's thread with the bytes just delivered: `up` to the
  // connection, `down` to the program.
  using Counted = std::function<void(long long up, long long down)>;

  virtual ~RelayLoop() = default;
  // Carries `flowFd` (the program's side) and `connFd` (an outbound socket,
  // connected or with a non-blocking connect in progress). Owns both from
  // now on. With `held`, the program's bytes wait in its socket until
  // Release or Rebind (or until the connection ends). Returns the pair's id.
  virtual uint64_t Add(int flowFd, int connFd, Closed closed, bool held = false) = 0;
  // Lets the program's bytes of a held pair go to its connection.
  virtual void Release(uint64_t id) = 0;
  // Replaces a held pair's connection by `connFd` (connected, owned from now
  // on): `pending` (bytes already read from it) reaches the program first,
  // then both directions are carried, with `counted` told of every delivery.
  // The old connection is closed, and with it `retired` (its far end, when
  // this process holds it; -1: none). `ended` follows the pair's end; when
  // the pair has already ended, `connFd` is closed and `ended` gets error 54.
  virtual void Rebind(uint64_t id, int connFd, int retired, std::string pending, Counted counted,
                      Closed ended) = 0;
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
// (a sockaddr of either family); -1 with errno set on failure. With
// `ownListener` (`addr` is one of this process's listeners) the socket is
// vouched for before it connects (VouchOwnSocket).
int ConnectMarked(const sockaddr* addr, unsigned len, bool ownListener = false);

}  // namespace zlv::platform

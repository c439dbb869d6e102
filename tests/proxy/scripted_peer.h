// A scripted peer on loopback for the misbehaviour that no real proxy can be
// made to show: it accepts connections one after the other and plays a
// script of reads (recorded) and writes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zlvtest {

struct PeerStep {
  enum Kind { kAccept, kRead, kReadHead, kSend, kClose, kReadToEnd };
  Kind kind;
  std::string data;  // kSend: bytes to send
  int n = 0;         // kRead: bytes to read
};

inline PeerStep Accept() { return {PeerStep::kAccept, {}, 0}; }
inline PeerStep ReadN(int n) { return {PeerStep::kRead, {}, n}; }
inline PeerStep ReadHead() { return {PeerStep::kReadHead, {}, 0}; }
inline PeerStep Send(std::string s) { return {PeerStep::kSend, std::move(s), 0}; }
inline PeerStep CloseConn() { return {PeerStep::kClose, {}, 0}; }
inline PeerStep ReadToEnd() { return {PeerStep::kReadToEnd, {}, 0}; }

class ScriptedPeer {
 public:
  // The first connection is accepted before the first step.
  explicit ScriptedPeer(std::vector<PeerStep> steps) : steps_(std::move(steps)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(lfd_, 8);
    socklen_t len = sizeof sa;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Play(); });
  }
  ~ScriptedPeer() { Join(); }

  int port() const { return port_; }
  // Steps completed so far.
  int Progress() const { return progress_.load(); }
  // Everything read, per connection.
  std::vector<std::string> Received() {
    Join();
    return received_;
  }
  int Connections() {
    Join();
    return static_cast<int>(received_.size());
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
    if (lfd_ >= 0) ::close(lfd_);
    lfd_ = -1;
  }

 private:
  bool AcceptOne() {
    if (cfd_ >= 0) ::close(cfd_);
    timeval tv{10, 0};
    ::setsockopt(lfd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    cfd_ = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd_ < 0) return false;
    ::setsockopt(cfd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    received_.emplace_back();
    used_ = 0;
    return true;
  }
  bool ReadSome(std::string& into) {
    char buf[65536];
    ssize_t n = ::recv(cfd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, n);
    return true;
  }
  void Play() {
    if (!AcceptOne()) return;
    for (const PeerStep& s : steps_) {
      std::string& got = received_.back();
      switch (s.kind) {
        case PeerStep::kAccept:
          if (!AcceptOne()) return;
          break;
        // Reads consume from `used_`: bytes that arrived together with an
        // earlier step's bytes (a body in the same segment as its head) count
        // for the step that asks for them.
        case PeerStep::kRead: {
          size_t want = used_ + static_cast<size_t>(s.n);
          while (got.size() < want)
            if (!ReadSome(got)) return;
          used_ = want;
          break;
        }
        case PeerStep::kReadHead: {
          size_t end;
          while ((end = got.find("\r\n\r\n", used_)) == std::string::npos)
            if (!ReadSome(got)) return;
          used_ = end + 4;
          break;
        }
        case PeerStep::kReadToEnd:
          while (ReadSome(got)) {
          }
          used_ = got.size();
          break;
        case PeerStep::kSend:
          if (::send(cfd_, s.data.data(), s.data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.data.size())) return;
          break;
        case PeerStep::kClose:
          ::close(cfd_);
          cfd_ = -1;
          break;
      }
      ++progress_;
    }
    // Keep the last connection open until the client closes it.
    if (cfd_ >= 0) {
      std::string& got = received_.back();
      while (ReadSome(got)) {
      }
      ::close(cfd_);
    }
  }

  std::vector<PeerStep> steps_;
  std::vector<std::string> received_;
  std::thread thread_;
  int lfd_ = -1;
  int cfd_ = -1;
  size_t used_ = 0;  // bytes of the current connection consumed by the steps so far
  int port_ = 0;
  std::atomic<int> progress_{0};
};

}  // namespace zlvtest

// The channels of an SSH session: CSshChan, one proxied connection carried by
// the session (its end of the local connection pair, state, numbers, window
// and the server data not yet written to the client), the list the session
// iterates while other threads append, and the table of local numbers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dns/provid_sockets.h"
#include "proxy/proxy_conn_socket.h"

class CSshChan {
 public:
  enum : int32_t {
    kNew = 0,          // waits for a local number and its open request
    kOpenSent = 1,     // CHANNEL_OPEN sent, waiting for the answer
    kOpen = 2,         // data flows both ways
    kMustClose = 3,    // the client side ended or the server sent EOF
    kCloseSent = 4,    // CHANNEL_CLOSE sent, waiting for the server's
    kServerClosed = 5, // the server closed first: answer, then release
    kReleased = 6,     // number released; removed once pending data is written
  };

  // Flow-control amounts of an open request: the local window (bytes the
  // server may still send), the remote window and the server's packet limit.
  struct SWindow {
    int32_t local = 0;
    uint32_t remote = 0;
    uint32_t remote_max_packet = 0;
  };

  // Takes the descriptor and one reference to the token.
  CSshChan(int clientDescriptor, const char* host, int port, CErrRef* token);
  ~CSshChan();
  CSshChan(const CSshChan&) = delete;
  CSshChan& operator=(const CSshChan&) = delete;

  // Data from the server not yet written to the client.
  size_t PendingSize() const { return pending_.size() - pending_head_; }
  const unsigned char* PendingData() const { return pending_.data() + pending_head_; }
  void AppendPending(const unsigned char* data, size_t n);
  // Drops the first n pending bytes (what a partial write took).
  void ConsumePending(size_t n);
  void DropPending();

  // Sends the 5-byte open reply; false when it cannot be written.
  bool SendOpenReply(bool open, int code);

  CBaseProvidCancelArrCompatSocket client;
  int32_t state = kNew;
  std::string host;
  int32_t port = 0;
  CErrRef* token;
  uint32_t local_number = 0;
  uint32_t remote_number = 0;
  std::unique_ptr<SWindow> window;  // protocol 2 only
  // Protocol 1: the server's CHANNEL_INPUT_EOF and CHANNEL_OUTPUT_CLOSED arrived.
  bool input_eof = false;
  bool output_closed = false;
  // Readiness of the client socket from the session's last wait (poll events).
  short ready = 0;

 private:
  std::vector<unsigned char> pending_;
  size_t pending_head_ = 0;
};

// The channels of one session in arrival order. Other threads append under
// sockets_lock while the session iterates; positions stay valid across appends.
class CSshChanList {
 public:
  using Position = std::list<std::unique_ptr<CSshChan>>::iterator;

  ~CSshChanList();
  // Appends under sockets_lock; the list takes ownership.
  void Append(std::unique_ptr<CSshChan> chan);
  // The first (next) channel; false at the end. Reads the links under the lock.
  bool SafeGetFirst(Position& pos);
  bool SafeGetNext(Position& pos);
  // Deletes the channel and leaves `pos` on the following element; false
  // when that is the end.
  bool SafeRemove(Position& pos);
  // Moves every channel out (the caller holds sockets_lock).
  std::list<std::unique_ptr<CSshChan>> TakeAll();
  // Number of channels; any thread.
  int Count() const { return count_.load(); }

 private:
  std::list<std::unique_ptr<CSshChan>> list_;
  std::atomic<int> count_{0};
};

// Local channel numbers 1 to 10000 and the lookup from number to channel.
class CSshChanNumbers {
 public:
  static constexpr uint32_t kMax = 10000;

  CSshChanNumbers();
  // The lowest free number, now taken; 0 when all are in use.
  uint32_t Take(CSshChanList::Position pos);
  void Release(uint32_t number);
  // The channel of a number; false when the number is not in use.
  bool Lookup(uint32_t number, CSshChanList::Position* pos) const;

 private:
  std::array<unsigned char, kMax> used_{};
  std::unordered_map<uint32_t, CSshChanList::Position> map_;
};

/*
 * Holds the proxied channels of an SSH session: server data waits in a channel until the client
 * socket takes it, and local numbers lead back to list positions. The list methods lock
 * sockets_lock themselves, while the number table and the pending buffer take no lock. Because the
 * table stores iterators, a channel's number has to be released before SafeRemove deletes the
 * channel, or Lookup would return a dangling position.
 */
#include "ssh/ssh_chan.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/wire.h"

namespace {

// Time-outs of a channel's client socket: its writes are only attempted when
// the socket is ready, so they are a bound that never applies in practice.
constexpr int kClientTimeout = 200;

}  // namespace

CSshChan::CSshChan(int fd, const char* h, int p, CErrRef* t)
    : client(fd, nullptr, nullptr, kClientTimeout, kClientTimeout), host(h), port(p), token(t) {
  token->AddRef();
}

CSshChan::~CSshChan() {
  client.Close();
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  token->Release();
}

void CSshChan::AppendPending(const unsigned char* data, size_t n) {
  // Consumed bytes are erased only once they make up half the buffer, so an erase never moves more
  // bytes than it frees: with 100 bytes and a head of 60, 40 move.
  if (pending_head_ > 0 && pending_head_ >= pending_.size() / 2) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_head_));
    pending_head_ = 0;
  }
  pending_.insert(pending_.end(), data, data + n);
}

void CSshChan::ConsumePending(size_t n) {
  pending_head_ += n;
  if (pending_head_ >= pending_.size()) DropPending();
}

void CSshChan::DropPending() {
  // The swap gives the memory back; clear() would keep the capacity.
  std::vector<unsigned char>().swap(pending_);
  pending_head_ = 0;
}

bool CSshChan::SendOpenReply(bool open, int code) {
  unsigned char reply[5];
  reply[0] = open ? 1 : 0;
  int32_t c = open ? 0 : code;
  std::memcpy(reply + 1, &c, 4);  // the host's byte order: both ends are this process
  try {
    client.TcpSend(reply, 5);
    return true;
  } catch (int) {
    return false;
  }
}

CSshChanList::~CSshChanList() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  list_.clear();
}

void CSshChanList::Append(std::unique_ptr<CSshChan> chan) {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  list_.push_back(std::move(chan));
  ++count_;
}

bool CSshChanList::SafeGetFirst(Position& pos) {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  pos = list_.begin();
  return pos != list_.end();
}

bool CSshChanList::SafeGetNext(Position& pos) {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  ++pos;
  return pos != list_.end();
}

bool CSshChanList::SafeRemove(Position& pos) {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  // The channel is taken out of its node first, so its destructor runs after the list and count
  // are updated. That destructor locks sockets_lock again, which works because the mutex is
  // recursive.
  std::unique_ptr<CSshChan> dead = std::move(*pos);
  pos = list_.erase(pos);
  --count_;
  dead.reset();
  return pos != list_.end();
}

std::list<std::unique_ptr<CSshChan>> CSshChanList::TakeAll() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  count_ = 0;
  std::list<std::unique_ptr<CSshChan>> all;
  all.swap(list_);
  return all;
}

CSshChanNumbers::CSshChanNumbers() { map_.max_load_factor(1.0f); }

uint32_t CSshChanNumbers::Take(CSshChanList::Position pos) {
  // The first zero byte is the lowest free index. If numbers 1 and 2 are taken, index 2 is found
  // and number 3 returned; the added 1 keeps 0 for "none free".
  auto* free = static_cast<unsigned char*>(std::memchr(used_.data(), 0, used_.size()));
  if (free == nullptr) return 0;
  *free = 1;
  uint32_t number = static_cast<uint32_t>(free - used_.data()) + 1;
  map_[number] = pos;
  return number;
}

void CSshChanNumbers::Release(uint32_t number) {
  if (number == 0 || number > kMax) return;
  used_[number - 1] = 0;
  map_.erase(number);
}

bool CSshChanNumbers::Lookup(uint32_t number, CSshChanList::Position* pos) const {
  auto it = map_.find(number);
  if (it == map_.end()) return false;
  *pos = it->second;
  return true;
}

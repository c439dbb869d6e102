// The fuzz input as the byte source of the SSH packet readers: reads exactly
// what is asked or throws when the input runs short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ssh/ssh_packet.h"

class CFuzzInput : public CSshInput {
 public:
  CFuzzInput(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  void Read(void* buf, int len) override {
    if (len < 0 || static_cast<size_t>(len) > n_) throw 1;
    std::memcpy(buf, d_, static_cast<size_t>(len));
    d_ += len;
    n_ -= static_cast<size_t>(len);
  }

 private:
  const uint8_t* d_;
  size_t n_;
};

// CSshDataMnpl: the SSH wire encodings (uint32, byte, boolean, string, SSH2
// and SSH1 multiple-precision integers) on top of the one bounds-checked byte
// reader. Every reader fails with 1204 on a short or oversized field and never
// reads past `len`; a big-number library failure is 1210.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "foundation/buffers.h"

struct bignum_st;

class CSshDataMnpl {
 public:
  // The longest SSH2 mpint accepted (bytes).
  static constexpr int kMaxMpintBytes = 8192;

  // Readers: `pos` is advanced past the field.
  static uint32_t GetUint32(const unsigned char* data, int len, int* pos);
  static uint8_t GetByte(const unsigned char* data, int len, int* pos);
  static bool GetBoolean(const unsigned char* data, int len, int* pos);
  // A string in place (no copy); a length with its top bit set fails.
  static const unsigned char* GetString(const unsigned char* data, int len, int* pos, int* outLen);
  static std::string GetString(const unsigned char* data, int len, int* pos);
  static const unsigned char* GetBytes(const unsigned char* data, int len, int* pos, int n);
  // Non-negative, at most kMaxMpintBytes; `bn` must exist.
  static void GetMpint2(const unsigned char* data, int len, int* pos, bignum_st* bn);
  static void GetMpint1(const unsigned char* data, int len, int* pos, bignum_st* bn);

  // Writers append to `buf`.
  static void AddBytes(CReallocBuffer* buf, const void* data, int len);
  static void AddByte(CReallocBuffer* buf, uint8_t v);
  static void AddBoolean(CReallocBuffer* buf, bool v);
  static void AddUint32(CReallocBuffer* buf, uint32_t v);
  static void AddString(CReallocBuffer* buf, const void* data, int len);
  static void AddString(CReallocBuffer* buf, const char* text);
  static void AddMpint2(CReallocBuffer* buf, const bignum_st* bn);
  static void AddMpint1(CReallocBuffer* buf, const bignum_st* bn);
};

// A cursor over one SSH blob (key, signature, name list) with the readers of
// CSshDataMnpl; End() fails with 1204 unless the blob was consumed exactly.
class CSshBlobReader {
 public:
  CSshBlobReader(const unsigned char* data, int len) : data_(data), len_(len) {}
  explicit CSshBlobReader(std::span<const unsigned char> s) : data_(s.data()), len_(static_cast<int>(s.size())) {}

  uint32_t Uint32() { return CSshDataMnpl::GetUint32(data_, len_, &pos_); }
  bool Boolean() { return CSshDataMnpl::GetBoolean(data_, len_, &pos_); }
  std::string Text() { return CSshDataMnpl::GetString(data_, len_, &pos_); }
  std::span<const unsigned char> String() {
    int n = 0;
    const unsigned char* p = CSshDataMnpl::GetString(data_, len_, &pos_, &n);
    return {p, static_cast<size_t>(n)};
  }
  const unsigned char* Bytes(int n) { return CSshDataMnpl::GetBytes(data_, len_, &pos_, n); }
  void Mpint(bignum_st* bn) { CSshDataMnpl::GetMpint2(data_, len_, &pos_, bn); }
  bool AtEnd() const { return pos_ == len_; }
  void End() const;

 private:
  const unsigned char* data_;
  int len_;
  int pos_ = 0;
};

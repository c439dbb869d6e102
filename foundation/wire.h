// The one bounds-checked reader and writer of bytes under every wire and file
// format (control protocol, rule set file, settings containers, DNS, SSH).
// Byte order is explicit in every call. The reader never reads past its span:
// a short field fails, leaves the output zeroed and makes the reader fail for
// good (`ok()` turns false), so a format can read a whole record and check once.
// Each format maps that one failure to its own code (a thrown protocol code, a
// false result) in its thin layer on top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CWireReader {
 public:
  CWireReader() = default;
  explicit CWireReader(std::span<const unsigned char> data) : data_(data) {}
  CWireReader(const void* data, size_t len) : data_(static_cast<const unsigned char*>(data), len) {}

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t left() const { return ok_ ? data_.size() - pos_ : 0; }
  bool empty() const { return left() == 0; }
  std::span<const unsigned char> whole() const { return data_; }
  std::span<const unsigned char> rest() const { return ok_ ? data_.subspan(pos_) : std::span<const unsigned char>(); }

  // Marks the reader failed (a format's own check that a value is out of range).
  bool Fail() {
    ok_ = false;
    return false;
  }
  // Moves to an absolute offset inside the span (DNS name compression).
  bool Seek(size_t at);
  bool Skip(size_t n);

  bool U8(uint8_t& v);
  bool U16be(uint16_t& v);
  bool U16le(uint16_t& v);
  bool U32be(uint32_t& v);
  bool U32le(uint32_t& v);
  bool U64be(uint64_t& v);
  bool U64le(uint64_t& v);

  // A view of the next n bytes, or an empty span when fewer are left.
  bool Bytes(size_t n, std::span<const unsigned char>& out);
  bool Copy(void* out, size_t n);
  bool String(size_t n, std::string& out);

  // Length-prefixed fields: the prefix is checked against what is left before
  // anything is taken; `limit` bounds the length on top of that.
  bool Bytes32be(std::span<const unsigned char>& out, size_t limit = SIZE_MAX);
  bool String32be(std::string& out, size_t limit = SIZE_MAX);
  bool Bytes32le(std::span<const unsigned char>& out, size_t limit = SIZE_MAX);
  bool String32le(std::string& out, size_t limit = SIZE_MAX);

  // A count of records of at least `minSize` bytes each must fit in what is left.
  bool Count32le(uint32_t& n, size_t minSize);

 private:
  bool Need(size_t n);

  std::span<const unsigned char> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class CWireWriter {
 public:
  CWireWriter() = default;

  void U8(uint8_t v) { buf_.push_back(v); }
  void U16be(uint16_t v);
  void U16le(uint16_t v);
  void U32be(uint32_t v);
  void U32le(uint32_t v);
  void U64be(uint64_t v);
  void U64le(uint64_t v);
  void Bytes(const void* data, size_t n);
  void Bytes(std::span<const unsigned char> b) { Bytes(b.data(), b.size()); }
  void Bytes(std::string_view s) { Bytes(s.data(), s.size()); }
  void Bytes32be(const void* data, size_t n);
  void String32be(std::string_view s) { Bytes32be(s.data(), s.size()); }
  void Bytes32le(const void* data, size_t n);
  void String32le(std::string_view s) { Bytes32le(s.data(), s.size()); }
  // Overwrites 4 bytes written earlier (a length known only afterwards).
  void PatchU32be(size_t at, uint32_t v);
  void PatchU32le(size_t at, uint32_t v);

  size_t size() const { return buf_.size(); }
  const unsigned char* data() const { return buf_.data(); }
  std::span<const unsigned char> view() const { return buf_; }
  std::vector<unsigned char>& buffer() { return buf_; }
  void clear() { buf_.clear(); }

 private:
  std::vector<unsigned char> buf_;
};

// Fixed-position accessors for code that fills or reads a header in place.
inline uint16_t LoadU16be(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t LoadU32be(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint32_t LoadU32le(const unsigned char* p) {
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
}
inline void StoreU16be(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline void StoreU32be(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
inline void StoreU32le(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

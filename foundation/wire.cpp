/*
 * Turns integers and byte runs into a fixed byte order and back. Reads pass through Need, which
 * checks the length before pos_ moves; once a check fails, ok_ stays false and later reads fail
 * too. Length-prefixed reads are built from an integer read followed by Bytes, and the writer
 * mirrors them by appending to buf_.
 */
#include "foundation/wire.h"

#include <cstring>

namespace {

// Assembles the value by shifts, so host byte order and alignment do not matter: bytes 01 02 give
// 258 when Big, 513 otherwise. The caller has already checked that sizeof(T) bytes are there.
template <typename T, bool Big>
T Load(const unsigned char* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    size_t shift = Big ? 8 * (sizeof(T) - 1 - i) : 8 * i;
    v |= static_cast<T>(static_cast<T>(p[i]) << shift);
  }
  return v;
}

template <typename T, bool Big>
void Store(std::vector<unsigned char>& buf, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    size_t shift = Big ? 8 * (sizeof(T) - 1 - i) : 8 * i;
    buf.push_back(static_cast<unsigned char>(v >> shift));
  }
}

}  // namespace

bool CWireReader::Need(size_t n) {
  // pos_ never exceeds the size, so the subtraction cannot wrap, whereas pos_ + n could for a huge
  // n.
  if (!ok_ || n > data_.size() - pos_) return Fail();
  return true;
}

bool CWireReader::Seek(size_t at) {
  // The end itself is a valid target and leaves nothing to read. Seeking does not revive a failed
  // reader.
  if (!ok_ || at > data_.size()) return Fail();
  pos_ = at;
  return true;
}

bool CWireReader::Skip(size_t n) {
  if (!Need(n)) return false;
  pos_ += n;
  return true;
}

// Defines the reader and the writer of one integer type together, so their byte order cannot drift
// apart. U8 stays outside because its writer is already defined in the class.
#define ZLV_WIRE_INT(Name, T, Big)        \
  bool CWireReader::Name(T& v) {          \
    v = 0;                                \
    if (!Need(sizeof(T))) return false;   \
    v = Load<T, Big>(data_.data() + pos_); \
    pos_ += sizeof(T);                    \
    return true;                          \
  }                                       \
  void CWireWriter::Name(T v) { Store<T, Big>(buf_, v); }

bool CWireReader::U8(uint8_t& v) {
  v = 0;
  if (!Need(1)) return false;
  v = data_[pos_++];
  return true;
}
ZLV_WIRE_INT(U16be, uint16_t, true)
ZLV_WIRE_INT(U16le, uint16_t, false)
ZLV_WIRE_INT(U32be, uint32_t, true)
ZLV_WIRE_INT(U32le, uint32_t, false)
ZLV_WIRE_INT(U64be, uint64_t, true)
ZLV_WIRE_INT(U64le, uint64_t, false)
#undef ZLV_WIRE_INT

bool CWireReader::Bytes(size_t n, std::span<const unsigned char>& out) {
  out = {};
  if (!Need(n)) return false;
  // The view points into the caller's data and is valid only as long as that storage is.
  out = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool CWireReader::Copy(void* out, size_t n) {
  std::span<const unsigned char> b;
  if (!Bytes(n, b)) {
    // With n of 0, out may be null, which memset and memcpy do not allow.
    if (n) std::memset(out, 0, n);
    return false;
  }
  if (n) std::memcpy(out, b.data(), n);
  return true;
}

bool CWireReader::String(size_t n, std::string& out) {
  std::span<const unsigned char> b;
  out.clear();
  if (!Bytes(n, b)) return false;
  out.assign(reinterpret_cast<const char*>(b.data()), b.size());
  return true;
}

bool CWireReader::Bytes32be(std::span<const unsigned char>& out, size_t limit) {
  uint32_t n;
  out = {};
  if (!U32be(n)) return false;
  // The prefix is already consumed here, but the failed reader yields nothing further, so the
  // position no longer matters.
  if (n > limit) return Fail();
  return Bytes(n, out);
}

bool CWireReader::Bytes32le(std::span<const unsigned char>& out, size_t limit) {
  uint32_t n;
  out = {};
  if (!U32le(n)) return false;
  if (n > limit) return Fail();
  return Bytes(n, out);
}

bool CWireReader::String32be(std::string& out, size_t limit) {
  std::span<const unsigned char> b;
  out.clear();
  if (!Bytes32be(b, limit)) return false;
  out.assign(reinterpret_cast<const char*>(b.data()), b.size());
  return true;
}

bool CWireReader::String32le(std::string& out, size_t limit) {
  std::span<const unsigned char> b;
  out.clear();
  if (!Bytes32le(b, limit)) return false;
  out.assign(reinterpret_cast<const char*>(b.data()), b.size());
  return true;
}

bool CWireReader::Count32le(uint32_t& n, size_t minSize) {
  if (!U32le(n)) return false;
  // Dividing avoids the overflow that n * minSize could cause: with 20 bytes left and a minSize of
  // 8, 2 records pass and 3 fail. A minSize of 0 turns the check off.
  if (minSize && n > left() / minSize) {
    n = 0;
    return Fail();
  }
  return true;
}

// data must not point into buf_, since the insertion may move the buffer.
void CWireWriter::Bytes(const void* data, size_t n) {
  if (!n) return;
  const auto* p = static_cast<const unsigned char*>(data);
  buf_.insert(buf_.end(), p, p + n);
}

void CWireWriter::Bytes32be(const void* data, size_t n) {
  U32be(static_cast<uint32_t>(n));
  Bytes(data, n);
}

void CWireWriter::Bytes32le(const void* data, size_t n) {
  U32le(static_cast<uint32_t>(n));
  Bytes(data, n);
}

// The four bytes at `at` must already be written; patching does not grow the buffer. For a length
// field at 0 and a 10-byte body, size() is 14 and the value to patch is 14 - 4 = 10.
void CWireWriter::PatchU32be(size_t at, uint32_t v) { StoreU32be(buf_.data() + at, v); }
void CWireWriter::PatchU32le(size_t at, uint32_t v) { StoreU32le(buf_.data() + at, v); }

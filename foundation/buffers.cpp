/*
 * Manages the memory of two byte blocks: one resized with realloc, which keeps its contents and
 * can be copied or moved, and one scratch block that is replaced when too small. Each object owns
 * its block and frees it on destruction.
 */
#include "foundation/buffers.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

CReallocBuffer::CReallocBuffer(const CReallocBuffer& other) { *this = other; }

CReallocBuffer& CReallocBuffer::operator=(const CReallocBuffer& other) {
  if (this == &other) return *this;
  if (other.data == nullptr) {
    ReleaseBuffer();
    return *this;
  }
  // A filled source of length 0 still yields a non-null block here, so the copy stays distinct
  // from an unset buffer.
  GetBuffer(other.len);
  if (other.len > 0) std::memcpy(data, other.data, other.len);
  return *this;
}

CReallocBuffer::CReallocBuffer(CReallocBuffer&& other) noexcept
    : len(std::exchange(other.len, 0)), data(std::exchange(other.data, nullptr)) {}

CReallocBuffer& CReallocBuffer::operator=(CReallocBuffer&& other) noexcept {
  if (this != &other) {
    ReleaseBuffer();
    len = std::exchange(other.len, 0);
    data = std::exchange(other.data, nullptr);
  }
  return *this;
}

CReallocBuffer::~CReallocBuffer() { ReleaseBuffer(); }

unsigned char* CReallocBuffer::GetBuffer(int size) {
  if (size < 0) throw std::bad_alloc();
  // realloc of 0 bytes may free; keep a live block so that data != null means "filled".
  void* p = std::realloc(data, size == 0 ? 1 : static_cast<size_t>(size));
  // Thrown before `data` changes: a failed realloc leaves the old block valid and still owned.
  if (p == nullptr) throw std::bad_alloc();
  data = static_cast<unsigned char*>(p);
  len = size;
  return data;
}

void CReallocBuffer::ReleaseBuffer() {
  std::free(data);
  data = nullptr;
  len = 0;
}

CGrowingBuffer::~CGrowingBuffer() { delete[] data; }

unsigned char* CGrowingBuffer::GetBuffer(int n) {
  if (data != nullptr && capacity >= n) return data;
  delete[] data;
  // Cleared before the allocation, so that if new throws, the destructor does not free the old
  // block twice.
  data = nullptr;
  capacity = 0;
  data = new unsigned char[n > 0 ? n : 1];
  capacity = n;
  return data;
}

// Byte buffers: CReallocBuffer, a growable block with realloc semantics that
// carries every binary payload, and CGrowingBuffer, a grow-only scratch block.
#pragma once

class CReallocBuffer {
 public:
  int len = 0;
  unsigned char* data = nullptr;

  CReallocBuffer() = default;
  CReallocBuffer(const CReallocBuffer& other);
  CReallocBuffer& operator=(const CReallocBuffer& other);
  CReallocBuffer(CReallocBuffer&& other) noexcept;
  CReallocBuffer& operator=(CReallocBuffer&& other) noexcept;
  ~CReallocBuffer();

  // Resizes to exactly `size` bytes keeping the old contents up to the
  // smaller size; throws std::bad_alloc when the heap fails.
  unsigned char* GetBuffer(int size);
  void ReleaseBuffer();
};

class CGrowingBuffer {
 public:
  int capacity = 0;
  unsigned char* data = nullptr;

  CGrowingBuffer() = default;
  CGrowingBuffer(const CGrowingBuffer&) = delete;
  CGrowingBuffer& operator=(const CGrowingBuffer&) = delete;
  ~CGrowingBuffer();

  // The existing block when it holds n bytes, else a new block of exactly n
  // bytes (old contents are not kept).
  unsigned char* GetBuffer(int n);
};

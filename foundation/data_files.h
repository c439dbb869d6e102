// File classes: CDiskFile owns a descriptor and throws CDiskFileException*;
// the safe data file frames its payload in 65,535-byte blocks each behind its
// MD5 digest so that damage is detected while reading; CTextFile reads lines.
#pragma once

#include <cstddef>
#include <string>

struct CDiskFileException {
  explicit CDiskFileException(int code) : code(code) {}
  int code;
};

class CDiskFile {
 public:
  enum : int {
    modeRead = 0,
    modeWrite = 1,
    modeReadWrite = 2,
    modeCreate = 0x1000,
    modeNoTruncate = 0x2000,
  };

  CDiskFile() = default;
  explicit CDiskFile(int fd) : fd(fd), owned(true) {}
  CDiskFile(const CDiskFile&) = delete;
  CDiskFile& operator=(const CDiskFile&) = delete;
  virtual ~CDiskFile();

  virtual long long GetPosition();
  virtual void Open(const char* path, int mode, int perm);
  virtual long long Seek(long long offset, int whence);
  virtual void SetLength(long long len);
  virtual long long GetLength();
  virtual size_t Read(void* buf, size_t n);
  virtual void Write(const void* data, size_t n);
  virtual bool Close();
  long long GetModifiedTime();

  int fd = -1;
  bool owned = false;
};

class CSafeDataFileBase : public CDiskFile {
 public:
  static constexpr size_t kBlockSize = 65535;
  CSafeDataFileBase();
  ~CSafeDataFileBase() override;

 protected:
  unsigned char* block;
};

class CSafeDataFileIn : public CSafeDataFileBase {
 public:
  // Delivers up to n bytes, fewer only at the end of the file; throws the
  // integer 1 on a missing digest, a short block or a digest mismatch.
  size_t Read(void* buf, size_t n) override;
  void ReadNBytes(void* buf, size_t n);
  bool AtEOF();

 private:
  size_t block_len = 0;
  size_t block_pos = 0;
};

class CSafeDataFileOut : public CSafeDataFileBase {
 public:
  void Write(const void* data, size_t n) override;
  void FinalizeFile();

 private:
  void FlushBlock();
  size_t fill = 0;
};

class CTextFile : public CDiskFile {
 public:
  explicit CTextFile(char nulSubst);
  ~CTextFile() override;
  // Reads up to and including the next line feed; false at the end of file.
  bool ReadLine(std::string& line);

 private:
  static constexpr size_t kBufSize = 65536;
  unsigned char* buffer;
  size_t buf_len = 0;
  size_t buf_pos = 0;
  char nul_subst;
};

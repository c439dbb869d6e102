/*
 * Wraps a POSIX descriptor in throwing file calls and builds buffered layers on it. The safe
 * writer collects payload in a block and stores the digest ahead of it; the safe reader loads a
 * whole block, checks it and only then hands out bytes. Both the safe reader and the line reader
 * read ahead, so the descriptor's position can lie beyond the data delivered so far. Writing safe
 * data must end with FinalizeFile.
 */
#include "foundation/data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/crypto.h"

// Throws a pointer, so handlers catch CDiskFileException* and are responsible for deleting it.
[[noreturn]] static void ThrowFile(int code) { throw new CDiskFileException(code); }

CDiskFile::~CDiskFile() {
  if (fd >= 0 && owned) ::close(fd);
}

long long CDiskFile::GetPosition() { return Seek(0, SEEK_CUR); }

void CDiskFile::Open(const char* path, int mode, int perm) {
  int flags = O_CLOEXEC;
  switch (mode & 7) {
    case 0: flags |= O_RDONLY; break;
    case 1: flags |= O_WRONLY; break;
    default: flags |= O_RDWR; break;
  }
  if (mode & modeCreate) {
    flags |= O_CREAT;
    if (!(mode & modeNoTruncate)) flags |= O_TRUNC;
  }
  int f = ::open(path, flags, perm);
  if (f < 0) ThrowFile(errno);
  // The former descriptor is closed only after the new open succeeded, so a failed Open leaves the
  // object on its old file.
  if (fd >= 0 && owned) ::close(fd);
  fd = f;
  owned = true;
}

long long CDiskFile::Seek(long long offset, int whence) {
  off_t r = ::lseek(fd, offset, whence);
  if (r < 0) ThrowFile(errno);
  return r;
}

void CDiskFile::SetLength(long long len) {
  // Besides checking the offset, this leaves the position at the new end of the file.
  Seek(len, SEEK_SET);
  if (::ftruncate(fd, len) != 0) ThrowFile(errno);
}

long long CDiskFile::GetLength() {
  struct stat st;
  if (::fstat(fd, &st) != 0) ThrowFile(errno);
  return st.st_size;
}

long long CDiskFile::GetModifiedTime() {
  struct stat st;
  if (::fstat(fd, &st) != 0) ThrowFile(errno);
  return st.st_mtime;
}

size_t CDiskFile::Read(void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) ThrowFile(errno);
  }
}

void CDiskFile::Write(const void* data, size_t n) {
  ssize_t r;
  do {
    r = ::write(fd, data, n);
  } while (r < 0 && errno == EINTR);
  if (r < 0) ThrowFile(errno);
  // A short write is not continued; it is reported as an I/O error.
  if (static_cast<size_t>(r) != n) ThrowFile(EIO);
}

bool CDiskFile::Close() {
  bool ok = true;
  if (fd >= 0) ok = ::close(fd) == 0;
  fd = -1;
  owned = false;
  return ok;
}

CSafeDataFileBase::CSafeDataFileBase() : block(new unsigned char[kBlockSize]) {}

CSafeDataFileBase::~CSafeDataFileBase() { delete[] block; }

size_t CSafeDataFileIn::Read(void* buf, size_t n) {
  unsigned char* out = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    if (block_pos == block_len) {
      long long pos = GetPosition();
      long long size = GetLength();
      if (pos >= size) break;
      if (size - pos < 16) throw 1;
      unsigned char digest[16];
      // The qualified call reads raw bytes; a plain Read would re-enter this override.
      if (CDiskFile::Read(digest, 16) != 16) throw 1;
      // The block length is not stored but follows from the file size. A payload of 70000 bytes
      // makes a file of 70032: the first block takes 65535 bytes, and at position 65551 the
      // remainder less 16 gives 4465.
      size_t want = static_cast<size_t>(std::min<long long>(size - pos - 16, kBlockSize));
      size_t got = 0;
      while (got < want) {
        size_t r = CDiskFile::Read(block + got, want - got);
        if (r == 0) throw 1;
        got += r;
      }
      // A digest with no payload is refused; the writer never flushes an empty block.
      if (want == 0) throw 1;
      unsigned char actual[16];
      CMd5::Hash(block, want, actual);
      if (std::memcmp(actual, digest, 16) != 0) throw 1;
      block_len = want;
      block_pos = 0;
    }
    size_t take = std::min(n - done, block_len - block_pos);
    std::memcpy(out + done, block + block_pos, take);
    block_pos += take;
    done += take;
  }
  return done;
}

void CSafeDataFileIn::ReadNBytes(void* buf, size_t n) {
  if (Read(buf, n) != n) throw 1;
}

// Both tests are needed: the descriptor reaches the end as soon as the last block is loaded,
// before its bytes are delivered.
bool CSafeDataFileIn::AtEOF() { return block_pos == block_len && GetPosition() == GetLength(); }

void CSafeDataFileOut::FlushBlock() {
  unsigned char digest[16];
  CMd5::Hash(block, fill, digest);
  CDiskFile::Write(digest, 16);
  CDiskFile::Write(block, fill);
  fill = 0;
}

void CSafeDataFileOut::Write(const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    // A full block is written only once more data follows it.
    if (fill == kBlockSize) FlushBlock();
    size_t take = std::min(n, kBlockSize - fill);
    std::memcpy(block + fill, p, take);
    fill += take;
    p += take;
    n -= take;
  }
}

// Writes the last block, which Write keeps back even when full. The destructor only frees the
// buffer, so without this call that block is lost; an empty payload gives no block at all.
void CSafeDataFileOut::FinalizeFile() {
  if (fill > 0) FlushBlock();
}

CTextFile::CTextFile(char nulSubst) : buffer(new unsigned char[kBufSize]), nul_subst(nulSubst) {}

CTextFile::~CTextFile() { delete[] buffer; }

bool CTextFile::ReadLine(std::string& line) {
  line.clear();
  // Tells a last line without a line feed, which still returns true, from an end of file with
  // nothing read.
  bool any = false;
  for (;;) {
    if (buf_pos == buf_len) {
      buf_len = CDiskFile::Read(buffer, kBufSize);
      buf_pos = 0;
      if (buf_len == 0) return any;
    }
    any = true;
    unsigned char* start = buffer + buf_pos;
    unsigned char* nl = static_cast<unsigned char*>(std::memchr(start, '\n', buf_len - buf_pos));
    size_t take = nl ? static_cast<size_t>(nl - start) + 1 : buf_len - buf_pos;
    size_t from = line.size();
    line.append(reinterpret_cast<char*>(start), take);
    std::replace(line.begin() + static_cast<long>(from), line.end(), '\0', nul_subst);
    buf_pos += take;
    if (nl) return true;
  }
}

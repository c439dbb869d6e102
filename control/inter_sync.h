// The status segment: a System V shared memory block of 4096 bytes that the
// network extension writes and any process may read, telling whether the
// extension runs and whether proxying is switched on. Layout: "MVLZ", the
// version byte 1, the four status bytes, zeros.
#pragma once

#include <sys/types.h>

class CInterSync {
 public:
  // The key is the dword formed by the bytes "ZLVM" in little-endian order,
  // used as the key itself rather than derived with ftok: ftok mixes in the
  // inode of a file, which would tie the key to a path that has to exist and
  // stay unchanged, whereas a constant lets the extension and the
  // administration tool meet without one.
  static constexpr key_t kKey = 0x4D564C5A;
  static constexpr int kSize = 4096;
  static constexpr int kStatusOffset = 5;

  // Creates (or opens) and attaches the segment read-write, clears it and
  // writes magic and version; the address of the four status bytes, or null.
  // Extension only. A segment of the key left by another user, or writable by
  // others, is removed and made anew so that nobody else can forge the status.
  static unsigned char* NetproxyAttach();
  // All false unless the segment exists, some process has it attached, it
  // can be attached read-only and its magic and version match; then the four
  // status bytes.
  static void GetStats(bool status[4]);
};

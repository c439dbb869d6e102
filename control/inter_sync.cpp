/*
 * Publishes four status bytes through a System V shared memory segment. NetproxyAttach gets the
 * segment from OwnSegment, clears and stamps it and returns a pointer for the writer; GetStats
 * finds it by key, checks it and copies the bytes out.
 */
#include "control/inter_sync.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr char kMagic[4] = {'M', 'V', 'L', 'Z'};
constexpr unsigned char kVersion = 1;

// The id of a segment of the key that only this user owns and can write;
// one that fails the test is removed and created anew.
int OwnSegment() {
  int id = ::shmget(CInterSync::kKey, CInterSync::kSize, IPC_CREAT | 0755);
  if (id >= 0) {
    shmid_ds ds{};
    if (::shmctl(id, IPC_STAT, &ds) != 0) return -1;
    // Owner and creator must both be this user, with no write bit for group or others: 0755 & 0022
    // is 0 and passes, 0777 & 0022 is not and fails.
    bool ours = ds.shm_perm.uid == ::geteuid() && ds.shm_perm.cuid == ::geteuid() &&
                (ds.shm_perm.mode & 0022) == 0 && ds.shm_segsz >= static_cast<size_t>(CInterSync::kSize);
    if (ours) return id;
  } else if (errno == EINVAL) {
    id = ::shmget(CInterSync::kKey, 0, 0);  // a segment of the key that is too small
    if (id < 0) return -1;
  } else {
    return -1;
  }
  if (::shmctl(id, IPC_RMID, nullptr) != 0) return -1;
  // IPC_EXCL makes this fail if another process has created a segment under the key since the
  // removal.
  return ::shmget(CInterSync::kKey, CInterSync::kSize, IPC_CREAT | IPC_EXCL | 0755);
}

}  // namespace

unsigned char* CInterSync::NetproxyAttach() {
  int id = OwnSegment();
  if (id < 0) return nullptr;
  void* p = ::shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) return nullptr;
  auto* seg = static_cast<unsigned char*>(p);
  std::memset(seg + kStatusOffset, 0, kSize - kStatusOffset);
  std::memcpy(seg, kMagic, 4);
  seg[4] = kVersion;
  return seg + kStatusOffset;
}

void CInterSync::GetStats(bool status[4]) {
  for (int i = 0; i < 4; ++i) status[i] = false;
  int id = ::shmget(kKey, 0, 0);
  if (id < 0) return;
  shmid_ds ds{};
  // A segment outlives its processes, so with nobody attached its bytes may be left over from an
  // ended run.
  if (::shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_nattch == 0) return;
  if (ds.shm_segsz < static_cast<size_t>(kStatusOffset + 4)) return;
  void* p = ::shmat(id, nullptr, SHM_RDONLY);
  if (p == reinterpret_cast<void*>(-1)) return;
  const auto* seg = static_cast<const volatile unsigned char*>(p);
  bool valid = seg[0] == 'M' && seg[1] == 'V' && seg[2] == 'L' && seg[3] == 'Z' && seg[4] == kVersion;
  if (valid)
    for (int i = 0; i < 4; ++i) status[i] = seg[kStatusOffset + i] != 0;
  ::shmdt(p);
}

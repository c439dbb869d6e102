// Fuzzes the rule set file reader. The first input byte chooses the form of
// the rest: odd = the whole file as it is; even = a payload that is framed
// here with correct digests, so that the field parser itself is reached.
// A rule set that loads must save and load again to the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "foundation/crypto.h"
#include "ruleset/rset_file.h"

namespace {

const unsigned char kKey[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

struct MemFile {
  int fd;
  std::string path;
  explicit MemFile(const char* name) : fd(memfd_create(name, 0)), path("/proc/self/fd/" + std::to_string(fd)) {
    if (fd < 0) std::abort();
  }
  void Set(const std::string& data) {
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size()))
      std::abort();
  }
  std::string Get() const {
    std::string out(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
    if (pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) std::abort();
    return out;
  }
};

std::string Frame(const uint8_t* p, size_t n) {
  std::string out = "$ZMPS";
  for (size_t pos = 0; pos < n; pos += 65535) {
    size_t len = n - pos < 65535 ? n - pos : 65535;
    unsigned char digest[16];
    CMd5::Hash(p + pos, len, digest);
    out.append(reinterpret_cast<char*>(digest), 16);
    out.append(reinterpret_cast<const char*>(p + pos), len);
  }
  return out;
}

// A save replaces its file through a new one beside it, so the saved copies
// live in a private folder rather than in memory files.
struct SavedFile {
  std::string path;
  explicit SavedFile(const char* name) {
    static std::string dir = [] {
      char tmpl[] = "/tmp/zlv_fuzz_rset_XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) std::abort();
      return std::string(tmpl);
    }();
    path = dir + "/" + name;
  }
};

std::string SaveAndRead(const CRset* rs, SavedFile& f) {
  std::string err;
  if (!CRsetMnpl::SaveRuleset(rs, f.path.c_str(), nullptr, err)) std::abort();
  std::ifstream in(f.path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile in("in");
  static SavedFile out1("out1"), out2("out2");
  if (size == 0) return 0;
  in.Set((data[0] & 1) ? std::string(reinterpret_cast<const char*>(data + 1), size - 1) : Frame(data + 1, size - 1));

  for (bool full : {true, false}) {
    for (const unsigned char* key : {static_cast<const unsigned char*>(nullptr), kKey}) {
      std::string err;
      int keyState = 0;
      std::unique_ptr<CRset> rs(CRsetMnpl::LoadRuleset(in.path.c_str(), full, key, err, &keyState));
      if (!rs) {
        if (err.empty()) std::abort();
        continue;
      }
      if (keyState != 0 && keyState != kKeyStateNoKey) std::abort();
      std::string first = SaveAndRead(rs.get(), out1);
      std::unique_ptr<CRset> again(CRsetMnpl::LoadRuleset(out1.path.c_str(), true, nullptr, err, nullptr));
      if (!again) std::abort();
      if (SaveAndRead(again.get(), out2) != first) std::abort();
    }
  }
  return 0;
}

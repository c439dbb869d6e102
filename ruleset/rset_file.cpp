/*
 * Stores rule sets and the encryption key in files and reads them back. Saving turns the object
 * graph into one flat payload in memory, with pointers written as list indexes, and puts it behind
 * a magic through the safe data layer. Loading takes in the whole payload first, then parses it in
 * the same field order, resolving indexes against the lists already read. Fields carry no tags, so
 * the writing and reading functions must change together. Faults travel as exceptions up to
 * SaveRuleset or LoadRuleset, which turn them into an error text.
 */
#include "ruleset/rset_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "foundation/common.h"
#include "foundation/crypto.h"
#include "foundation/data_files.h"
#include "foundation/wire.h"

namespace {

constexpr char kMagic[5] = {'$', 'Z', 'M', 'P', 'S'};
// The loader accepts 10 as well as 11; a new field in the payload needs a new number here and a
// version test in ReadPayload.
constexpr char kVersionWritten[2] = {'1', '1'};

// Message texts of the loader.
const char kNotZmps[] = "Not a valid ZMPS file.";
const char kCorrupted[] = "Data is corrupted.";
const char kTooShort[] = "Encrypted data is too short.";
const char kWrongKey[] = "Wrong decryption key.";
const char kNoRc4[] = "RC4 is unavailable.";

// A new owner-only file beside `path` that replaces `path` in one step on
// Commit; until then `path` keeps its old contents, and the new file is removed
// when the object goes away uncommitted. Files of secrets are written this way:
// whatever mode an older file had, and whoever still holds it open, the new
// contents are never readable by anyone but root.
class CPrivateReplacement {
 public:
  // The temporary name extends `path`, so both lie in the same directory and the rename in Commit
  // stays within one file system. mkostemp overwrites the six X in tmp_ with the name it chose.
  explicit CPrivateReplacement(const char* path) : path_(path), tmp_(path_ + ".XXXXXX") {
    fd_ = ::mkostemp(tmp_.data(), O_CLOEXEC);  // mode 0600
    // These exceptions are thrown as heap pointers, so whoever catches one must delete it.
    if (fd_ < 0) throw new CDiskFileException(errno);
  }
  CPrivateReplacement(const CPrivateReplacement&) = delete;
  CPrivateReplacement& operator=(const CPrivateReplacement&) = delete;
  ~CPrivateReplacement() {
    if (fd_ >= 0) ::close(fd_);
    // Reached on every early return or exception before Commit, which is what keeps failed saves
    // from leaving temporary files behind.
    if (!committed_) ::unlink(tmp_.c_str());
  }

  int fd() const { return fd_; }
  // The descriptor now belongs to the caller.
  void Release() { fd_ = -1; }
  void Commit() {
    // On failure committed_ stays false, so the destructor still removes the new file and `path`
    // is unchanged.
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) throw new CDiskFileException(errno);
    committed_ = true;
  }

 private:
  std::string path_;
  std::string tmp_;
  int fd_ = -1;
  bool committed_ = false;
};

// Thrown for a format fault the loader reports as corrupted data.
[[noreturn]] void Corrupted() { throw 1; }

// Writes the payload fields in their file encoding.
class CZmpsWriter {
 public:
  // Writes no length, so the reader must know the size beforehand; Str and Buf put a 32-bit length
  // in front.
  void Raw(const void* p, size_t n) { w_.Bytes(p, n); }
  void U32(uint32_t v) { w_.U32le(v); }
  // The index -1 goes out as 0xFFFFFFFF, and the reader's cast turns it back into -1.
  void I32(int32_t v) { w_.U32le(static_cast<uint32_t>(v)); }
  void Bool(bool v) { w_.U8(v ? 1 : 0); }
  void Str(const std::string& s) { w_.String32le(s); }
  void Buf(const CReallocBuffer& b) { w_.Bytes32le(b.data, b.len > 0 ? static_cast<size_t>(b.len) : 0); }
  // 1-byte family flag and 16 bytes: IPv4 as its host-order value stored
  // little-endian and 12 zero bytes, IPv6 in network order.
  void Addr(const IP_ADDR& ip) {
    Bool(ip.is_v4 != 0);
    if (ip.is_v4) {
      U32(ip.v4());
      static const unsigned char zeros[12] = {};
      w_.Bytes(zeros, sizeof zeros);
    } else {
      w_.Bytes(ip.addr, 16);
    }
  }
  std::span<const unsigned char> bytes() const { return w_.view(); }

 private:
  CWireWriter w_;
};

// Reads payload fields from the whole payload in memory. A short field, a
// length or count the rest cannot hold or a value out of range throws the
// integer 1 (corrupted data), so no length or index from the file is used
// unchecked.
class CZmpsReader {
 public:
  explicit CZmpsReader(std::span<const unsigned char> payload) : r_(payload) {}

  void Raw(void* p, size_t n) { Check(r_.Copy(p, n)); }
  uint32_t U32() {
    uint32_t v = 0;
    Check(r_.U32le(v));
    return v;
  }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  bool Bool() {
    uint8_t b = 0;
    Check(r_.U8(b));
    return b != 0;
  }
  // A count of records, each at least one byte long.
  uint32_t Count() {
    uint32_t n = 0;
    // Rejects a count larger than the number of bytes left, so the loops driven by it cannot be
    // sent far beyond the payload by a damaged number.
    Check(r_.Count32le(n, 1));
    return n;
  }
  void Str(std::string& out) { Check(r_.String32le(out)); }
  // A comment is kept only when the whole rule set is loaded.
  void Comment(std::string& out, bool keep) {
    // A comment that is not wanted must still be consumed, or the next field would be read from
    // the middle of it.
    std::span<const unsigned char> skipped;
    if (keep)
      Str(out);
    else
      Check(r_.Bytes32le(skipped));
  }
  void Buf(CReallocBuffer& out) {
    std::span<const unsigned char> b;
    // The limit is INT_MAX because GetBuffer takes its size as an int.
    Check(r_.Bytes32le(b, INT_MAX));
    if (b.empty()) {
      out.ReleaseBuffer();
      return;
    }
    std::memcpy(out.GetBuffer(static_cast<int>(b.size())), b.data(), b.size());
  }
  void Addr(IP_ADDR& ip) {
    uint8_t flag = 0;
    std::span<const unsigned char> b;
    // Takes flag and address together before looking at the family, so the position afterwards is
    // the same for both.
    Check(r_.U8(flag) && r_.Bytes(16, b));
    if (flag == 1) {
      ip.SetV4(LoadU32le(b.data()));
    } else if (flag == 0) {
      ip.SetV6(b.data(), 0);
    } else {
      // Stricter than Bool, which takes any nonzero byte as true: here a flag of 2 or more is
      // corrupted data.
      Corrupted();
    }
  }

 private:
  static void Check(bool ok) {
    if (!ok) Corrupted();
  }

  CWireReader r_;
};

// The payload behind the magic, read whole through the safe data layer (which
// throws the integer 1 on a missing digest, a short block or a digest mismatch).
std::vector<unsigned char> ReadAll(CSafeDataFileIn& f) {
  // Returns only when the layer reports the end of the data, so parsing never starts on a file
  // whose reading failed part way.
  std::vector<unsigned char> out;
  unsigned char chunk[4096];
  for (;;) {
    size_t n = f.Read(chunk, sizeof chunk);
    if (n == 0) return out;
    out.insert(out.end(), chunk, chunk + n);
  }
}

// RC4 in place; the secrets must never be stored or taken as they are when it
// is unavailable.
void Rc4(unsigned char* data, size_t len, const unsigned char* key) {
  if (!CRc4::Rc4(data, static_cast<int>(len), reinterpret_cast<const char*>(key), static_cast<int>(kCryptKeyLen)))
    throw std::string(kNoRc4);
}

// Decrypts `len` bytes at `data` in place; returns the length of the secret.
size_t DecryptInPlace(unsigned char* data, size_t len, const unsigned char* key, int* keyState) {
  // A stored secret is the RC4 form of the plain bytes followed by kKeyCheckMarker, so even an
  // empty secret is as long as the marker.
  if (len < sizeof kKeyCheckMarker) throw std::string(kTooShort);
  Rc4(data, len, key);
  size_t secret = len - sizeof kKeyCheckMarker;
  // The marker comes out intact only under the key that was used for encryption, which is how a
  // wrong key is told apart from a right one. By now `data` has already been overwritten, so
  // callers pass a working copy.
  if (std::memcmp(data + secret, kKeyCheckMarker, sizeof kKeyCheckMarker) != 0) {
    // Set before the throw so that the caller learns the cause as a state as well as from the
    // text; keyState may be null.
    if (keyState) *keyState = kKeyStateWrongKey;
    throw std::string(kWrongKey);
  }
  return secret;
}

// Field order here is the file format and has to match ReadProxy step by step.
void WriteProxy(CZmpsWriter& w, const PROXY_SERVER& p, const unsigned char* key) {
  w.Str(p.name);
  w.Str(p.comment);
  w.U32(p.type);
  w.Str(p.host);
  w.U32(p.port);
  w.U32(static_cast<uint32_t>(p.auth_methods.size()));
  for (uint32_t m : p.auth_methods) w.U32(m);
  w.Str(p.username);
  w.Bool(p.socks4_user_set);
  // Encrypts only a non-empty password held in clear. One that is already encrypted goes out
  // unchanged with its flag set, since a second pass would put another layer over it. With a null
  // key the password is written as it is held.
  if (key && !p.password.empty() && !p.password_encrypted) {
    std::string enc;
    CRsetMnpl::EncryptPasswd(p.password, key, enc);
    w.Str(enc);
    w.Bool(true);
  } else {
    w.Str(p.password);
    w.Bool(p.password_encrypted);
  }
  w.U32(p.key.type);
  w.Buf(p.key.public_blob);
  // Same cases as for the password: a blob is encrypted once at most, and the flag after it tells
  // the reader which form it has.
  if (key && p.key.private_blob.len > 0 && !p.key.private_encrypted) {
    CReallocBuffer enc;
    CRsetMnpl::EncryptPriv(p.key.private_blob, key, enc);
    w.Buf(enc);
    w.Bool(true);
  } else {
    w.Buf(p.key.private_blob);
    w.Bool(p.key.private_encrypted);
  }
  w.Buf(p.key.aux_blob);
  // A host key is stored without its private blob and encryption flag, unlike the client key
  // above.
  w.U32(p.host_key.type);
  w.Buf(p.host_key.public_blob);
  w.Buf(p.host_key.aux_blob);
  w.Str(p.preferred_cipher);
  w.Bool(p.enable_compression);
}

// `withComment` is true for rule targets and false for spoofed addresses; ReadAddrRange must be
// told the same through `isTarget`.
void WriteAddrRange(CZmpsWriter& w, const ADDR_RANGE& a, bool withComment) {
  w.U32(a.type);
  if (a.type == ADDR_RANGE::kSubnet) {
    w.Addr(a.ip);
    w.U32(a.prefix_len);
  } else if (a.type == ADDR_RANGE::kRange) {
    w.Addr(a.from);
    w.Addr(a.to);
  } else if (a.type == ADDR_RANGE::kHostname && withComment) {  // only rule targets hold names
    w.Str(a.hostname);
  }
  if (withComment) w.Str(a.comment);
}

void WritePayload(CZmpsWriter& w, const CRset& rs, const unsigned char* key) {
  w.Raw(kVersionWritten, 2);
  w.U32(static_cast<uint32_t>(rs.proxies.size()));
  for (const auto& p : rs.proxies) WriteProxy(w, *p, key);
  // Has to follow the proxies, because the reader resolves the index at once. No default proxy is
  // written as -1.
  w.I32(rs.proxies.IndexOf(rs.default_proxy));

  w.U32(static_cast<uint32_t>(rs.chains.size()));
  for (const auto& c : rs.chains) {
    w.Str(c->name);
    w.Str(c->comment);
    w.U32(static_cast<uint32_t>(c->proxies.size()));
    // A null hop, meaning the default proxy, becomes -1. With proxies A and B, the chain B,
    // default is stored as 1, -1.
    for (const PROXY_SERVER* hop : c->proxies) w.I32(rs.proxies.IndexOf(hop));
  }

  w.U32(static_cast<uint32_t>(rs.rules.size()));
  for (const ROUTING_RULE& r : rs.rules) {
    w.Str(r.name);
    w.Str(r.comment);
    w.U32(r.action);
    w.U32(r.via.type);
    // A route of type kNone has no index field at all; the reader decides by the type in the same
    // way.
    if (r.via.type == VIA::kProxy)
      w.I32(rs.proxies.IndexOf(r.via.proxy));
    else if (r.via.type != VIA::kNone)
      w.I32(rs.chains.IndexOf(r.via.chain));
    w.U32(static_cast<uint32_t>(r.programs.size()));
    for (const RULE_PROGRAM& p : r.programs) {
      w.U32(p.type);
      w.Str(p.value);
      w.Str(p.comment);
    }
    w.U32(static_cast<uint32_t>(r.ports.size()));
    for (const RULE_PORT& p : r.ports) {
      w.Bool(p.is_range);
      // The flag fixes how many numbers follow, two for a range and one for a single port.
      if (p.is_range) {
        w.U32(p.from);
        w.U32(p.to);
      } else {
        w.U32(p.port);
      }
      w.Str(p.comment);
    }
    w.U32(static_cast<uint32_t>(r.targets.size()));
    for (const ADDR_RANGE& a : r.targets) WriteAddrRange(w, a, true);
    w.Bool(r.disabled);
  }

  w.U32(rs.dns_mode);
  w.U32(static_cast<uint32_t>(rs.dns_local_names.size()));
  // These lists hold host names only, so neither type nor comment is stored; ReadNames sets the
  // type again.
  for (const ADDR_RANGE& a : rs.dns_local_names) w.Str(a.hostname);
  w.U32(static_cast<uint32_t>(rs.dns_remote_names.size()));
  for (const ADDR_RANGE& a : rs.dns_remote_names) w.Str(a.hostname);
  w.U32(static_cast<uint32_t>(rs.spoofed_ips.size()));
  for (const ADDR_RANGE& a : rs.spoofed_ips) WriteAddrRange(w, a, false);
}

// What the read functions share during one load. `key` and `keyState` may be null, and `full`
// false drops comments and disabled rules. `stillEncrypted` collects over all proxies whether a
// secret stayed encrypted for want of a key.
struct LoadContext {
  CZmpsReader& r;
  bool full;
  const unsigned char* key;
  int* keyState;
  bool stillEncrypted = false;
};

void ReadProxy(LoadContext& cx, PROXY_SERVER& p) {
  CZmpsReader& r = cx.r;
  r.Str(p.name);
  r.Comment(p.comment, cx.full);
  p.type = r.U32();
  r.Str(p.host);
  p.port = r.U32();
  uint32_t methods = r.Count();
  for (uint32_t i = 0; i < methods; ++i) p.auth_methods.push_back(r.U32());
  r.Str(p.username);
  p.socks4_user_set = r.Bool();
  r.Str(p.password);
  p.password_encrypted = r.Bool();
  if (p.password_encrypted) {
    if (cx.key) {
      // A wrong key throws from here and ends the whole load, so the flag is cleared only after a
      // successful decryption.
      CRsetMnpl::DecryptPasswd(p.password, cx.key, cx.keyState);
      p.password_encrypted = false;
    } else {
      cx.stillEncrypted = true;
    }
  }
  p.key.type = r.U32();
  r.Buf(p.key.public_blob);
  r.Buf(p.key.private_blob);
  p.key.private_encrypted = r.Bool();
  if (p.key.private_encrypted) {
    if (cx.key) {
      CRsetMnpl::DecryptPriv(p.key.private_blob, cx.key, cx.keyState);
      p.key.private_encrypted = false;
    } else {
      // Not a failure: blob and flag stay as stored, and LoadRuleset reports the state once the
      // parse is complete.
      cx.stillEncrypted = true;
    }
  }
  r.Buf(p.key.aux_blob);
  p.host_key.type = r.U32();
  r.Buf(p.host_key.public_blob);
  r.Buf(p.host_key.aux_blob);
  r.Str(p.preferred_cipher);
  p.enable_compression = r.Bool();
}

PROXY_SERVER* ProxyAt(const CRset& rs, int32_t index) {
  // With three proxies the accepted indexes are -1 to 2; -1 gives null and anything else is
  // corrupted data.
  if (index == -1) return nullptr;
  if (index < 0 || static_cast<size_t>(index) >= rs.proxies.size()) Corrupted();
  return rs.proxies[static_cast<size_t>(index)].get();
}

// A hop or route that names the default proxy needs one to exist.
PROXY_SERVER* ProxyRefAt(const CRset& rs, int32_t index) {
  // Relies on default_proxy being set before chains and rules are read. After this check a null
  // reference in a loaded rule set always has a default proxy to stand for.
  if (index == -1 && rs.default_proxy == nullptr) Corrupted();
  return ProxyAt(rs, index);
}

void ReadAddrRange(CZmpsReader& r, ADDR_RANGE& a, bool isTarget, bool keepComment) {
  a.type = r.U32();
  if (a.type == ADDR_RANGE::kSubnet) {
    r.Addr(a.ip);
    a.prefix_len = r.U32();
  } else if (a.type == ADDR_RANGE::kRange) {
    r.Addr(a.from);
    r.Addr(a.to);
  } else if (a.type == ADDR_RANGE::kHostname && isTarget) {
    // Host names are accepted for rule targets only; among the spoofed addresses such a type is
    // corrupted data.
    r.Str(a.hostname);
  } else {
    Corrupted();  // the layout of the rest cannot be known
  }
  if (isTarget) r.Comment(a.comment, keepComment);
}

void ReadNames(CZmpsReader& r, CAddresses& out) {
  uint32_t n = r.Count();
  for (uint32_t i = 0; i < n; ++i) {
    ADDR_RANGE a;
    a.type = ADDR_RANGE::kHostname;
    r.Str(a.hostname);
    out.push_back(std::move(a));
  }
}

void ReadPayload(LoadContext& cx, CRset& rs) {
  CZmpsReader& r = cx.r;
  // Two characters are read into three bytes, and the last stays zero to end the string for the
  // conversion and the error text.
  char ver[3] = {};
  r.Raw(ver, 2);
  long version = CCommon::Str2Long(ver, 10, -1);
  if (version != 10 && version != 11) throw CCommon::FormatString("Unsupported ZMPS version: '%s'.", ver);

  uint32_t nproxies = r.Count();
  // The record joins the list before it is filled. That is harmless because a throw makes
  // LoadRuleset discard the whole rule set.
  for (uint32_t i = 0; i < nproxies; ++i) ReadProxy(cx, *rs.proxies.AddNew());
  // Proxies, default proxy, chains and rules are read in this order because each step refers to
  // records of the earlier ones by index.
  rs.default_proxy = ProxyAt(rs, r.I32());

  uint32_t nchains = r.Count();
  for (uint32_t i = 0; i < nchains; ++i) {
    PROXY_CHAIN* c = rs.chains.AddNew();
    r.Str(c->name);
    r.Comment(c->comment, cx.full);
    uint32_t hops = r.Count();
    for (uint32_t h = 0; h < hops; ++h) c->proxies.push_back(ProxyRefAt(rs, r.I32()));
  }

  uint32_t nrules = r.Count();
  for (uint32_t i = 0; i < nrules; ++i) {
    ROUTING_RULE rule;
    r.Str(rule.name);
    r.Comment(rule.comment, cx.full);
    rule.action = r.U32();
    rule.via.type = r.U32();
    if (rule.via.type == VIA::kProxy) {
      rule.via.proxy = ProxyRefAt(rs, r.I32());
    } else if (rule.via.type == VIA::kChain) {
      int32_t index = r.I32();
      // Unlike proxies, chains have no default, so -1 is out of range here too.
      if (index < 0 || static_cast<size_t>(index) >= rs.chains.size()) Corrupted();
      rule.via.chain = rs.chains[static_cast<size_t>(index)].get();
    } else if (rule.via.type != VIA::kNone) {
      Corrupted();
    }
    uint32_t nprograms = r.Count();
    for (uint32_t k = 0; k < nprograms; ++k) {
      RULE_PROGRAM& p = rule.programs.emplace_back();
      p.type = r.U32();
      r.Str(p.value);
      r.Comment(p.comment, cx.full);
    }
    uint32_t nports = r.Count();
    for (uint32_t k = 0; k < nports; ++k) {
      RULE_PORT& p = rule.ports.emplace_back();
      p.is_range = r.Bool();
      if (p.is_range) {
        p.from = r.U32();
        p.to = r.U32();
      } else {
        p.port = r.U32();
      }
      r.Comment(p.comment, cx.full);
    }
    uint32_t ntargets = r.Count();
    for (uint32_t k = 0; k < ntargets; ++k) ReadAddrRange(r, rule.targets.emplace_back(), true, cx.full);
    rule.disabled = r.Bool();
    // A disabled rule is parsed to its end even when it is not kept, because the next rule starts
    // right behind it.
    if (cx.full || !rule.disabled) rs.rules.push_back(std::move(rule));
  }

  rs.dns_mode = r.U32();
  ReadNames(r, rs.dns_local_names);
  // In version 10 the payload is read no further than the local names, which leaves the remote
  // names and the spoofed addresses empty.
  if (version == 11) {
    ReadNames(r, rs.dns_remote_names);
    uint32_t n = r.Count();
    for (uint32_t i = 0; i < n; ++i) ReadAddrRange(r, rs.spoofed_ips.emplace_back(), false, false);
  }
}

}  // namespace

bool CCryptKeyMnpl::SaveKeyToFile(const char* path, const unsigned char key[kCryptKeyLen]) {
  try {
    CPrivateReplacement out(path);
    CDiskFile f(out.fd());
    // `f` closes the descriptor from now on; without the release it would be closed twice, perhaps
    // hitting an unrelated file that got the same number.
    out.Release();
    f.Write(key, kCryptKeyLen);
    // Closing comes before Commit so that a write error reported at close still leaves the old key
    // file in place.
    if (!f.Close()) return false;
    out.Commit();
    return true;
  } catch (CDiskFileException* e) {
    delete e;
    return false;
  }
}

bool CCryptKeyMnpl::SaveKey(const unsigned char key[kCryptKeyLen]) { return SaveKeyToFile(kCryptKeyFilePath, key); }

bool CCryptKeyMnpl::LoadKeyFromFile(const char* path, unsigned char key[kCryptKeyLen]) {
  try {
    CDiskFile f;
    f.Open(path, CDiskFile::modeRead, 0);
    // Only a file of exactly kCryptKeyLen bytes is taken as a key; a longer one is refused, not
    // cut.
    if (f.GetLength() != static_cast<long long>(kCryptKeyLen)) return false;
    unsigned char buf[kCryptKeyLen];
    size_t got = 0;
    // A read may deliver fewer bytes than asked for. Collecting in `buf` means that `key` is not
    // touched unless the whole key arrived.
    while (got < kCryptKeyLen) {
      size_t n = f.Read(buf + got, kCryptKeyLen - got);
      if (n == 0) {
        OPENSSL_cleanse(buf, sizeof buf);
        return false;
      }
      got += n;
    }
    std::memcpy(key, buf, kCryptKeyLen);
    // OPENSSL_cleanse is used because a plain memset on a buffer about to go out of scope may be
    // optimised away.
    OPENSSL_cleanse(buf, sizeof buf);
    return true;
  } catch (CDiskFileException* e) {
    delete e;
    return false;
  }
}

bool CCryptKeyMnpl::LoadKey(unsigned char key[kCryptKeyLen]) { return LoadKeyFromFile(kCryptKeyFilePath, key); }

void CRsetMnpl::EncryptPasswd(const std::string& plain, const unsigned char* key, std::string& out) {
  out = plain;
  out.append(kKeyCheckMarker, sizeof kKeyCheckMarker);
  Rc4(reinterpret_cast<unsigned char*>(out.data()), out.size(), key);
}

void CRsetMnpl::EncryptPriv(const CReallocBuffer& plain, const unsigned char* key, CReallocBuffer& out) {
  size_t n = static_cast<size_t>(plain.len);
  // `out` is resized before `plain` is copied, so the two must be different objects.
  unsigned char* p = out.GetBuffer(static_cast<int>(n + sizeof kKeyCheckMarker));
  if (n > 0) std::memcpy(p, plain.data, n);
  std::memcpy(p + n, kKeyCheckMarker, sizeof kKeyCheckMarker);
  Rc4(p, static_cast<size_t>(out.len), key);
}

void CRsetMnpl::DecryptPasswd(std::string& data, const unsigned char* key, int* keyState) {
  // Decrypts a copy, so `data` still holds the encrypted form if the key is wrong or the input too
  // short.
  std::string work = data;
  size_t n = DecryptInPlace(reinterpret_cast<unsigned char*>(work.data()), work.size(), key, keyState);
  work.resize(n);
  data.swap(work);
}

void CRsetMnpl::DecryptPriv(CReallocBuffer& data, const unsigned char* key, int* keyState) {
  CReallocBuffer work = data;
  size_t n = DecryptInPlace(work.data, static_cast<size_t>(work.len), key, keyState);
  // An empty secret releases the buffer; otherwise it is cut by the length of the marker.
  if (n == 0)
    work.ReleaseBuffer();
  else
    work.GetBuffer(static_cast<int>(n));
  data = std::move(work);
}

// Returns false with errText set on failure. With `exclusive` the path must not exist yet and is
// created directly; otherwise a temporary file replaces whatever is there.
bool CRsetMnpl::SaveRuleset(const CRset* rset, const char* path, const unsigned char* key, std::string& errText,
                            bool exclusive) {
  try {
    CSafeDataFileOut f;
    std::unique_ptr<CPrivateReplacement> out;
    if (exclusive) {
      // O_EXCL fails on any existing name, links included, so nothing is followed.
      int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) throw new CDiskFileException(errno);
      f.fd = fd;
    } else {
      out = std::make_unique<CPrivateReplacement>(path);
      f.fd = out->fd();
      // The descriptor passes to `f`, while `out` keeps the temporary name for Commit or removal.
      out->Release();
    }
    f.owned = true;
    CZmpsWriter w;
    // The payload is completed in memory first, so a failing encryption throws before a single
    // byte is written.
    WritePayload(w, *rset, key);
    // The magic bypasses the safe data layer by calling the base class, and LoadRuleset reads it
    // back the same way.
    f.CDiskFile::Write(kMagic, sizeof kMagic);
    f.Write(w.bytes().data(), w.bytes().size());
    f.FinalizeFile();
    // Write errors may surface only at close, so the result is checked before Commit replaces the
    // old file.
    if (!f.Close()) throw new CDiskFileException(errno);
    if (out) out->Commit();
    return true;
  } catch (CDiskFileException* e) {
    errText = CCommon::FormatMessage(e->code);
    delete e;
    return false;
  } catch (const std::string& text) {
    errText = text;
    return false;
  }
}

bool CRsetMnpl::SaveRuleset(const CRset* rset, const unsigned char* key, std::string& errText) {
  return SaveRuleset(rset, kRulesetFilePath, key, errText, false);
}

// Returns null with errText set on failure, never a partly filled rule set.
std::unique_ptr<CRset> CRsetMnpl::LoadRuleset(const char* path, bool full, const unsigned char* key,
                                              std::string& errText, int* keyState) {
  auto rs = std::make_unique<CRset>();
  try {
    CSafeDataFileIn f;
    f.Open(path, CDiskFile::modeRead, 0);
    char magic[sizeof kMagic];
    size_t got = 0;
    // Gathers the magic over short reads; a file that ends early falls out of the loop and is
    // reported as not being a ZMPS file.
    while (got < sizeof magic) {
      size_t n = f.CDiskFile::Read(magic + got, sizeof magic - got);
      if (n == 0) break;
      got += n;
    }
    if (got != sizeof magic || std::memcmp(magic, kMagic, sizeof magic) != 0) throw std::string(kNotZmps);
    const std::vector<unsigned char> payload = ReadAll(f);
    CZmpsReader reader(payload);
    LoadContext cx{reader, full, key, keyState};
    ReadPayload(cx, *rs);
    // The load still succeeds here: the secrets remain encrypted with their flags set, and the
    // caller learns that a key is needed.
    if (cx.stillEncrypted && keyState) *keyState = kKeyStateNoKey;
    return rs;
  } catch (CDiskFileException* e) {
    errText = CCommon::FormatMessage(e->code);
    delete e;
  } catch (const std::string& text) {
    errText = text;
  } catch (...) {
    // Takes the integer 1 thrown by Corrupted and by the safe data layer.
    errText = kCorrupted;
  }
  return nullptr;
}

std::unique_ptr<CRset> CRsetMnpl::LoadRuleset(bool full, const unsigned char* key, std::string& errText,
                                              int* keyState) {
  struct stat st;
  if (::stat(kRulesetFilePath, &st) != 0) {
    // A rule set file that does not exist yet counts as an empty rule set; other stat errors, such
    // as denied access, fail the load.
    if (errno == ENOENT) return std::make_unique<CRset>();
    errText = CCommon::FormatMessage(errno);
    return nullptr;
  }
  return LoadRuleset(kRulesetFilePath, full, key, errText, keyState);
}

// Stops at the first bad entry and describes it in errText, which is left alone when all entries
// pass. Disabled rules are checked too, and entries of an unknown type pass.
bool CRsetMnpl::AppPathsConformToOs(const CRset* rset, std::string& errText) {
  for (const ROUTING_RULE& rule : rset->rules) {
    for (const RULE_PROGRAM& p : rule.programs) {
      const char* v = p.value.c_str();
      switch (p.type) {
        case RULE_PROGRAM::kFileName:
          if (CCommon::FilenameContainsInvalidChars(p.value)) {
            errText = CCommon::FormatString("Program's executable file is invalid: '%s'.", v);
            return false;
          }
          break;
        case RULE_PROGRAM::kFolderPath:
          if (CCommon::PathContainsInvalidChars(p.value)) {
            errText = CCommon::FormatString("Program's folder path is invalid: '%s'.", v);
            return false;
          }
          // The empty test comes first so that value[0] is looked at only when there is a
          // character: "" and "opt/app" fail, "/opt/app" passes.
          if (p.value.empty() || p.value[0] != '/') {
            errText = CCommon::FormatString(
                "Program's folder path must be an absolute path (must start with '/'): '%s'.", v);
            return false;
          }
          break;
        case RULE_PROGRAM::kFilePath:
          if (CCommon::PathContainsInvalidChars(p.value)) {
            errText = CCommon::FormatString("Program path is invalid: '%s'.", v);
            return false;
          }
          if (p.value.empty() || p.value[0] != '/') {
            errText = CCommon::FormatString(
                "Program path must be an absolute file path (must start with '/'): '%s'.", v);
            return false;
          }
          break;
        default:
          break;
      }
    }
  }
  return true;
}

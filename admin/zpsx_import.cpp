/*
 * Parses a settings document with libxml2 and builds a CRset from it, and also holds the
 * passphrase cipher and secret containers that the exporter shares. ImportZpsx checks the input
 * size, ParseDocument makes the tree while refusing entity declarations, and CZpsxReader walks it:
 * proxies first, then chains, then rules, then DNS, because later parts refer to earlier ones by
 * name. Most attributes are checked through tables of FieldRule rows applied in order. A violation
 * is thrown as a std::string and caught in ImportZpsx, which returns null and passes the text on.
 */
#include "admin/zpsx_import.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <fcntl.h>
#include <libxml/tree.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "foundation/bsd_sockets.h"
#include "foundation/codecs.h"
#include "foundation/common.h"
#include "foundation/crypto.h"
#include "foundation/str_ext.h"
#include "foundation/wire.h"
#include "ruleset/rset_file.h"
#include "ruleset/ssh_key_file.h"

// ---------------------------------------------------------------------------
// Passphrase cipher

namespace {

struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct MdFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;
using MdPtr = std::unique_ptr<EVP_MD, MdFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Exporter and importer both derive through this count, so changing it would make existing
// encrypted documents undecryptable.
constexpr int kDeriveRounds = 5;

}  // namespace

// OPENSSL_cleanse is used because a plain memset on an object about to die may be optimised away.
CZpsxCipher::~CZpsxCipher() {
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(iv_, sizeof iv_);
}

// Hashes the passphrase into a key and an IV with EVP_BytesToKey. No salt is passed, so both
// follow from the passphrase alone and the document need not store anything to rebuild them.
bool CZpsxCipher::Derive(std::string_view passphrase) {
  // Cleared first, so that a failed derivation leaves the object unusable instead of keeping the
  // former key active.
  ready_ = false;
  CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
  MdPtr md(EVP_MD_fetch(nullptr, "MD5", nullptr));
  // EVP_BytesToKey takes the length as an int, so a longer passphrase is refused before the cast.
  if (!cipher || !md || passphrase.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  unsigned char key[EVP_MAX_KEY_LENGTH];
  unsigned char iv[EVP_MAX_IV_LENGTH];
  int n = EVP_BytesToKey(cipher.get(), md.get(), nullptr, reinterpret_cast<const unsigned char*>(passphrase.data()),
                         static_cast<int>(passphrase.size()), kDeriveRounds, key, iv);
  // The return value is the key length, 16 for AES-128. A zero or an unexpected length leaves
  // ready_ false, and the local copies are wiped either way.
  if (n == static_cast<int>(sizeof key_)) {
    std::memcpy(key_, key, sizeof key_);
    std::memcpy(iv_, iv, sizeof iv_);
    ready_ = true;
  }
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
  return ready_;
}

CZpsxCipher::Result CZpsxCipher::Encrypt(const unsigned char* in, size_t len, std::string& out) const {
  return Run(true, in, len, out);
}

CZpsxCipher::Result CZpsxCipher::Decrypt(const unsigned char* in, size_t len, std::string& out) const {
  return Run(false, in, len, out);
}

// Serves both directions. Setup problems, including a key never derived, give kInitFailed; bad
// lengths and cipher errors give kFailed, and callers word their messages by that difference.
CZpsxCipher::Result CZpsxCipher::Run(bool encrypt, const unsigned char* in, size_t len, std::string& out) const {
  out.clear();
  CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // OpenSSL's own padding is switched off because PadForCipher has already filled the last block.
  // Decryption therefore returns the filler too, and the container's length fields tell where the
  // content ends.
  if (!ready_ || !cipher || !ctx || !EVP_CipherInit_ex2(ctx.get(), cipher.get(), key_, iv_, encrypt ? 1 : 0, nullptr) ||
      !EVP_CIPHER_CTX_set_padding(ctx.get(), 0))
    return kInitFailed;
  // With padding off only whole 16-byte blocks work. The upper bound keeps len plus the spare
  // block within an int.
  if (len % 16 != 0 || len > static_cast<size_t>(std::numeric_limits<int>::max() - 16)) return kFailed;
  // Leaves one spare block for the cipher calls; the string is cut to the bytes really produced at
  // the end.
  out.resize(len + 16);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n1 = 0;
  int n2 = 0;
  // A failure can leave part of the plaintext in the output, so the buffer is wiped before it is
  // cleared.
  if (!EVP_CipherUpdate(ctx.get(), o, &n1, in, static_cast<int>(len)) || !EVP_CipherFinal_ex(ctx.get(), o + n1, &n2)) {
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return kFailed;
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return kOk;
}

// ---------------------------------------------------------------------------
// Secret containers

namespace {

// A block is a 4-byte big-endian length followed by that many bytes; ReadBlock is the inverse.
void PutBlock(CWireWriter& w, const CReallocBuffer& b) { w.Bytes32be(b.data, static_cast<size_t>(b.len)); }

// Copies a container out of the writer and wipes the writer's copy.
void TakeContainer(CWireWriter& w, std::string& out) {
  out.assign(reinterpret_cast<const char*>(w.data()), w.size());
  // Wipes only the current buffer, which is why the Make methods for secrets reserve the full size
  // beforehand.
  OPENSSL_cleanse(w.buffer().data(), w.size());
}

// Size of a block as PutBlock writes it: 4 bytes of length plus the data. It feeds the reservation
// in MakeKey.
size_t BlockSize(const CReallocBuffer& b) { return 4 + static_cast<size_t>(b.len); }

// The reader is built over the caller's bytes, so they have to stay alive while it and the spans
// it hands out are in use.
CWireReader ReaderOf(std::string_view data) { return CWireReader(data.data(), data.size()); }

// The marker opens password and private key containers. After decryption with a wrong passphrase
// it will almost surely not match, which is how such a passphrase is noticed.
bool ReadMarker(CWireReader& r) {
  std::span<const unsigned char> m;
  return r.Bytes(sizeof kKeyCheckMarker, m) && std::memcmp(m.data(), kKeyCheckMarker, sizeof kKeyCheckMarker) == 0;
}

bool ReadBlock(CWireReader& r, CReallocBuffer& out) {
  std::span<const unsigned char> b;
  if (!r.Bytes32be(b)) return false;
  out.GetBuffer(static_cast<int>(b.size()));
  // An empty block skips the copy, since memcpy must not be given a null pointer even for zero
  // bytes.
  if (!b.empty()) std::memcpy(out.data, b.data(), b.size());
  return true;
}

// A fingerprint names only a host key.
bool ValidKeyType(uint32_t t, bool hostKey) {
  // A range test that relies on the order of the enum values: the private key types come first,
  // and the fingerprint types follow up to kSha256Fingerprint.
  return t >= SSH_KEY_BLOB::kSsh1Rsa && t <= (hostKey ? SSH_KEY_BLOB::kSha256Fingerprint : SSH_KEY_BLOB::kSsh2Ed25519);
}

}  // namespace

void CZpsxSecrets::MakePassword(const std::string& password, std::string& out) {
  CWireWriter w;
  // Reserving marker, length and password in one go keeps the buffer from reallocating, which
  // would leave an unwiped copy of the password on the heap.
  w.buffer().reserve(sizeof kKeyCheckMarker + 4 + password.size());
  w.Bytes(kKeyCheckMarker, sizeof kKeyCheckMarker);
  w.String32be(password);
  TakeContainer(w, out);
}

// Bytes left after the password are accepted on purpose: a decrypted container ends in the filler
// added by PadForCipher.
bool CZpsxSecrets::ReadPassword(std::string_view data, std::string& password) {
  CWireReader r = ReaderOf(data);
  std::span<const unsigned char> pw;
  if (!ReadMarker(r) || !r.Bytes32be(pw)) return false;
  password.assign(reinterpret_cast<const char*>(pw.data()), pw.size());
  return true;
}

// Lays out marker, key type, then the public, private and aux blocks. ReadKey must take them in
// the same order.
void CZpsxSecrets::MakeKey(const SSH_KEY_BLOB& key, std::string& out) {
  CWireWriter w;
  w.buffer().reserve(sizeof kKeyCheckMarker + 4 + BlockSize(key.public_blob) + BlockSize(key.private_blob) +
                     BlockSize(key.aux_blob));
  w.Bytes(kKeyCheckMarker, sizeof kKeyCheckMarker);
  w.U32be(key.type);
  PutBlock(w, key.public_blob);
  PutBlock(w, key.private_blob);
  PutBlock(w, key.aux_blob);
  TakeContainer(w, out);
}

// Separates a missing marker from damaged content, so that the caller can report a decryption
// error for the first. It fills a local key and moves it out at the end, leaving the argument
// untouched on failure.
CZpsxSecrets::KeyResult CZpsxSecrets::ReadKey(std::string_view data, SSH_KEY_BLOB& key) {
  CWireReader r = ReaderOf(data);
  if (!ReadMarker(r)) return kKeyNoMarker;
  SSH_KEY_BLOB k;
  if (!r.U32be(k.type) || !ValidKeyType(k.type, false) || !ReadBlock(r, k.public_blob) || !ReadBlock(r, k.private_blob) ||
      !ReadBlock(r, k.aux_blob))
    return kKeyInvalid;
  key = std::move(k);
  return kKeyOk;
}

// Shorter than the private key form: no marker, because it is never encrypted, and no private
// block.
void CZpsxSecrets::MakeHostKey(const SSH_KEY_BLOB& key, std::string& out) {
  CWireWriter w;
  w.U32be(key.type);
  PutBlock(w, key.public_blob);
  PutBlock(w, key.aux_blob);
  out.assign(reinterpret_cast<const char*>(w.data()), w.size());
}

bool CZpsxSecrets::ReadHostKey(std::string_view data, SSH_KEY_BLOB& key) {
  CWireReader r = ReaderOf(data);
  SSH_KEY_BLOB k;
  // Host keys get no filler, so leftover bytes mean the data is damaged and are refused, unlike in
  // ReadPassword and ReadKey.
  if (!r.U32be(k.type) || !ValidKeyType(k.type, true) || !ReadBlock(r, k.public_blob) || !ReadBlock(r, k.aux_blob) ||
      !r.empty())
    return false;
  key = std::move(k);
  return true;
}

void CZpsxSecrets::PadForCipher(std::string& container) {
  // Rounds up to whole blocks with a minimum of one. A 20-byte container gets target 32 and 12
  // digest bytes; an empty one gets 16, the whole digest; one of 32 bytes stays as it is.
  size_t target = std::max<size_t>(16, (container.size() + 15) / 16 * 16);
  if (target == container.size()) return;
  unsigned char digest[16];
  // The digest covers the container before filling and is computed first because the append
  // changes the data. At most 16 bytes are ever needed, exactly what MD5 yields.
  CMd5::Hash(container.data(), container.size(), digest);
  container.append(reinterpret_cast<const char*>(digest), target - container.size());
}

// ---------------------------------------------------------------------------
// The importer

namespace {

constexpr int kMaxNameChars = 35;
constexpr int kMaxCommentChars = 100;
constexpr size_t kMaxHostBytes = 255;
constexpr size_t kMaxCredentialBytes = 255;
constexpr size_t kMaxProgramBytes = 4095;
// ImportZpsx compares against this text to decide whether a parser error should be shown in its
// place, so unknown failures must throw exactly this string.
constexpr char kUnknownError[] = "Unknown error.";

// Names of the SSH2 ciphers a proxy may prefer, as the SSH client offers them.
constexpr const char* kSsh2CipherNames[] = {
    "aes128-ctr",
    "aes192-ctr",
    "aes256-ctr",
    "aes128-gcm@openssh.com",
    "aes256-gcm@openssh.com",
    "arcfour256",
    "arcfour128",
    "aes128-cbc",
    "3des-cbc",
    "blowfish-cbc",
    "cast128-cbc",
    "aes192-cbc",
    "aes256-cbc",
    "arcfour",
    "chacha20-poly1305@openssh.com",
};

// The returned index is stored as the enum value, so the order of a name table is part of its
// meaning. The comparison is exact and case-sensitive; -1 means no match.
template <size_t N>
int IndexOfName(const char* const (&names)[N], const std::string& v) {
  for (size_t i = 0; i < N; ++i)
    if (v == names[i]) return static_cast<int>(i);
  return -1;
}

// Display texts are limited in characters; libxml2 hands out UTF-8.
size_t Utf8Chars(const std::string& s) {
  size_t n = 0;
  // Counts every byte except UTF-8 continuation bytes (10xxxxxx), so a two-byte letter such as é
  // counts once.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Accepts the two lower-case words only, and leaves the output alone on failure so that the
// caller's default stays.
bool ParseBool(const std::string& v, bool* out) {
  if (v == "true") {
    *out = true;
    return true;
  }
  if (v == "false") {
    *out = false;
    return true;
  }
  return false;
}

// A decimal number within [lo, hi], digits only.
bool ParseDecimal(const std::string& v, uint32_t lo, uint32_t hi, uint32_t* out) {
  if (v.empty()) return false;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Stopping as soon as the limit is passed keeps n small enough that the next multiplication
    // cannot overflow, however many digits follow.
    if (n > hi) return false;
  }
  if (n < lo) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

bool ParsePort(const std::string& v, uint32_t* out) { return ParseDecimal(v, 1, 65535, out); }

bool ParseIp(const std::string& v, IP_ADDR* out) { return !v.empty() && CBsdSockets::InetAddr(v.c_str(), out); }

// The upper limit depends on the address family, so the address has to be parsed first. A prefix
// of 0 is refused.
bool ParseMask(const std::string& v, const IP_ADDR& ip, uint32_t* out) {
  return ParseDecimal(v, 1, ip.is_v4 ? 32 : 128, out);
}

uint32_t FullPrefix(const IP_ADDR& ip) { return ip.is_v4 ? 32 : 128; }

// True when `a` orders after `b` (same family).
bool IpGreater(const IP_ADDR& a, const IP_ADDR& b) {
  if (a.is_v4) return a.v4() > b.v4();
  // Compares byte by byte from the front, so the first differing byte decides the order.
  return std::memcmp(a.addr, b.addr, sizeof a.addr) > 0;
}

std::string Trimmed(std::string s) {
  CStrExt::Trim(s);
  return s;
}

// Splits at the first `sep` into two trimmed parts; false without `sep`.
bool SplitPair(const std::string& v, char sep, std::string& a, std::string& b) {
  // Later separators stay in the second part: "1-2-3" gives "1" and "2-3", and the number parser
  // then refuses the latter.
  size_t pos = v.find(sep);
  if (pos == std::string::npos) return false;
  a = Trimmed(v.substr(0, pos));
  b = Trimmed(v.substr(pos + 1));
  return true;
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  std::string out;
  va_list ap;
  va_start(ap, fmt);
  CStrExt::FormatV(out, fmt, ap);
  va_end(ap);
  return out;
}

// Every violation travels as its message text up to ImportZpsx.
[[noreturn]] void Fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats the message and throws it as a std::string, the type ImportZpsx catches. Throwing
// unwinds the reader, which frees the partly built rule set.
void Fail(const char* fmt, ...) {
  std::string msg;
  va_list ap;
  va_start(ap, fmt);
  CStrExt::FormatV(msg, fmt, ap);
  va_end(ap);
  throw msg;
}

[[noreturn]] void FailUnknown() { throw std::string(kUnknownError); }

// --- libxml2 parsing: errors to text, entity declarations refused ---

struct ParseState {
  std::string lastError;  // "Line %d: %s" of the latest parser error
  // Once set, OnXmlError ignores later errors, so the refusal message is not overwritten.
  bool refused = false;
};

// The libxml2 callbacks receive the parser context, and its _private field carries the ParseState
// that ParseDocument stored there.
ParseState* StateOf(void* ctx) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  return ctxt ? static_cast<ParseState*>(ctxt->_private) : nullptr;
}

void OnXmlError(void* userData, xmlErrorPtr e) {
  ParseState* st = StateOf(userData);
  // Warnings are dropped. Of the real errors the latest one wins, until a refusal freezes the
  // message.
  if (st == nullptr || e == nullptr || e->level < XML_ERR_ERROR || st->refused) return;
  std::string msg = e->message ? e->message : "";
  // libxml2 ends its messages with a newline; it becomes a full stop so the text reads as one
  // sentence.
  if (!msg.empty() && msg.back() == '\n') msg.back() = '.';
  st->lastError = Format("Line %d: %s", e->line, msg.c_str());
}

// Entities are never declared by settings files; refusing the first
// declaration keeps external entities unread and expansions from starting.
void RefuseEntities(void* ctx) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  ParseState* st = StateOf(ctx);
  if (st == nullptr || st->refused) return;
  st->lastError = Format("Line %d: Entity declarations are not allowed.", xmlSAX2GetLineNumber(ctxt));
  // Set before the parser is stopped, so that an error raised by stopping cannot replace the
  // message above.
  st->refused = true;
  // Marks the document as malformed and ends parsing at this point, before later content can refer
  // to the entity.
  ctxt->wellFormed = 0;
  xmlStopParser(ctxt);
}

void OnEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) { RefuseEntities(ctx); }
void OnUnparsedEntityDecl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
  RefuseEntities(ctx);
}
// Returning null gives the parser no input for an external entity, so none is opened.
xmlParserInputPtr OnResolveEntity(void*, const xmlChar*, const xmlChar*) { return nullptr; }
// Replaces the default handler with one that does nothing, so a DOCTYPE naming an external DTD
// does not cause it to be loaded.
void OnExternalSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct ParserCtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;
using ParserCtxtPtr = std::unique_ptr<xmlParserCtxt, ParserCtxtFree>;

std::once_flag gXmlInit;

// Parses from memory without network, DTD loading or entity substitution.
// Null with the parser's last error in `st` on failure.
DocPtr ParseDocument(const void* xml, int size, ParseState& st) {
  // libxml2's global setup has to happen once before contexts are used from several threads;
  // call_once makes concurrent first imports wait for it.
  std::call_once(gXmlInit, [] { xmlInitParser(); });
  ParserCtxtPtr ctxt(xmlNewParserCtxt());
  if (!ctxt || ctxt->sax == nullptr) return nullptr;
  // The state and handlers must be in place before reading starts. The context keeps only a
  // pointer to st, which the caller owns and which outlives the context.
  ctxt->_private = &st;
  ctxt->sax->serror = OnXmlError;
  ctxt->sax->entityDecl = OnEntityDecl;
  ctxt->sax->unparsedEntityDecl = OnUnparsedEntityDecl;
  ctxt->sax->resolveEntity = OnResolveEntity;
  ctxt->sax->externalSubset = OnExternalSubset;
  static const char kEmpty[] = "";
  // A null pointer is allowed with size 0. It is replaced by an empty string, so that the parser
  // reports the empty document itself.
  const char* buf = xml ? static_cast<const char*>(xml) : kEmpty;
  DocPtr doc(xmlCtxtReadMemory(ctxt.get(), buf, size, nullptr, nullptr, XML_PARSE_COMPACT | XML_PARSE_NONET));
  // Checked separately from the result, so that a tree built before the stop is dropped and never
  // read.
  if (st.refused) return nullptr;
  return doc;
}

// --- the document tree, walked directly ---

// Names match the way unprefixed names always have in settings files:
// elements outside any namespace, attributes without a prefix.
bool IsElement(const xmlNode* n, const char* name) {
  // A default namespace also sets n->ns, so a root written with an xmlns attribute does not match
  // and is reported as missing.
  return n->type == XML_ELEMENT_NODE && n->ns == nullptr && xmlStrEqual(n->name, BAD_CAST name);
}

// Calls `f(child, k)` for every child element `name` of `el`, k counting from 1.
template <class F>
void ForEachChild(xmlNodePtr el, const char* name, F&& f) {
  // Other elements and text nodes are passed over without being counted, so the number in a
  // message is the position among elements of that name.
  int k = 0;
  for (xmlNodePtr c = el->children; c != nullptr; c = c->next)
    if (IsElement(c, name)) f(c, ++k);
}

// How often each of a fixed set of child elements occurs, and its first
// occurrence, gathered in one pass over the children.
template <size_t N>
class CChildren {
 public:
  CChildren(xmlNodePtr el, const std::array<const char*, N>& names) {
    for (xmlNodePtr c = el->children; c != nullptr; c = c->next)
      for (size_t k = 0; k < N; ++k)
        if (IsElement(c, names[k])) {
          // Only the first occurrence is kept, but all are counted, which lets callers report a
          // repeated element as redefined.
          if (count_[k]++ == 0) first_[k] = c;
          break;
        }
  }
  int Count(size_t k) const { return count_[k]; }
  xmlNodePtr First(size_t k) const { return first_[k]; }

 private:
  std::array<int, N> count_{};
  std::array<xmlNodePtr, N> first_{};
};

// The attributes of one element, gathered in one pass.
class CAttrs {
 public:
  explicit CAttrs(xmlNodePtr el) {
    // Attributes with a namespace prefix are left out, so they are ignored like unknown ones.
    for (xmlAttrPtr a = el->properties; a != nullptr; a = a->next)
      if (a->ns == nullptr || a->ns->prefix == nullptr) attrs_.push_back(a);
  }

  bool Has(const char* name) const { return Find(name) != nullptr; }

  // The value of attribute `name`; false when it is absent. Trimmed unless
  // `raw`. A value that is not plain text is an unknown document shape.
  bool Get(const char* name, std::string& out, bool raw = false) const {
    xmlAttrPtr a = Find(name);
    if (a == nullptr) return false;
    // libxml2 stores an attribute value as a list of child nodes: none for an empty value, one
    // text node for ordinary text. Other shapes, such as an entity reference left in place, end in
    // FailUnknown.
    xmlNodePtr text = a->children;
    if (text == nullptr) {
      out.clear();
    } else if (text->type == XML_TEXT_NODE && text->next == nullptr && text->content != nullptr) {
      out = reinterpret_cast<const char*>(text->content);
    } else {
      FailUnknown();
    }
    // Trimming is the default so that spaces around a value do not matter. The clear password is
    // read raw, since spaces may belong to it.
    if (!raw) CStrExt::Trim(out);
    return true;
  }

 private:
  xmlAttrPtr Find(const char* name) const {
    for (xmlAttrPtr a : attrs_)
      if (xmlStrEqual(a->name, BAD_CAST name)) return a;
    return nullptr;
  }

  std::vector<xmlAttrPtr> attrs_;
};

// The item a message names ("rule 2/targetPorts/portOrRange 1"): a pattern
// with up to two indices, spelled out only when a check fails.
struct Where {
  const char* pattern;
  int a = 0;
  int b = 0;

  std::string Text() const {
    std::string out;
    const int idx[] = {a, b};
    size_t n = 0;
    for (const char* p = pattern; *p != '\0'; ++p) {
      // Each %d takes the next index, at most two. The pattern is never handed to printf, so other
      // text in it is copied unchanged.
      if (p[0] == '%' && p[1] == 'd' && n < 2) {
        out += std::to_string(idx[n++]);
        ++p;
      } else {
        out += *p;
      }
    }
    return out;
  }
};

[[noreturn]] void Fail(const Where& w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Puts the item's position before the formatted text, as in "proxy 3: 'host' is missing."
void Fail(const Where& w, const char* fmt, ...) {
  std::string msg = w.Text() + ": ";
  std::string tail;
  va_list ap;
  va_start(ap, fmt);
  CStrExt::FormatV(tail, fmt, ap);
  va_end(ap);
  throw msg + tail;
}

// --- field rules: one row per attribute of an element, checked in order ---

enum class Kind : uint8_t {
  kText,    // a string within `maxLen` bytes or characters
  kChoice,  // one of `choices`, stored as its index (or as the text itself)
  kBool,    // "true" or "false"
  kPort,    // decimal 1-65535
};

class CZpsxReader;

// Describes how one attribute is checked and where its value goes in a T. The tables are
// constexpr, and ApplyOne interprets them.
template <class T>
struct FieldRule {
  using Target = std::variant<std::monostate, std::string T::*, uint32_t T::*, bool T::*>;
  // A check of the whole value after the row's own checks (names that must be
  // unique, port and address syntax).
  using Check = void (CZpsxReader::*)(const Where&, const std::string&, T&);

  const char* attr;
  Kind kind = Kind::kText;
  bool required = false;
  // Looked at for kText only, as are maxLen and countChars; the other kinds refuse an empty value
  // because it fails to parse.
  bool nonEmpty = false;
  size_t maxLen = 0;  // 0: no limit
  bool countChars = false;
  std::span<const char* const> choices = {};
  // The type of the member pointer selects what is stored: text, number or flag. With monostate
  // nothing is stored and the check must place the value itself.
  Target target = {};
  Check check = nullptr;
};

template <class T>
constexpr FieldRule<T> NameField(std::string T::*target, typename FieldRule<T>::Check check) {
  return {.attr = "name", .required = true, .nonEmpty = true, .maxLen = kMaxNameChars, .countChars = true,
          .target = target, .check = check};
}
template <class T>
constexpr FieldRule<T> CommentField(std::string T::*target) {
  return {.attr = "comment", .maxLen = kMaxCommentChars, .countChars = true, .target = target};
}
// M may be uint32_t, which stores the index of the choice, or std::string, which stores the chosen
// text, as for preferredCipher.
template <class T, class M>
constexpr FieldRule<T> ChoiceField(const char* attr, bool required, std::span<const char* const> choices,
                                   M T::*target) {
  return {.attr = attr, .kind = Kind::kChoice, .required = required, .choices = choices, .target = target};
}
template <class T>
constexpr FieldRule<T> BoolField(const char* attr, bool required, bool T::*target) {
  return {.attr = attr, .kind = Kind::kBool, .required = required, .target = target};
}
// A required value that must not be empty; `check` reads it.
template <class T>
constexpr FieldRule<T> ValueField(typename FieldRule<T>::Check check, size_t maxLen = 0,
                                  std::string T::*target = nullptr) {
  using Target = typename FieldRule<T>::Target;
  // A null member pointer is turned into monostate here. Left as a string target, ApplyOne would
  // find it in the variant and write through a null member pointer.
  return {.attr = "value", .required = true, .nonEmpty = true, .maxLen = maxLen,
          .target = target != nullptr ? Target(target) : Target(), .check = check};
}

// The index becomes ADDR_RANGE::type, so the order must match that enum and the exporter's own
// table.
constexpr const char* kTargetTypeNames[] = {"IPAddressOrSubnet", "IPAddressRange", "hostname"};

// Reads one document into a rule set, in the order the settings format fixes.
class CZpsxReader {
 public:
  // The document, the passphrase and the callbacks are borrowed and must outlive the reader.
  // Either callback may be null.
  CZpsxReader(xmlDocPtr doc, const char* passphrase, void (*ask)(std::string&),
              void (*askKey)(const std::string&, std::string&))
      : doc_(doc), passphrase_(passphrase), ask_(ask), ask_key_(askKey) {}

  // The order of the parts matters: chains look up proxies, and rules look up both, in maps filled
  // by the earlier steps. The result is moved out at the end, so a reader serves one document.
  std::unique_ptr<CRset> Read() {
    rs_ = std::make_unique<CRset>();
    xmlNodePtr root = nullptr;
    // The cast works because xmlDoc begins with the same fields as xmlNode, including the child
    // list that ForEachChild walks.
    ForEachChild(reinterpret_cast<xmlNodePtr>(doc_), "ZPSX", [&](xmlNodePtr el, int) {
      if (root == nullptr) root = el;
    });
    if (root == nullptr) Fail("'ZPSX' is missing.");
    ReadRoot(root);
    const CChildren<4> parts(root, {"proxies", "chains", "rules", "DNS"});
    ReadList(parts, 0, "proxies", "proxy", &CZpsxReader::ReadProxy);
    // A default is demanded as soon as there is one proxy. A document without proxies needs none.
    if (!rs_->proxies.empty() && rs_->default_proxy == nullptr) Fail("proxies: No default proxy specified.");
    ReadList(parts, 1, "chains", "chain", &CZpsxReader::ReadChain);
    ReadList(parts, 2, "rules", "rule", &CZpsxReader::ReadRule);
    if (parts.Count(3) > 1) Fail("ZPSX: 'DNS' is redefined.");
    if (parts.Count(3) == 0) Fail("ZPSX: 'DNS' is missing.");
    ReadDns(parts.First(3));
    return std::move(rs_);
  }

 private:
  // Applies the rows of `rules` in order to the attributes of one element.
  template <class T>
  void Apply(const CAttrs& attrs, const Where& w, std::span<const FieldRule<T>> rules, T& obj) {
    // Row order counts: the first violation is the one reported, and a check may read fields that
    // earlier rows have already stored.
    for (const FieldRule<T>& r : rules) ApplyOne(attrs, w, r, obj);
  }

  // False when the attribute is absent (and not required).
  template <class T>
  bool ApplyOne(const CAttrs& attrs, const Where& w, const FieldRule<T>& r, T& obj) {
    std::string v;
    if (!attrs.Get(r.attr, v)) {
      if (r.required) Fail(w, "'%s' is missing.", r.attr);
      return false;
    }
    uint32_t number = 0;
    bool flag = false;
    switch (r.kind) {
      case Kind::kText:
        if (r.nonEmpty && v.empty()) Fail(w, "'%s' must not be empty.", r.attr);
        // Limits on names and comments count characters, the others count bytes: 35 two-byte
        // letters fit a name although they take 70 bytes.
        if (r.maxLen != 0 && (r.countChars ? Utf8Chars(v) : v.size()) > r.maxLen) Fail(w, "'%s' is too long.", r.attr);
        break;
      case Kind::kChoice: {
        auto it = std::find_if(r.choices.begin(), r.choices.end(), [&](const char* c) { return v == c; });
        if (it == r.choices.end()) Fail(w, "'%s' is invalid.", r.attr);
        number = static_cast<uint32_t>(it - r.choices.begin());
        break;
      }
      case Kind::kBool:
        if (!ParseBool(v, &flag)) Fail(w, "'%s' is invalid.", r.attr);
        break;
      case Kind::kPort:
        if (!ParsePort(v, &number)) Fail(w, "'%s' is invalid.", r.attr);
        break;
    }
    // Runs after the row's own tests and before the value is stored, because the text is moved
    // away right after it. A check that throws leaves the field unset.
    if (r.check != nullptr) (this->*r.check)(w, v, obj);
    if (auto s = std::get_if<std::string T::*>(&r.target)) obj.**s = std::move(v);
    if (auto n = std::get_if<uint32_t T::*>(&r.target)) obj.**n = number;
    if (auto b = std::get_if<bool T::*>(&r.target)) obj.**b = flag;
    return true;
  }

  // --- the document ---

  void ReadRoot(xmlNodePtr root) {
    const CAttrs attrs(root);
    std::string v;
    if (!attrs.Get("version", v)) Fail("ZPSX: 'version' is missing.");
    // Exactly digit, dot, digit. "1.1" becomes 11 in the next step, which lets ReadDns compare
    // versions as integers; "1.10" is refused for its length.
    if (v.size() != 3 || v[0] < '0' || v[0] > '9' || v[1] != '.' || v[2] < '0' || v[2] > '9')
      Fail("ZPSX: 'version' is invalid.");
    version_ = (v[0] - '0') * 10 + (v[2] - '0');
    if (version_ != 10 && version_ != 11) Fail("ZPSX: unsupported 'version'.");
    // If the attribute is absent, encrypted_ keeps its default of false and secrets are read as
    // clear values.
    if (attrs.Get("passwordsEncrypted", v) && !ParseBool(v, &encrypted_))
      Fail("ZPSX: 'passwordsEncrypted' is invalid.");
  }

  // A list element that may occur once, and its items in document order.
  template <size_t N>
  void ReadList(const CChildren<N>& parts, size_t k, const char* list, const char* item,
                void (CZpsxReader::*read)(xmlNodePtr, int)) {
    // A repeated list is an error, a missing one simply adds nothing.
    if (parts.Count(k) > 1) Fail("ZPSX: '%s' is redefined.", list);
    if (parts.Count(k) == 0) return;
    ForEachChild(parts.First(k), item, [&](xmlNodePtr el, int i) { (this->*read)(el, i); });
  }

  // Runs before the proxy is registered, so only proxies earlier in the document can clash with
  // it. The reserved name is kept for references to the default proxy.
  void CheckProxyName(const Where& w, const std::string& v, PROXY_SERVER&) {
    if (v == kDefaultProxyName) Fail(w, "The specified 'name' is reserved.");
    if (proxyByName_.count(v) != 0) Fail(w, "'name' must be unique.");
  }

  void ReadProxy(xmlNodePtr el, int i) {
    static constexpr FieldRule<PROXY_SERVER> kFields[] = {
        NameField(&PROXY_SERVER::name, &CZpsxReader::CheckProxyName),
        CommentField(&PROXY_SERVER::comment),
        ChoiceField("type", true, kProxyTypeNames, &PROXY_SERVER::type),
        {.attr = "host", .required = true, .nonEmpty = true, .maxLen = kMaxHostBytes, .target = &PROXY_SERVER::host},
        {.attr = "port", .kind = Kind::kPort, .required = true, .target = &PROXY_SERVER::port},
    };
    static constexpr FieldRule<PROXY_SERVER> kSsh2Fields[] = {
        ChoiceField("preferredCipher", false, kSsh2CipherNames, &PROXY_SERVER::preferred_cipher),
        BoolField("enableCompression", false, &PROXY_SERVER::enable_compression),
    };
    static constexpr FieldRule<PROXY_SERVER> kUsername = {
        .attr = "username", .nonEmpty = true, .maxLen = kMaxCredentialBytes, .target = &PROXY_SERVER::username};
    // Copies the optional row at compile time and makes it required, so the two variants cannot
    // drift apart in their limits.
    static constexpr FieldRule<PROXY_SERVER> kRequiredUsername = [] {
      FieldRule<PROXY_SERVER> r = kUsername;
      r.required = true;
      return r;
    }();

    const Where w{"proxy %d", i};
    const CAttrs attrs(el);
    auto p = std::make_unique<PROXY_SERVER>();
    // Must come first, because everything below branches on the type it stores.
    Apply<PROXY_SERVER>(attrs, w, kFields, *p);
    const bool ssh = p->type == PROXY_SERVER::kSsh1 || p->type == PROXY_SERVER::kSsh2;

    if (p->type == PROXY_SERVER::kSocks4) {
      // For SOCKS4 the user name is optional, and the flag records whether the attribute was there
      // so the exporter can write it again.
      p->socks4_user_set = ApplyOne(attrs, w, kUsername, *p);
    } else {
      ReadAuthentication(attrs, i, *p);
      // SSH always needs a user name; other types need one only if password or key is among the
      // methods just read.
      bool needUser = ssh;
      for (uint32_t m : p->auth_methods)
        if (m == PROXY_SERVER::kAuthPassword || m == PROXY_SERVER::kAuthKey) needUser = true;
      if (needUser) ApplyOne(attrs, w, kRequiredUsername, *p);
    }

    // On other proxy types these attributes are not looked at, so they cause no error.
    if (p->type == PROXY_SERVER::kSsh2) Apply<PROXY_SERVER>(attrs, w, kSsh2Fields, *p);

    std::string v;
    if (ssh && attrs.Get("hostKey", v)) {
      // The container is bare base64; a space or a colon marks the forms
      // OpenSSH prints (a public key line, a "SHA256:" fingerprint).
      const bool openssh = v.find_first_of(" :") != std::string::npos;
      std::string bytes;
      if (openssh ? !CSshKeyFile::ReadHostKey(v, p->host_key)
                  : (!DecodeBase64(v, bytes) || !CZpsxSecrets::ReadHostKey(bytes, p->host_key)))
        Fail("proxy %d: 'hostKey' is invalid.", i);
      // Run for both forms of the key, since either can name a type the proxy's SSH version cannot
      // use.
      CheckKeyType(p->type, p->host_key.type, i, "hostKey");
    }

    bool isDefault = false;
    if (attrs.Get("isDefault", v) && !ParseBool(v, &isDefault)) Fail("proxy %d: 'isDefault' is invalid.", i);
    if (isDefault && rs_->default_proxy != nullptr) Fail("proxy %d: Default proxy is redefined.", i);

    // Registered before the move, while p still owns the object. The raw pointer stays valid
    // afterwards because moving a unique_ptr does not move what it points to.
    proxyByName_.emplace(p->name, p.get());
    rs_->proxies.push_back(std::move(p));
    if (isDefault) rs_->default_proxy = rs_->proxies.back().get();
  }

  // SSH1 works only with the SSH1 RSA type, and SSH2 with every type except that one. For other
  // proxy types neither test applies.
  void CheckKeyType(uint32_t proxyType, uint32_t keyType, int i, const char* attr) {
    if (proxyType == PROXY_SERVER::kSsh1 && keyType != SSH_KEY_BLOB::kSsh1Rsa)
      Fail("proxy %d: '%s' is not SSH1 compatible.", i, attr);
    if (proxyType == PROXY_SERVER::kSsh2 && keyType == SSH_KEY_BLOB::kSsh1Rsa)
      Fail("proxy %d: '%s' is not SSH2 compatible.", i, attr);
  }

  void ReadAuthentication(const CAttrs& attrs, int i, PROXY_SERVER& p) {
    std::string v;
    if (!attrs.Get("authentication", v)) return;
    const bool ssh = p.type == PROXY_SERVER::kSsh1 || p.type == PROXY_SERVER::kSsh2;
    std::vector<std::string> items;
    CStrExt::Split(v, items, ',', true, true);
    for (const std::string& item : items) {
      int m = IndexOfName(kAuthMethodNames, item);
      if (m < 0) Fail("proxy %d: authentication method '%s' is invalid.", i, item.c_str());
      // Keeps auth_methods parallel to items, so index k in the loop below names the same method
      // in both.
      p.auth_methods.push_back(static_cast<uint32_t>(m));
    }
    if (items.empty()) Fail("proxy %d: 'authentication' is invalid.", i);
    // Checked before any secret is read, so a list that is not allowed does not first prompt for a
    // passphrase.
    if (items.size() > 1 && p.type != PROXY_SERVER::kSsh2)
      Fail("proxy %d: multiple authentication methods are not supported for this proxy server type.", i);
    for (size_t k = 0; k < items.size(); ++k) {
      switch (p.auth_methods[k]) {
        case PROXY_SERVER::kAuthPassword:
          ReadPassword(attrs, i, p);
          break;
        case PROXY_SERVER::kAuthKey:
          // Only the SSH tunnels sign in with a key.
          if (!ssh) Fail("proxy %d: authentication method '%s' is invalid.", i, items[k].c_str());
          ReadKeyOrKeyFile(attrs, i, p);
          break;
        // Methods that are known by name but cannot be used here get their own message, apart from
        // unknown names.
        default:
          Fail("proxy %d: authentication method '%s' is not supported on macOS.", i, items[k].c_str());
      }
    }
  }

  void ReadPassword(const CAttrs& attrs, int i, PROXY_SERVER& p) {
    std::string v;
    // The value is raw only when it is in clear; base64 text is trimmed as usual.
    if (!attrs.Get("password", v, !encrypted_)) Fail("proxy %d: 'password' is missing.", i);
    if (v.empty()) Fail("proxy %d: 'password' must not be empty.", i);
    if (encrypted_) {
      std::string cipherText;
      if (!DecodeBase64(v, cipherText)) Fail("proxy %d: 'password' is invalid.", i);
      std::string plain;
      DecryptSecret(cipherText, i, "password", plain);
      // Overwrites the base64 text in v with the clear password, so both modes share the length
      // check and the store below.
      bool ok = CZpsxSecrets::ReadPassword(plain, v);
      // Wiped before ok is tested, so the plaintext is also erased when the marker does not match.
      OPENSSL_cleanse(plain.data(), plain.size());
      if (!ok) Fail("proxy %d: 'password' decryption error.", i);
      if (v.empty()) Fail("proxy %d: 'password' must not be empty.", i);
    }
    if (v.size() > kMaxCredentialBytes) Fail("proxy %d: 'password' is too long.", i);
    p.password = v;
    OPENSSL_cleanse(v.data(), v.size());
  }

  void ReadKeyOrKeyFile(const CAttrs& attrs, int i, PROXY_SERVER& p) {
    std::string path;
    // The file form replaces the embedded one. With no privateKeyFile attribute the key is read
    // from the document itself.
    if (!attrs.Get("privateKeyFile", path)) return ReadKey(attrs, i, p);
    std::string unused;
    if (attrs.Get("key", unused)) Fail("proxy %d: 'key' and 'privateKeyFile' exclude each other.", i);
    // Key files hold SSH2 keys only.
    if (p.type == PROXY_SERVER::kSsh1) Fail("proxy %d: 'privateKeyFile' is not SSH1 compatible.", i);
    std::string text;
    if (path.empty() || !ReadKeyFileText(path, text)) Fail("proxy %d: 'privateKeyFile' cannot be read.", i);
    std::string pass;
    // The user is asked only for an encrypted file and only if a callback exists. In the other
    // cases pass stays empty, and ReadPrivate reports what is wrong.
    if (CSshKeyFile::IsEncrypted(text) && ask_key_ != nullptr) ask_key_(path, pass);
    const CSshKeyFile::Result r = CSshKeyFile::ReadPrivate(text, pass, p.key);
    // The file text and the passphrase are wiped before the result is tested, because the failure
    // below leaves by an exception.
    OPENSSL_cleanse(text.data(), text.size());
    OPENSSL_cleanse(pass.data(), pass.size());
    if (r != CSshKeyFile::kOk) Fail("proxy %d: 'privateKeyFile': %s.", i, CSshKeyFile::Describe(r));
  }

  // A regular file of at most 1 MiB, read whole.
  static bool ReadKeyFileText(const std::string& path, std::string& out) {
    // O_NONBLOCK keeps open from hanging on a FIFO with no writer, and O_NOCTTY keeps a terminal
    // device from becoming the controlling one. Both can be named by a path before its type is
    // known.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st{};
    // Examines the open descriptor and not the path, so the file that is checked is the one that
    // is read.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (1 << 20);
    out.assign(ok ? static_cast<size_t>(st.st_size) : 0, '\0');
    size_t got = 0;
    // Loops because read may return fewer bytes than asked, and repeats after EINTR. A return of 0
    // means the file shrank since fstat, which counts as failure.
    while (ok && got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (!ok) OPENSSL_cleanse(out.data(), out.size());
    return ok;
  }

  void ReadKey(const CAttrs& attrs, int i, PROXY_SERVER& p) {
    std::string v;
    if (!attrs.Get("key", v)) Fail("proxy %d: 'key' is missing.", i);
    std::string bytes;
    if (!DecodeBase64(v, bytes)) Fail("proxy %d: 'key' is invalid.", i);
    CZpsxSecrets::KeyResult r;
    if (encrypted_) {
      std::string plain;
      DecryptSecret(bytes, i, "key", plain);
      r = CZpsxSecrets::ReadKey(plain, p.key);
      OPENSSL_cleanse(plain.data(), plain.size());
      // Only in encrypted mode does a missing marker point to a wrong passphrase. In clear it
      // means damaged data and falls through to the general message below.
      if (r == CZpsxSecrets::kKeyNoMarker) Fail("proxy %d: 'key' decryption error.", i);
    } else {
      r = CZpsxSecrets::ReadKey(bytes, p.key);
      OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    if (r != CZpsxSecrets::kKeyOk) Fail("proxy %d: 'key' is invalid.", i);
    CheckKeyType(p.type, p.key.type, i, "key");
  }

  // Decode returns a buffer that this method owns, or null for bad input. The buffer is wiped
  // after copying, since it may hold an unencrypted key.
  static bool DecodeBase64(const std::string& text, std::string& out) {
    int n = 0;
    std::unique_ptr<unsigned char[]> b(CBase64::Decode(text.c_str(), &n));
    if (!b) return false;
    out.assign(reinterpret_cast<const char*>(b.get()), static_cast<size_t>(n));
    OPENSSL_cleanse(b.get(), static_cast<size_t>(n));
    return true;
  }

  // The key is derived once, at the first encrypted value; the passphrase is
  // asked for then, when none was given.
  void DecryptSecret(const std::string& cipherText, int i, const char* attr, std::string& plain) {
    // Ready stays true after the first success, so a document with many secrets derives once and
    // prompts at most once.
    if (!cipher_.Ready()) {
      std::string pass;
      if (passphrase_ != nullptr) {
        // A passphrase passed in takes precedence, and the user is then not asked.
        pass = passphrase_;
      } else if (ask_ != nullptr && !asked_) {
        asked_ = true;
        ask_(pass);
      } else {
        Fail("proxy %d: 'password' is encrypted.", i);
      }
      bool ok = cipher_.Derive(pass);
      OPENSSL_cleanse(pass.data(), pass.size());
      if (!ok) Fail("Crypto key preparation error.");
    }
    // Ciphertext comes in whole 16-byte blocks, so another length is reported here as a decryption
    // error without running the cipher.
    if (cipherText.empty() || cipherText.size() % 16 != 0) Fail("proxy %d: '%s' decryption error.", i, attr);
    switch (cipher_.Decrypt(reinterpret_cast<const unsigned char*>(cipherText.data()), cipherText.size(), plain)) {
      case CZpsxCipher::kOk:
        return;
      case CZpsxCipher::kInitFailed:
        Fail("proxy %d/password: failed to initialize encryption cipher.", i);
      case CZpsxCipher::kFailed:
        break;
    }
    Fail("proxy %d: '%s' decryption error.", i, attr);
  }

  void CheckChainName(const Where& w, const std::string& v, PROXY_CHAIN&) {
    if (v == kDefaultProxyName) Fail(w, "The specified 'name' is reserved.");
    // Chains are also compared with proxies because a rule names its route by one attribute, and
    // the name has to lead to one target only.
    if (chainByName_.count(v) != 0 || proxyByName_.count(v) != 0) Fail(w, "'name' must be unique.");
  }

  void ReadChain(xmlNodePtr el, int i) {
    static constexpr FieldRule<PROXY_CHAIN> kFields[] = {
        NameField(&PROXY_CHAIN::name, &CZpsxReader::CheckChainName),
        CommentField(&PROXY_CHAIN::comment),
    };
    auto c = std::make_unique<PROXY_CHAIN>();
    Apply<PROXY_CHAIN>(CAttrs(el), Where{"chain %d", i}, kFields, *c);

    // Holds the type of each hop, parallel to c->proxies. The default proxy is stored there as
    // null, so its type could not be read back from the list.
    std::vector<uint32_t> hopTypes;
    ForEachChild(el, "proxy", [&](xmlNodePtr hop, int j) {
      std::string v;
      if (!CAttrs(hop).Get("name", v)) Fail("chain %d/proxy %d: 'name' is missing.", i, j);
      if (v == kDefaultProxyName && rs_->default_proxy != nullptr) {
        // Null means whichever proxy is the default, so the hop follows a later change of default.
        // The type is taken from the current one.
        c->proxies.push_back(nullptr);
        hopTypes.push_back(rs_->default_proxy->type);
        return;
      }
      auto it = proxyByName_.find(v);
      if (it == proxyByName_.end()) Fail("chain %d/proxy %d: 'name' is not defined.", i, j);
      c->proxies.push_back(it->second);
      hopTypes.push_back(it->second->type);
    });
    if (hopTypes.empty()) Fail("chain %d: 'proxy' must be defined.", i);
    if (hopTypes.size() < 2) Fail("chain %d: A proxy chain must contain at least 2 proxies.", i);
    // Together with the loop below this allows one HTTP hop, in last place: SOCKS4 then HTTP
    // passes, while HTTP then SOCKS4 fails at proxy 1.
    if (std::count(hopTypes.begin(), hopTypes.end(), PROXY_SERVER::kHttp) > 1)
      Fail("chain %d: A proxy chain cannot contain more than 1 HTTP proxy.", i);
    for (size_t j = 0; j + 1 < hopTypes.size(); ++j)
      if (hopTypes[j] == PROXY_SERVER::kHttp)
        Fail("chain %d/proxy %d: A HTTP proxy must be the last in the chain.", i, static_cast<int>(j + 1));
    chainByName_.emplace(c->name, c.get());
    rs_->chains.push_back(std::move(c));
  }

  void CheckRuleName(const Where& w, const std::string& v, ROUTING_RULE&) {
    // Rules have a name set of their own, so a rule may share its name with a proxy or chain.
    if (ruleNames_.count(v) != 0) Fail(w, "'name' must be unique.");
  }

  void ReadRule(xmlNodePtr el, int i) {
    static constexpr FieldRule<ROUTING_RULE> kFields[] = {
        NameField(&ROUTING_RULE::name, &CZpsxReader::CheckRuleName),
        CommentField(&ROUTING_RULE::comment),
        ChoiceField("action", true, kRuleActionNames, &ROUTING_RULE::action),
        BoolField("isDisabled", false, &ROUTING_RULE::disabled),
    };
    // Positions in the name list given to CChildren below; the two must keep the same order.
    enum { kRoute, kPrograms, kPorts, kTargets };
    ROUTING_RULE r;
    Apply<ROUTING_RULE>(CAttrs(el), Where{"rule %d", i}, kFields, r);
    const CChildren<4> parts(el, {"proxyOrChain", "programs", "targetPorts", "targetHosts"});
    // A route is required for the tunnel action and not examined for the others, where a
    // proxyOrChain element has no effect.
    if (r.action == ROUTING_RULE::kTunnel) {
      if (parts.Count(kRoute) > 1) Fail("rule %d: 'proxyOrChain' is redefined.", i);
      if (parts.Count(kRoute) == 0) Fail("rule %d: 'proxyOrChain' must be defined.", i);
      ReadRoute(parts.First(kRoute), i, r.via);
    }
    ReadItems(parts, kPrograms, i, r.programs);
    ReadItems(parts, kPorts, i, r.ports);
    ReadItems(parts, kTargets, i, r.targets);
    // The name is copied into the set before the rule is moved away.
    ruleNames_.insert(r.name);
    rs_->rules.push_back(std::move(r));
  }

  void ReadRoute(xmlNodePtr pc, int i, VIA& via) {
    std::string v;
    if (!CAttrs(pc).Get("name", v)) Fail("rule %d/proxyOrChain: 'name' is missing.", i);
    // Real proxies are tried first, then chains. The reserved name comes last and counts only if a
    // default proxy exists; it is stored as a proxy route with a null pointer.
    if (auto p = proxyByName_.find(v); p != proxyByName_.end()) {
      via.type = VIA::kProxy;
      via.proxy = p->second;
    } else if (auto c = chainByName_.find(v); c != chainByName_.end()) {
      via.type = VIA::kChain;
      via.chain = c->second;
    } else if (v == kDefaultProxyName && rs_->default_proxy != nullptr) {
      via.type = VIA::kProxy;
      via.proxy = nullptr;
    } else {
      Fail("rule %d/proxyOrChain: 'name' is not defined.", i);
    }
  }

  // Each kind of rule item: its list and element names, the fields of an
  // item, and what an empty list reports.
  template <class T>
  struct ItemList {
    const char* list;
    const char* item;
    const char* where;  // the item's messages start with this
    const char* empty;
    std::span<const FieldRule<T>> fields;
  };

  // The pointer argument is never read; its type picks the overload for the item. The table is
  // static because the returned span refers to it.
  static ItemList<RULE_PROGRAM> Items(const RULE_PROGRAM*) {
    static constexpr FieldRule<RULE_PROGRAM> kFields[] = {
        ChoiceField("type", true, kRuleProgramTypeNames, &RULE_PROGRAM::type),
        ValueField<RULE_PROGRAM>(nullptr, kMaxProgramBytes, &RULE_PROGRAM::value),
        CommentField(&RULE_PROGRAM::comment),
    };
    return {"programs", "program", "rule %d/programs/program %d", "must be defined", kFields};
  }
  // isRange stands before value on purpose: ParsePortValue reads is_range, which must be stored by
  // then. The type row of the targets precedes value for the same reason.
  static ItemList<RULE_PORT> Items(const RULE_PORT*) {
    static constexpr FieldRule<RULE_PORT> kFields[] = {
        BoolField("isRange", true, &RULE_PORT::is_range),
        ValueField<RULE_PORT>(&CZpsxReader::ParsePortValue),
        CommentField(&RULE_PORT::comment),
    };
    return {"targetPorts", "portOrRange", "rule %d/targetPorts/portOrRange %d", "must be defined", kFields};
  }
  static ItemList<ADDR_RANGE> Items(const ADDR_RANGE*) {
    static constexpr FieldRule<ADDR_RANGE> kFields[] = {
        ChoiceField("type", true, kTargetTypeNames, &ADDR_RANGE::type),
        ValueField<ADDR_RANGE>(&CZpsxReader::ParseTargetValue),
        CommentField(&ADDR_RANGE::comment),
    };
    return {"targetHosts", "addressRange", "rule %d/targetHosts/addressRange %d", "is missing", kFields};
  }

  // A rule's item list ("programs"): at most one, with at least one item.
  template <size_t N, class List>
  void ReadItems(const CChildren<N>& parts, size_t k, int i, List& out) {
    using Item = typename List::value_type;
    // A null pointer of the element type serves as a tag to pick the matching Items overload.
    const ItemList<Item> kind = Items(static_cast<const Item*>(nullptr));
    if (parts.Count(k) > 1) Fail("rule %d: '%s' is redefined.", i, kind.list);
    if (parts.Count(k) == 0) return;
    ForEachChild(parts.First(k), kind.item, [&](xmlNodePtr el, int n) {
      Item it;
      Apply(CAttrs(el), Where{kind.where, i, n}, kind.fields, it);
      out.push_back(std::move(it));
    });
    // The list element was present but gave no items. This is refused, since an absent list is how
    // a document says there are none.
    if (out.empty()) Fail("rule %d/%s: '%s' %s.", i, kind.list, kind.item, kind.empty);
  }

  void ParsePortValue(const Where& w, const std::string& v, RULE_PORT& port) {
    if (port.is_range) {
      std::string a, b;
      // Both ends must be valid ports and the first must be smaller: "8000-8080" passes, while
      // "80-80" and "90-80" are refused.
      if (!SplitPair(v, '-', a, b) || !ParsePort(a, &port.from) || !ParsePort(b, &port.to) || port.from >= port.to)
        Fail(w, "port range is invalid.");
    } else if (!ParsePort(v, &port.port)) {
      Fail(w, "port is invalid.");
    }
  }

  void ParseTargetValue(const Where& item, const std::string& v, ADDR_RANGE& t) {
    // The same indices with "/value" added, so messages point at the attribute and not just at the
    // item.
    const Where w{"rule %d/targetHosts/addressRange %d/value", item.a, item.b};
    switch (t.type) {
      case ADDR_RANGE::kSubnet: {
        size_t slash = v.find('/');
        // Without a slash substr gets npos as its length and yields the whole value.
        std::string addr = Trimmed(v.substr(0, slash));
        if (!ParseIp(addr, &t.ip)) Fail(w, "IP address is invalid.");
        // Set first, so an address without a mask is a single host: 32 for IPv4, 128 for IPv6.
        // With "/8" ParseMask replaces it by 8.
        t.prefix_len = FullPrefix(t.ip);
        if (slash == std::string::npos) return;
        std::string mask = Trimmed(v.substr(slash + 1));
        if (mask.empty()) Fail(w, "Mask must not be empty.");
        if (!ParseMask(mask, t.ip, &t.prefix_len)) Fail(w, "Mask is invalid.");
        return;
      }
      case ADDR_RANGE::kRange: {
        std::string a, b;
        if (!SplitPair(v, '-', a, b) || !ParseIp(a, &t.from) || !ParseIp(b, &t.to))
          Fail(w, "IP address range is invalid.");
        // Must precede the ordering test, which compares both addresses as one family.
        if (t.from.is_v4 != t.to.is_v4) Fail(w, "IP addresses must be of the same IP address family.");
        // A range given backwards is put in order instead of refused, in contrast to port ranges.
        if (IpGreater(t.from, t.to)) std::swap(t.from, t.to);
        return;
      }
      default:
        if (CCommon::patimat(v.c_str(), "")) Fail(w, "Hostname is invalid.");
        t.hostname = v;
        return;
    }
  }

  void ReadDns(xmlNodePtr dns) {
    const CAttrs attrs(dns);
    std::string v;
    if (!attrs.Get("value", v)) Fail("/ZPSX/DNS: 'value' is missing.");
    int mode = IndexOfName(kDnsModeNames, v);
    if (mode < 0) Fail("/ZPSX/DNS: 'value' is invalid.");
    rs_->dns_mode = static_cast<uint32_t>(mode);
    // Version 1.0 has a single list, "exceptions", which is stored as the names to resolve
    // locally. The two lists and the spoofed addresses are read for 1.1 only.
    if (version_ == 10) {
      ReadNames(attrs, "exceptions", rs_->dns_local_names);
      return;
    }
    ReadNames(attrs, "namesToResolveLocally", rs_->dns_local_names);
    ReadNames(attrs, "namesToResolveRemotely", rs_->dns_remote_names);
    ReadSpoofed(attrs);
  }

  void ReadNames(const CAttrs& attrs, const char* attr, CAddresses& out) {
    std::string v;
    // A missing attribute leaves the list empty, whereas one that is present but holds no names
    // fails below.
    if (!attrs.Get(attr, v)) return;
    std::vector<std::string> items;
    CStrExt::Split(v, items, ',', true, true);
    if (items.empty()) Fail("/ZPSX/DNS: '%s' must not be empty.", attr);
    for (std::string& item : items) {
      if (CCommon::patimat(item.c_str(), "")) Fail("/ZPSX/DNS/%s: Hostname '%s' is invalid.", attr, item.c_str());
      ADDR_RANGE a;
      // Names are stored as address ranges of hostname type, the element form CAddresses uses for
      // rule targets too.
      a.type = ADDR_RANGE::kHostname;
      a.hostname = std::move(item);
      out.push_back(std::move(a));
    }
  }

  void ReadSpoofed(const CAttrs& attrs) {
    std::string v;
    if (!attrs.Get("spoofedIPAddresses", v)) return;
    std::vector<std::string> items;
    CStrExt::Split(v, items, ',', true, true);
    if (items.empty()) Fail("/ZPSX/DNS: 'spoofedIPAddresses' must not be empty.");
    for (const std::string& item : items) {
      ADDR_RANGE a;
      std::string x, y;
      // No type attribute exists here, so the form is told by its separator: a dash makes a range,
      // otherwise a slash makes a subnet, otherwise the item is one address with a full prefix.
      if (SplitPair(item, '-', x, y)) {
        a.type = ADDR_RANGE::kRange;
        if (!ParseIp(x, &a.from) || !ParseIp(y, &a.to))
          Fail("/ZPSX/DNS/spoofedIPAddresses: IP address range '%s' is invalid.", item.c_str());
        if (a.from.is_v4 != a.to.is_v4)
          Fail("/ZPSX/DNS/spoofedIPAddresses: IP addresses must be of the same IP address family: '%s'.", item.c_str());
        if (IpGreater(a.from, a.to)) std::swap(a.from, a.to);
      } else if (SplitPair(item, '/', x, y)) {
        a.type = ADDR_RANGE::kSubnet;
        if (x.empty() || y.empty())
          Fail("/ZPSX/DNS/spoofedIPAddresses: subnet expression '%s' is invalid.", item.c_str());
        if (!ParseIp(x, &a.ip)) Fail("/ZPSX/DNS/spoofedIPAddresses: IP address '%s' is invalid.", x.c_str());
        if (!ParseMask(y, a.ip, &a.prefix_len)) Fail("/ZPSX/DNS/spoofedIPAddresses: Mask '%s' is invalid.", y.c_str());
      } else {
        a.type = ADDR_RANGE::kSubnet;
        if (!ParseIp(item, &a.ip)) Fail("/ZPSX/DNS/spoofedIPAddresses: IP address '%s' is invalid.", item.c_str());
        a.prefix_len = FullPrefix(a.ip);
      }
      rs_->spoofed_ips.push_back(std::move(a));
    }
  }

  xmlDocPtr doc_;
  const char* passphrase_;
  void (*ask_)(std::string&);
  void (*ask_key_)(const std::string&, std::string&);
  bool asked_ = false;
  // Owns everything read so far, and an exception frees it with the reader. Read moves it out on
  // success.
  std::unique_ptr<CRset> rs_;
  // Names read so far, for uniqueness and for the hops and routes that name them.
  std::unordered_map<std::string, PROXY_SERVER*> proxyByName_;
  // The pointers in this map and the one above are borrowed; the objects belong to rs_.
  std::unordered_map<std::string, PROXY_CHAIN*> chainByName_;
  std::unordered_set<std::string> ruleNames_;
  // Major digit times ten plus minor, so 10 or 11 once ReadRoot has passed.
  int version_ = 0;
  bool encrypted_ = false;
  CZpsxCipher cipher_;
};

}  // namespace

// Passes no callback for key files, so an encrypted key file is tried with an empty passphrase.
CRset* ImportZpsx(const void* xml, int size, const char* passphrase, void (*askPassphrase)(std::string& out),
                  std::string* errText) {
  return ImportZpsx(xml, size, passphrase, askPassphrase, nullptr, errText);
}

CRset* ImportZpsx(const void* xml, int size, const char* passphrase, void (*askPassphrase)(std::string& out),
                  void (*askKeyPassphrase)(const std::string& file, std::string& out), std::string* errText) {
  if (errText) errText->clear();
  // Declared out here because its message is still needed after the parser context is gone.
  ParseState st;
  std::string msg;
  std::unique_ptr<CRset> rs;
  if (size < 0 || (xml == nullptr && size > 0)) {
    msg = kUnknownError;
  } else if (size > kZpsxMaxDocumentSize) {
    msg = "ZPSX: document is too large.";
  } else if (DocPtr doc = ParseDocument(xml, size, st); !doc) {
    msg = st.lastError.empty() ? kUnknownError : st.lastError;
  } else {
    try {
      rs = CZpsxReader(doc.get(), passphrase, askPassphrase, askKeyPassphrase).Read();
    } catch (std::string& e) {
      // An odd document shape keeps an error the parser reported before it.
      msg = (e == kUnknownError && !st.lastError.empty()) ? st.lastError : std::move(e);
    } catch (const std::bad_alloc&) {
      msg = kUnknownError;
    }
  }
  // On success errText stays empty from the clear above; on failure it receives the message,
  // unless the caller passed null.
  if (!rs && errText) *errText = std::move(msg);
  // The caller becomes the owner of the rule set. After a failure rs is empty and this returns
  // null.
  return rs.release();
}

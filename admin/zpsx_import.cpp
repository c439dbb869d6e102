#include "admin/zpsx_import.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/bsd_sockets.h"
#include "foundation/codecs.h"
#include "foundation/common.h"
#include "foundation/crypto.h"
#include "foundation/str_ext.h"
#include "ruleset/rset_file.h"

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

constexpr int kDeriveRounds = 5;

}  // namespace

CZpsxCipher::~CZpsxCipher() {
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(iv_, sizeof iv_);
}

bool CZpsxCipher::Derive(std::string_view passphrase) {
  ready_ = false;
  CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
  MdPtr md(EVP_MD_fetch(nullptr, "MD5", nullptr));
  if (!cipher || !md || passphrase.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  unsigned char key[EVP_MAX_KEY_LENGTH];
  unsigned char iv[EVP_MAX_IV_LENGTH];
  int n = EVP_BytesToKey(cipher.get(), md.get(), nullptr, reinterpret_cast<const unsigned char*>(passphrase.data()),
                         static_cast<int>(passphrase.size()), kDeriveRounds, key, iv);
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

CZpsxCipher::Result CZpsxCipher::Run(bool encrypt, const unsigned char* in, size_t len, std::string& out) const {
  out.clear();
  CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ready_ || !cipher || !ctx || !EVP_CipherInit_ex2(ctx.get(), cipher.get(), key_, iv_, encrypt ? 1 : 0, nullptr) ||
      !EVP_CIPHER_CTX_set_padding(ctx.get(), 0))
    return kInitFailed;
  if (len % 16 != 0 || len > static_cast<size_t>(std::numeric_limits<int>::max() - 16)) return kFailed;
  out.resize(len + 16);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n1 = 0;
  int n2 = 0;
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

void PutU32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

void PutBlock(std::string& out, const CReallocBuffer& b) {
  PutU32(out, static_cast<uint32_t>(b.len));
  if (b.len > 0) out.append(reinterpret_cast<const char*>(b.data), static_cast<size_t>(b.len));
}

// Bounds-checked reader of container fields; every read fails cleanly at the end.
class CContainerReader {
 public:
  explicit CContainerReader(std::string_view data) : data_(data) {}

  bool U32(uint32_t& v) {
    if (data_.size() - pos_ < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
    v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    pos_ += 4;
    return true;
  }
  bool Bytes(std::string_view& out) {
    uint32_t n;
    if (!U32(n) || n > data_.size() - pos_) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool Block(CReallocBuffer& out) {
    std::string_view b;
    if (!Bytes(b)) return false;
    out.GetBuffer(static_cast<int>(b.size()));
    if (!b.empty()) std::memcpy(out.data, b.data(), b.size());
    return true;
  }
  bool Marker() {
    if (data_.size() - pos_ < sizeof kKeyCheckMarker ||
        std::memcmp(data_.data() + pos_, kKeyCheckMarker, sizeof kKeyCheckMarker) != 0)
      return false;
    pos_ += sizeof kKeyCheckMarker;
    return true;
  }
  bool AtEnd() const { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

bool ValidKeyType(uint32_t t) { return t >= SSH_KEY_BLOB::kSsh1Rsa && t <= SSH_KEY_BLOB::kSsh2Ecdsa; }

}  // namespace

void CZpsxSecrets::MakePassword(const std::string& password, std::string& out) {
  out.assign(kKeyCheckMarker, sizeof kKeyCheckMarker);
  PutU32(out, static_cast<uint32_t>(password.size()));
  out += password;
}

bool CZpsxSecrets::ReadPassword(std::string_view data, std::string& password) {
  CContainerReader r(data);
  std::string_view pw;
  if (!r.Marker() || !r.Bytes(pw)) return false;
  password.assign(pw);
  return true;
}

void CZpsxSecrets::MakeKey(const SSH_KEY_BLOB& key, std::string& out) {
  out.assign(kKeyCheckMarker, sizeof kKeyCheckMarker);
  PutU32(out, key.type);
  PutBlock(out, key.public_blob);
  PutBlock(out, key.private_blob);
  PutBlock(out, key.aux_blob);
}

CZpsxSecrets::KeyResult CZpsxSecrets::ReadKey(std::string_view data, SSH_KEY_BLOB& key) {
  CContainerReader r(data);
  if (!r.Marker()) return kKeyNoMarker;
  SSH_KEY_BLOB k;
  if (!r.U32(k.type) || !ValidKeyType(k.type) || !r.Block(k.public_blob) || !r.Block(k.private_blob) ||
      !r.Block(k.aux_blob))
    return kKeyInvalid;
  key = std::move(k);
  return kKeyOk;
}

void CZpsxSecrets::MakeHostKey(const SSH_KEY_BLOB& key, std::string& out) {
  out.clear();
  PutU32(out, key.type);
  PutBlock(out, key.public_blob);
  PutBlock(out, key.aux_blob);
}

bool CZpsxSecrets::ReadHostKey(std::string_view data, SSH_KEY_BLOB& key) {
  CContainerReader r(data);
  SSH_KEY_BLOB k;
  if (!r.U32(k.type) || !ValidKeyType(k.type) || !r.Block(k.public_blob) || !r.Block(k.aux_blob) || !r.AtEnd())
    return false;
  key = std::move(k);
  return true;
}

void CZpsxSecrets::PadForCipher(std::string& container) {
  size_t target = std::max<size_t>(16, (container.size() + 15) / 16 * 16);
  if (target == container.size()) return;
  unsigned char digest[16];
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
};

template <size_t N>
int IndexOfName(const char* const (&names)[N], const std::string& v) {
  for (size_t i = 0; i < N; ++i)
    if (v == names[i]) return static_cast<int>(i);
  return -1;
}

// Display texts are limited in characters; libxml2 hands out UTF-8.
size_t Utf8Chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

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
    if (n > hi) return false;
  }
  if (n < lo) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

bool ParsePort(const std::string& v, uint32_t* out) { return ParseDecimal(v, 1, 65535, out); }

bool ParseIp(const std::string& v, IP_ADDR* out) { return !v.empty() && CBsdSockets::InetAddr(v.c_str(), out); }

bool ParseMask(const std::string& v, const IP_ADDR& ip, uint32_t* out) {
  return ParseDecimal(v, 1, ip.is_v4 ? 32 : 128, out);
}

uint32_t FullPrefix(const IP_ADDR& ip) { return ip.is_v4 ? 32 : 128; }

// True when `a` orders after `b` (same family).
bool IpGreater(const IP_ADDR& a, const IP_ADDR& b) {
  if (a.is_v4) return a.v4() > b.v4();
  return std::memcmp(a.addr, b.addr, sizeof a.addr) > 0;
}

std::string Trimmed(std::string s) {
  CStrExt::Trim(s);
  return s;
}

// Splits at the first `sep` into two trimmed parts; false without `sep`.
bool SplitPair(const std::string& v, char sep, std::string& a, std::string& b) {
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
  bool refused = false;
};

ParseState* StateOf(void* ctx) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  return ctxt ? static_cast<ParseState*>(ctxt->_private) : nullptr;
}

void OnXmlError(void* userData, xmlErrorPtr e) {
  ParseState* st = StateOf(userData);
  if (st == nullptr || e == nullptr || e->level < XML_ERR_ERROR || st->refused) return;
  std::string msg = e->message ? e->message : "";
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
  st->refused = true;
  ctxt->wellFormed = 0;
  xmlStopParser(ctxt);
}

void OnEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) { RefuseEntities(ctx); }
void OnUnparsedEntityDecl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
  RefuseEntities(ctx);
}
xmlParserInputPtr OnResolveEntity(void*, const xmlChar*, const xmlChar*) { return nullptr; }
void OnExternalSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void OnXPathError(void*, xmlErrorPtr) {}

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct ParserCtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
struct XPathCtxFree {
  void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};
struct XPathObjFree {
  void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;
using ParserCtxtPtr = std::unique_ptr<xmlParserCtxt, ParserCtxtFree>;
using XPathCtxPtr = std::unique_ptr<xmlXPathContext, XPathCtxFree>;
using XPathObjPtr = std::unique_ptr<xmlXPathObject, XPathObjFree>;

std::once_flag gXmlInit;

// Parses from memory without network, DTD loading or entity substitution.
// Null with the parser's last error in `st` on failure.
DocPtr ParseDocument(const void* xml, int size, ParseState& st) {
  std::call_once(gXmlInit, [] { xmlInitParser(); });
  ParserCtxtPtr ctxt(xmlNewParserCtxt());
  if (!ctxt || ctxt->sax == nullptr) return nullptr;
  ctxt->_private = &st;
  ctxt->sax->serror = OnXmlError;
  ctxt->sax->entityDecl = OnEntityDecl;
  ctxt->sax->unparsedEntityDecl = OnUnparsedEntityDecl;
  ctxt->sax->resolveEntity = OnResolveEntity;
  ctxt->sax->externalSubset = OnExternalSubset;
  static const char kEmpty[] = "";
  const char* buf = xml ? static_cast<const char*>(xml) : kEmpty;
  DocPtr doc(xmlCtxtReadMemory(ctxt.get(), buf, size, nullptr, nullptr, XML_PARSE_COMPACT | XML_PARSE_NONET));
  if (st.refused) return nullptr;
  return doc;
}

// Reads one document into a rule set, in the order the settings format fixes.
class CZpsxReader {
 public:
  CZpsxReader(xmlDocPtr doc, const char* passphrase, void (*ask)(std::string&))
      : doc_(doc), passphrase_(passphrase), ask_(ask) {}

  std::unique_ptr<CRset> Read() {
    xp_.reset(xmlXPathNewContext(doc_));
    if (!xp_) FailUnknown();
    xp_->error = OnXPathError;
    rs_ = std::make_unique<CRset>();
    xmlNodePtr root = nullptr;
    if (Elements(reinterpret_cast<xmlNodePtr>(doc_), "/ZPSX", &root) == 0) Fail("'ZPSX' is missing.");
    ReadRoot(root);
    ReadProxies(root);
    ReadChains(root);
    ReadRules(root);
    ReadDns(root);
    return std::move(rs_);
  }

 private:
  // --- lookups: one XPath expression per element or attribute ---

  xmlXPathObjectPtr Eval(xmlNodePtr at, const std::string& expr) {
    xp_->node = at;
    xmlXPathObjectPtr o = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr.c_str()), xp_.get());
    if (o == nullptr || o->type != XPATH_NODESET) {
      xmlXPathFreeObject(o);
      FailUnknown();
    }
    return o;
  }

  // The number of elements `expr` selects below `at`, the first in `*first`.
  int Elements(xmlNodePtr at, const std::string& expr, xmlNodePtr* first) {
    XPathObjPtr o(Eval(at, expr));
    int n = o->nodesetval ? o->nodesetval->nodeNr : 0;
    *first = nullptr;
    if (n == 0) return 0;
    xmlNodePtr node = o->nodesetval->nodeTab[0];
    if (node == nullptr || node->type != XML_ELEMENT_NODE) FailUnknown();
    *first = node;
    return n;
  }

  // The value of attribute `name` of `el`; false when it is absent. Trimmed
  // unless `raw`.
  bool Attr(xmlNodePtr el, const char* name, std::string& out, bool raw = false) {
    XPathObjPtr o(Eval(el, std::string("@") + name));
    int n = o->nodesetval ? o->nodesetval->nodeNr : 0;
    if (n == 0) return false;
    xmlNodePtr a = o->nodesetval->nodeTab[0];
    if (n != 1 || a == nullptr || a->type != XML_ATTRIBUTE_NODE) FailUnknown();
    xmlNodePtr text = a->children;
    if (text == nullptr) {
      out.clear();
    } else if (text->type == XML_TEXT_NODE && text->next == nullptr && text->content != nullptr) {
      out = reinterpret_cast<const char*>(text->content);
    } else {
      FailUnknown();
    }
    if (!raw) CStrExt::Trim(out);
    return true;
  }

  // --- the document ---

  void ReadRoot(xmlNodePtr root) {
    std::string v;
    if (!Attr(root, "version", v)) Fail("ZPSX: 'version' is missing.");
    if (v.size() != 3 || v[0] < '0' || v[0] > '9' || v[1] != '.' || v[2] < '0' || v[2] > '9')
      Fail("ZPSX: 'version' is invalid.");
    version_ = (v[0] - '0') * 10 + (v[2] - '0');
    if (version_ != 10 && version_ != 11) Fail("ZPSX: unsupported 'version'.");
    if (Attr(root, "passwordsEncrypted", v) && !ParseBool(v, &encrypted_))
      Fail("ZPSX: 'passwordsEncrypted' is invalid.");
  }

  void ReadProxies(xmlNodePtr root) {
    xmlNodePtr list;
    int n = Elements(root, "proxies", &list);
    if (n > 1) Fail("ZPSX: 'proxies' is redefined.");
    if (n == 0) return;
    for (int i = 1;; ++i) {
      xmlNodePtr el;
      if (Elements(list, Format("proxy[%d]", i), &el) == 0) break;
      ReadProxy(el, i);
    }
    if (!rs_->proxies.empty() && rs_->default_proxy == nullptr) Fail("proxies: No default proxy specified.");
  }

  void ReadProxy(xmlNodePtr el, int i) {
    auto p = std::make_unique<PROXY_SERVER>();
    std::string v;
    if (!Attr(el, "name", v)) Fail("proxy %d: 'name' is missing.", i);
    if (v.empty()) Fail("proxy %d: 'name' must not be empty.", i);
    if (Utf8Chars(v) > kMaxNameChars) Fail("proxy %d: 'name' is too long.", i);
    if (v == kDefaultProxyName) Fail("proxy %d: The specified 'name' is reserved.", i);
    if (rs_->proxies.Find(v.c_str()) >= 0) Fail("proxy %d: 'name' must be unique.", i);
    p->name = v;

    if (Attr(el, "comment", v)) {
      if (Utf8Chars(v) > kMaxCommentChars) Fail("proxy %d: 'comment' is too long.", i);
      p->comment = v;
    }

    if (!Attr(el, "type", v)) Fail("proxy %d: 'type' is missing.", i);
    int type = IndexOfName(kProxyTypeNames, v);
    if (type < 0) Fail("proxy %d: 'type' is invalid.", i);
    p->type = static_cast<uint32_t>(type);
    const bool ssh = p->type == PROXY_SERVER::kSsh1 || p->type == PROXY_SERVER::kSsh2;

    if (!Attr(el, "host", v)) Fail("proxy %d: 'host' is missing.", i);
    if (v.empty()) Fail("proxy %d: 'host' must not be empty.", i);
    if (v.size() > kMaxHostBytes) Fail("proxy %d: 'host' is too long.", i);
    p->host = v;

    if (!Attr(el, "port", v)) Fail("proxy %d: 'port' is missing.", i);
    if (!ParsePort(v, &p->port)) Fail("proxy %d: 'port' is invalid.", i);

    if (p->type == PROXY_SERVER::kSocks4) {
      if (Attr(el, "username", v)) {
        CheckUsername(v, i);
        p->username = v;
        p->socks4_user_set = true;
      }
    } else {
      ReadAuthentication(el, i, *p);
      bool needUser = ssh;
      for (uint32_t m : p->auth_methods)
        if (m == PROXY_SERVER::kAuthPassword || m == PROXY_SERVER::kAuthKey) needUser = true;
      if (needUser) {
        if (!Attr(el, "username", v)) Fail("proxy %d: 'username' is missing.", i);
        CheckUsername(v, i);
        p->username = v;
      }
    }

    if (p->type == PROXY_SERVER::kSsh2) {
      if (Attr(el, "preferredCipher", v)) {
        if (IndexOfName(kSsh2CipherNames, v) < 0) Fail("proxy %d: 'preferredCipher' is invalid.", i);
        p->preferred_cipher = v;
      }
      if (Attr(el, "enableCompression", v) && !ParseBool(v, &p->enable_compression))
        Fail("proxy %d: 'enableCompression' is invalid.", i);
    }

    if (ssh && Attr(el, "hostKey", v)) {
      std::string bytes;
      if (!DecodeBase64(v, bytes) || !CZpsxSecrets::ReadHostKey(bytes, p->host_key))
        Fail("proxy %d: 'hostKey' is invalid.", i);
      CheckKeyType(p->type, p->host_key.type, i, "hostKey");
    }

    bool isDefault = false;
    if (Attr(el, "isDefault", v) && !ParseBool(v, &isDefault)) Fail("proxy %d: 'isDefault' is invalid.", i);
    if (isDefault && rs_->default_proxy != nullptr) Fail("proxy %d: Default proxy is redefined.", i);

    rs_->proxies.push_back(std::move(p));
    if (isDefault) rs_->default_proxy = rs_->proxies.back().get();
  }

  void CheckUsername(const std::string& v, int i) {
    if (v.empty()) Fail("proxy %d: 'username' must not be empty.", i);
    if (v.size() > kMaxCredentialBytes) Fail("proxy %d: 'username' is too long.", i);
  }

  void CheckKeyType(uint32_t proxyType, uint32_t keyType, int i, const char* attr) {
    if (proxyType == PROXY_SERVER::kSsh1 && keyType != SSH_KEY_BLOB::kSsh1Rsa)
      Fail("proxy %d: '%s' is not SSH1 compatible.", i, attr);
    if (proxyType == PROXY_SERVER::kSsh2 && keyType == SSH_KEY_BLOB::kSsh1Rsa)
      Fail("proxy %d: '%s' is not SSH2 compatible.", i, attr);
  }

  void ReadAuthentication(xmlNodePtr el, int i, PROXY_SERVER& p) {
    std::string v;
    if (!Attr(el, "authentication", v)) return;
    const bool ssh = p.type == PROXY_SERVER::kSsh1 || p.type == PROXY_SERVER::kSsh2;
    std::vector<std::string> items;
    CStrExt::Split(v, items, ',', true, true);
    for (const std::string& item : items) {
      int m = IndexOfName(kAuthMethodNames, item);
      if (m < 0) Fail("proxy %d: authentication method '%s' is invalid.", i, item.c_str());
      p.auth_methods.push_back(static_cast<uint32_t>(m));
    }
    if (items.empty()) Fail("proxy %d: 'authentication' is invalid.", i);
    if (items.size() > 1 && p.type != PROXY_SERVER::kSsh2)
      Fail("proxy %d: multiple authentication methods are not supported for this proxy server type.", i);
    for (size_t k = 0; k < items.size(); ++k) {
      switch (p.auth_methods[k]) {
        case PROXY_SERVER::kAuthPassword:
          ReadPassword(el, i, p);
          break;
        case PROXY_SERVER::kAuthKey:
          // Only the SSH tunnels sign in with a key.
          if (!ssh) Fail("proxy %d: authentication method '%s' is invalid.", i, items[k].c_str());
          ReadKey(el, i, p);
          break;
        default:
          Fail("proxy %d: authentication method '%s' is not supported on macOS.", i, items[k].c_str());
      }
    }
  }

  void ReadPassword(xmlNodePtr el, int i, PROXY_SERVER& p) {
    std::string v;
    if (!Attr(el, "password", v, !encrypted_)) Fail("proxy %d: 'password' is missing.", i);
    if (v.empty()) Fail("proxy %d: 'password' must not be empty.", i);
    if (encrypted_) {
      std::string cipherText;
      if (!DecodeBase64(v, cipherText)) Fail("proxy %d: 'password' is invalid.", i);
      std::string plain;
      DecryptSecret(cipherText, i, "password", plain);
      bool ok = CZpsxSecrets::ReadPassword(plain, v);
      OPENSSL_cleanse(plain.data(), plain.size());
      if (!ok) Fail("proxy %d: 'password' decryption error.", i);
      if (v.empty()) Fail("proxy %d: 'password' must not be empty.", i);
    }
    if (v.size() > kMaxCredentialBytes) Fail("proxy %d: 'password' is too long.", i);
    p.password = v;
    OPENSSL_cleanse(v.data(), v.size());
  }

  void ReadKey(xmlNodePtr el, int i, PROXY_SERVER& p) {
    std::string v;
    if (!Attr(el, "key", v)) Fail("proxy %d: 'key' is missing.", i);
    std::string bytes;
    if (!DecodeBase64(v, bytes)) Fail("proxy %d: 'key' is invalid.", i);
    CZpsxSecrets::KeyResult r;
    if (encrypted_) {
      std::string plain;
      DecryptSecret(bytes, i, "key", plain);
      r = CZpsxSecrets::ReadKey(plain, p.key);
      OPENSSL_cleanse(plain.data(), plain.size());
      if (r == CZpsxSecrets::kKeyNoMarker) Fail("proxy %d: 'key' decryption error.", i);
    } else {
      r = CZpsxSecrets::ReadKey(bytes, p.key);
      OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    if (r != CZpsxSecrets::kKeyOk) Fail("proxy %d: 'key' is invalid.", i);
    CheckKeyType(p.type, p.key.type, i, "key");
  }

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
    if (!cipher_.Ready()) {
      std::string pass;
      if (passphrase_ != nullptr) {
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

  void ReadChains(xmlNodePtr root) {
    xmlNodePtr list;
    int n = Elements(root, "chains", &list);
    if (n > 1) Fail("ZPSX: 'chains' is redefined.");
    if (n == 0) return;
    for (int i = 1;; ++i) {
      xmlNodePtr el;
      if (Elements(list, Format("chain[%d]", i), &el) == 0) break;
      ReadChain(el, i);
    }
  }

  void ReadChain(xmlNodePtr el, int i) {
    auto c = std::make_unique<PROXY_CHAIN>();
    std::string v;
    if (!Attr(el, "name", v)) Fail("chain %d: 'name' is missing.", i);
    if (v.empty()) Fail("chain %d: 'name' must not be empty.", i);
    if (Utf8Chars(v) > kMaxNameChars) Fail("chain %d: 'name' is too long.", i);
    if (v == kDefaultProxyName) Fail("chain %d: The specified 'name' is reserved.", i);
    if (rs_->chains.Find(v.c_str()) >= 0 || rs_->proxies.Find(v.c_str()) >= 0)
      Fail("chain %d: 'name' must be unique.", i);
    c->name = v;
    if (Attr(el, "comment", v)) {
      if (Utf8Chars(v) > kMaxCommentChars) Fail("chain %d: 'comment' is too long.", i);
      c->comment = v;
    }

    std::vector<uint32_t> hopTypes;
    for (int j = 1;; ++j) {
      xmlNodePtr hop;
      if (Elements(el, Format("proxy[%d]", j), &hop) == 0) break;
      if (!Attr(hop, "name", v)) Fail("chain %d/proxy %d: 'name' is missing.", i, j);
      if (v == kDefaultProxyName && rs_->default_proxy != nullptr) {
        c->proxies.push_back(nullptr);
        hopTypes.push_back(rs_->default_proxy->type);
        continue;
      }
      int idx = rs_->proxies.Find(v.c_str());
      if (idx < 0) Fail("chain %d/proxy %d: 'name' is not defined.", i, j);
      c->proxies.push_back(rs_->proxies[static_cast<size_t>(idx)].get());
      hopTypes.push_back(rs_->proxies[static_cast<size_t>(idx)]->type);
    }
    if (hopTypes.empty()) Fail("chain %d: 'proxy' must be defined.", i);
    if (hopTypes.size() < 2) Fail("chain %d: A proxy chain must contain at least 2 proxies.", i);
    if (std::count(hopTypes.begin(), hopTypes.end(), PROXY_SERVER::kHttp) > 1)
      Fail("chain %d: A proxy chain cannot contain more than 1 HTTP proxy.", i);
    for (size_t j = 0; j + 1 < hopTypes.size(); ++j)
      if (hopTypes[j] == PROXY_SERVER::kHttp)
        Fail("chain %d/proxy %d: A HTTP proxy must be the last in the chain.", i, static_cast<int>(j + 1));
    rs_->chains.push_back(std::move(c));
  }

  void ReadRules(xmlNodePtr root) {
    xmlNodePtr list;
    int n = Elements(root, "rules", &list);
    if (n > 1) Fail("ZPSX: 'rules' is redefined.");
    if (n == 0) return;
    for (int i = 1;; ++i) {
      xmlNodePtr el;
      if (Elements(list, Format("rule[%d]", i), &el) == 0) break;
      ReadRule(el, i);
    }
  }

  void ReadRule(xmlNodePtr el, int i) {
    ROUTING_RULE r;
    std::string v;
    if (!Attr(el, "name", v)) Fail("rule %d: 'name' is missing.", i);
    if (v.empty()) Fail("rule %d: 'name' must not be empty.", i);
    if (Utf8Chars(v) > kMaxNameChars) Fail("rule %d: 'name' is too long.", i);
    if (rs_->rules.Find(v.c_str()) >= 0) Fail("rule %d: 'name' must be unique.", i);
    r.name = v;
    if (Attr(el, "comment", v)) {
      if (Utf8Chars(v) > kMaxCommentChars) Fail("rule %d: 'comment' is too long.", i);
      r.comment = v;
    }
    if (!Attr(el, "action", v)) Fail("rule %d: 'action' is missing.", i);
    int action = IndexOfName(kRuleActionNames, v);
    if (action < 0) Fail("rule %d: 'action' is invalid.", i);
    r.action = static_cast<uint32_t>(action);
    if (Attr(el, "isDisabled", v) && !ParseBool(v, &r.disabled)) Fail("rule %d: 'isDisabled' is invalid.", i);
    if (r.action == ROUTING_RULE::kTunnel) ReadRoute(el, i, r.via);
    ReadPrograms(el, i, r);
    ReadPorts(el, i, r);
    ReadTargets(el, i, r);
    rs_->rules.push_back(std::move(r));
  }

  void ReadRoute(xmlNodePtr el, int i, VIA& via) {
    xmlNodePtr pc;
    int n = Elements(el, "proxyOrChain", &pc);
    if (n > 1) Fail("rule %d: 'proxyOrChain' is redefined.", i);
    if (n == 0) Fail("rule %d: 'proxyOrChain' must be defined.", i);
    std::string v;
    if (!Attr(pc, "name", v)) Fail("rule %d/proxyOrChain: 'name' is missing.", i);
    if (int idx = rs_->proxies.Find(v.c_str()); idx >= 0) {
      via.type = VIA::kProxy;
      via.proxy = rs_->proxies[static_cast<size_t>(idx)].get();
    } else if (int cidx = rs_->chains.Find(v.c_str()); cidx >= 0) {
      via.type = VIA::kChain;
      via.chain = rs_->chains[static_cast<size_t>(cidx)].get();
    } else if (v == kDefaultProxyName && rs_->default_proxy != nullptr) {
      via.type = VIA::kProxy;
      via.proxy = nullptr;
    } else {
      Fail("rule %d/proxyOrChain: 'name' is not defined.", i);
    }
  }

  void ReadPrograms(xmlNodePtr el, int i, ROUTING_RULE& r) {
    xmlNodePtr list;
    int n = Elements(el, "programs", &list);
    if (n > 1) Fail("rule %d: 'programs' is redefined.", i);
    if (n == 0) return;
    for (int k = 1;; ++k) {
      xmlNodePtr item;
      if (Elements(list, Format("program[%d]", k), &item) == 0) break;
      RULE_PROGRAM prog;
      std::string v;
      if (!Attr(item, "type", v)) Fail("rule %d/programs/program %d: 'type' is missing.", i, k);
      int type = IndexOfName(kRuleProgramTypeNames, v);
      if (type < 0) Fail("rule %d/programs/program %d: 'type' is invalid.", i, k);
      prog.type = static_cast<uint32_t>(type);
      if (!Attr(item, "value", v)) Fail("rule %d/programs/program %d: 'value' is missing.", i, k);
      if (v.empty()) Fail("rule %d/programs/program %d: 'value' must not be empty.", i, k);
      if (v.size() > kMaxProgramBytes) Fail("rule %d/programs/program %d: 'value' is too long.", i, k);
      prog.value = v;
      if (Attr(item, "comment", v)) {
        if (Utf8Chars(v) > kMaxCommentChars) Fail("rule %d/programs/program %d: 'comment' is too long.", i, k);
        prog.comment = v;
      }
      r.programs.push_back(std::move(prog));
    }
    if (r.programs.empty()) Fail("rule %d/programs: 'program' must be defined.", i);
  }

  void ReadPorts(xmlNodePtr el, int i, ROUTING_RULE& r) {
    xmlNodePtr list;
    int n = Elements(el, "targetPorts", &list);
    if (n > 1) Fail("rule %d: 'targetPorts' is redefined.", i);
    if (n == 0) return;
    for (int k = 1;; ++k) {
      xmlNodePtr item;
      if (Elements(list, Format("portOrRange[%d]", k), &item) == 0) break;
      RULE_PORT port;
      std::string v;
      if (!Attr(item, "isRange", v)) Fail("rule %d/targetPorts/portOrRange %d: 'isRange' is missing.", i, k);
      if (!ParseBool(v, &port.is_range)) Fail("rule %d/targetPorts/portOrRange %d: 'isRange' is invalid.", i, k);
      if (!Attr(item, "value", v)) Fail("rule %d/targetPorts/portOrRange %d: 'value' is missing.", i, k);
      if (v.empty()) Fail("rule %d/targetPorts/portOrRange %d: 'value' must not be empty.", i, k);
      if (port.is_range) {
        std::string a, b;
        if (!SplitPair(v, '-', a, b) || !ParsePort(a, &port.from) || !ParsePort(b, &port.to) || port.from >= port.to)
          Fail("rule %d/targetPorts/portOrRange %d: port range is invalid.", i, k);
      } else if (!ParsePort(v, &port.port)) {
        Fail("rule %d/targetPorts/portOrRange %d: port is invalid.", i, k);
      }
      if (Attr(item, "comment", v)) {
        if (Utf8Chars(v) > kMaxCommentChars) Fail("rule %d/targetPorts/portOrRange %d: 'comment' is too long.", i, k);
        port.comment = v;
      }
      r.ports.push_back(std::move(port));
    }
    if (r.ports.empty()) Fail("rule %d/targetPorts: 'portOrRange' must be defined.", i);
  }

  void ReadTargets(xmlNodePtr el, int i, ROUTING_RULE& r) {
    xmlNodePtr list;
    int n = Elements(el, "targetHosts", &list);
    if (n > 1) Fail("rule %d: 'targetHosts' is redefined.", i);
    if (n == 0) return;
    static const char* const kTargetTypes[] = {"IPAddressOrSubnet", "IPAddressRange", "hostname"};
    for (int k = 1;; ++k) {
      xmlNodePtr item;
      if (Elements(list, Format("addressRange[%d]", k), &item) == 0) break;
      ADDR_RANGE t;
      std::string v;
      if (!Attr(item, "type", v)) Fail("rule %d/targetHosts/addressRange %d: 'type' is missing.", i, k);
      int type = IndexOfName(kTargetTypes, v);
      if (type < 0) Fail("rule %d/targetHosts/addressRange %d: 'type' is invalid.", i, k);
      t.type = static_cast<uint32_t>(type);
      if (!Attr(item, "value", v)) Fail("rule %d/targetHosts/addressRange %d: 'value' is missing.", i, k);
      if (v.empty()) Fail("rule %d/targetHosts/addressRange %d: 'value' must not be empty.", i, k);
      ParseTarget(v, i, k, t);
      if (Attr(item, "comment", v)) {
        if (Utf8Chars(v) > kMaxCommentChars) Fail("rule %d/targetHosts/addressRange %d: 'comment' is too long.", i, k);
        t.comment = v;
      }
      r.targets.push_back(std::move(t));
    }
    if (r.targets.empty()) Fail("rule %d/targetHosts: 'addressRange' is missing.", i);
  }

  static void ParseTarget(const std::string& v, int i, int k, ADDR_RANGE& t) {
    switch (t.type) {
      case ADDR_RANGE::kSubnet: {
        size_t slash = v.find('/');
        std::string addr = Trimmed(v.substr(0, slash));
        if (!ParseIp(addr, &t.ip)) Fail("rule %d/targetHosts/addressRange %d/value: IP address is invalid.", i, k);
        t.prefix_len = FullPrefix(t.ip);
        if (slash == std::string::npos) return;
        std::string mask = Trimmed(v.substr(slash + 1));
        if (mask.empty()) Fail("rule %d/targetHosts/addressRange %d/value: Mask must not be empty.", i, k);
        if (!ParseMask(mask, t.ip, &t.prefix_len))
          Fail("rule %d/targetHosts/addressRange %d/value: Mask is invalid.", i, k);
        return;
      }
      case ADDR_RANGE::kRange: {
        std::string a, b;
        if (!SplitPair(v, '-', a, b) || !ParseIp(a, &t.from) || !ParseIp(b, &t.to))
          Fail("rule %d/targetHosts/addressRange %d/value: IP address range is invalid.", i, k);
        if (t.from.is_v4 != t.to.is_v4)
          Fail("rule %d/targetHosts/addressRange %d/value: IP addresses must be of the same IP address family.", i, k);
        if (IpGreater(t.from, t.to)) std::swap(t.from, t.to);
        return;
      }
      default:
        if (CCommon::patimat(v.c_str(), ""))
          Fail("rule %d/targetHosts/addressRange %d/value: Hostname is invalid.", i, k);
        t.hostname = v;
        return;
    }
  }

  void ReadDns(xmlNodePtr root) {
    xmlNodePtr dns;
    int n = Elements(root, "DNS", &dns);
    if (n > 1) Fail("ZPSX: 'DNS' is redefined.");
    if (n == 0) Fail("ZPSX: 'DNS' is missing.");
    std::string v;
    if (!Attr(dns, "value", v)) Fail("/ZPSX/DNS: 'value' is missing.");
    int mode = IndexOfName(kDnsModeNames, v);
    if (mode < 0) Fail("/ZPSX/DNS: 'value' is invalid.");
    rs_->dns_mode = static_cast<uint32_t>(mode);
    if (version_ == 10) {
      ReadNames(dns, "exceptions", rs_->dns_local_names);
      return;
    }
    ReadNames(dns, "namesToResolveLocally", rs_->dns_local_names);
    ReadNames(dns, "namesToResolveRemotely", rs_->dns_remote_names);
    ReadSpoofed(dns);
  }

  void ReadNames(xmlNodePtr dns, const char* attr, CAddresses& out) {
    std::string v;
    if (!Attr(dns, attr, v)) return;
    std::vector<std::string> items;
    CStrExt::Split(v, items, ',', true, true);
    if (items.empty()) Fail("/ZPSX/DNS: '%s' must not be empty.", attr);
    for (std::string& item : items) {
      if (CCommon::patimat(item.c_str(), "")) Fail("/ZPSX/DNS/%s: Hostname '%s' is invalid.", attr, item.c_str());
      ADDR_RANGE a;
      a.type = ADDR_RANGE::kHostname;
      a.hostname = std::move(item);
      out.push_back(std::move(a));
    }
  }

  void ReadSpoofed(xmlNodePtr dns) {
    std::string v;
    if (!Attr(dns, "spoofedIPAddresses", v)) return;
    std::vector<std::string> items;
    CStrExt::Split(v, items, ',', true, true);
    if (items.empty()) Fail("/ZPSX/DNS: 'spoofedIPAddresses' must not be empty.");
    for (const std::string& item : items) {
      ADDR_RANGE a;
      std::string x, y;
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
  bool asked_ = false;
  XPathCtxPtr xp_;
  std::unique_ptr<CRset> rs_;
  int version_ = 0;
  bool encrypted_ = false;
  CZpsxCipher cipher_;
};

}  // namespace

CRset* ImportZpsx(const void* xml, int size, const char* passphrase, void (*askPassphrase)(std::string& out),
                  std::string* errText) {
  if (errText) errText->clear();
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
      rs = CZpsxReader(doc.get(), passphrase, askPassphrase).Read();
    } catch (std::string& e) {
      // An odd document shape keeps an error the parser reported before it.
      msg = (e == kUnknownError && !st.lastError.empty()) ? st.lastError : std::move(e);
    } catch (const std::bad_alloc&) {
      msg = kUnknownError;
    }
  }
  if (!rs && errText) *errText = std::move(msg);
  return rs.release();
}

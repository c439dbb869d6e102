/*
 * Turns credentials and a proxy's challenge into header text, in one step for Basic and Digest and
 * over two round trips for NTLM. Digest splits the challenge into its parameters first, then
 * hashes credentials, nonce and request into one response. For NTLM the caller sends the
 * PrepHttpRequest1 message, has the proxy's answer decoded by ParseChallenge and hands the result
 * to PrepHttpRequest2, which takes the server's challenge, flags and possibly the domain from it.
 * Nothing is kept here between those calls, so the caller must hold the parsed challenge. Binary
 * NTLM fields go through the little-endian helpers, and the DES responses through DesWith7.
 */
#include "proxy/http_auth.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "foundation/codecs.h"
#include "foundation/common.h"
#include "foundation/crypto.h"
#include "foundation/str_ext.h"
#include "proxy/ntlm_crypto.h"

namespace {

// The encoder's array is owned by the unique_ptr and freed on return; its text must end in a zero
// byte, since the string is built from the bare pointer.
std::string Base64(const unsigned char* data, int n) {
  std::unique_ptr<char[]> enc(CBase64::Encode(data, n));
  return enc.get();
}

// The digits must be lowercase: Digest hashes this text again, so "A5" instead of "a5" would give
// a different response.
std::string HexDigest(const unsigned char d[16]) {
  static const char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (int i = 0; i < 16; ++i) {
    s[2 * i] = kHex[d[i] >> 4];
    s[2 * i + 1] = kHex[d[i] & 15];
  }
  return s;
}

std::string Md5Hex(const std::string& text) {
  unsigned char d[16];
  CMd5::Hash(text.data(), text.size(), d);
  return HexDigest(d);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Stores the low byte first whatever the host's byte order, and drops bits above the sixteenth:
// 0x1234 becomes 34 12.
void PutLe16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void PutLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t GetLe32(const unsigned char* p) {
  // The casts come before the shifts because a byte promotes to signed int, where a top byte of
  // 0x80 or more shifted by 24 would not fit.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

unsigned GetLe16(const unsigned char* p) { return unsigned(p[0]) | (unsigned(p[1]) << 8); }

// A security buffer descriptor: length, the same length, offset.
void PutSecBuf(unsigned char* p, unsigned len, uint32_t offset) {
  PutLe16(p, len);
  PutLe16(p + 2, len);
  PutLe32(p + 4, offset);
}

// The closing zero is part of the signature, so it is copied and compared as 8 bytes, not as a
// string.
const unsigned char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// Spreads 7 key bytes into the 8-byte DES key: 7 bits per byte, most
// significant first, the parity bit (least significant) left clear.
void SpreadKey(const unsigned char k7[7], unsigned char k8[8]) {
  // Seven bits go to each output byte, so the leftover low bits of one input byte lead the next
  // output byte. With FF 00 as the first two input bytes, the output starts FE 80: seven ones,
  // then the eighth.
  k8[0] = k7[0] & 0xFE;
  k8[1] = static_cast<unsigned char>((k7[0] << 7) | (k7[1] >> 1));
  k8[2] = static_cast<unsigned char>((k7[1] << 6) | (k7[2] >> 2));
  k8[3] = static_cast<unsigned char>((k7[2] << 5) | (k7[3] >> 3));
  k8[4] = static_cast<unsigned char>((k7[3] << 4) | (k7[4] >> 4));
  k8[5] = static_cast<unsigned char>((k7[4] << 3) | (k7[5] >> 5));
  k8[6] = static_cast<unsigned char>((k7[5] << 2) | (k7[6] >> 6));
  k8[7] = static_cast<unsigned char>(k7[6] << 1);
  // The shifts leave a bit in the parity position that belongs to the following byte, so it is
  // masked off here.
  for (int i = 0; i < 8; ++i) k8[i] &= 0xFE;
}

bool DesWith7(const unsigned char k7[7], const unsigned char in[8], unsigned char out[8]) {
  unsigned char key[8];
  SpreadKey(k7, key);
  unsigned char block[8];
  std::memcpy(block, in, 8);
  bool ok = CDes::Encrypt(key, block, out, 1);
  // OPENSSL_cleanse is used because a plain memset of a dying local may be optimised away. It runs
  // whether or not the encryption succeeded.
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

// The 24-byte response of a 16-byte hash: hash and five zero bytes cut into
// three DES keys, each encrypting the server challenge.
bool Response(const unsigned char hash[16], const unsigned char challenge[8], unsigned char out[24]) {
  // 21 bytes are exactly three 7-byte keys. The third consists of the last two hash bytes and the
  // five zeros.
  unsigned char k21[21] = {};
  std::memcpy(k21, hash, 16);
  bool ok = true;
  // The call stands left of && so that the remaining blocks are still computed after a failure,
  // while one failure keeps ok false.
  for (int i = 0; i < 3; ++i) ok = DesWith7(k21 + 7 * i, challenge, out + 8 * i) && ok;
  OPENSSL_cleanse(k21, sizeof k21);
  return ok;
}

}  // namespace

bool CBasicAuth::PrepHttpRequest(const char* user, const char* password, std::string& out) {
  std::string plain;
  CStrExt::Format(plain, "%s:%s", user, password);
  out = "Basic " + Base64(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // The joined text holds the password in clear, so it is wiped before the string gives its memory
  // back; the encoded copy in out remains for the caller.
  OPENSSL_cleanse(plain.data(), plain.size());
  return true;
}

// Walks the comma-separated name=value list once. A parameter that is absent leaves its output as
// it was, so callers pass empty strings; a repeated one overwrites the earlier value, except for
// qop, which is ranked. Unknown names are skipped. On false, outputs read before the bad spot stay
// set.
bool CDigestAuth::ParseChallenge(const char* challenge, std::string& realm, std::string& nonce, std::string& opaque,
                                 std::string& algorithm, std::string& qop) {
  const std::string text = challenge;
  // Steps over the six letters of "Digest" without comparing them; the caller has already matched
  // the scheme. The minimum keeps the start inside a shorter text.
  size_t p = std::min<size_t>(6, text.size());
  const size_t n = text.size();
  for (;;) {
    while (p < n && (text[p] == ',' || IsSpace(text[p]))) ++p;
    if (p >= n) return true;
    size_t nameStart = p;
    while (p < n && !IsSpace(text[p]) && text[p] != '=') ++p;
    std::string name = text.substr(nameStart, p - nameStart);
    while (p < n && (IsSpace(text[p]) || text[p] == '=')) ++p;
    // A name with nothing after it makes the challenge malformed, whereas an empty quoted value
    // such as opaque="" is accepted.
    if (p >= n) return false;
    std::string value;
    if (text[p] == '"') {
      // A quoted value runs to the next quote, so it may contain commas and spaces, as in
      // qop="auth,auth-int". A missing closing quote fails the parse.
      size_t close = text.find('"', p + 1);
      if (close == std::string::npos) return false;
      value = text.substr(p + 1, close - p - 1);
      p = close + 1;
    } else {
      size_t start = p;
      while (p < n && !IsSpace(text[p]) && text[p] != ',') ++p;
      value = text.substr(start, p - start);
    }
    if (strcasecmp(name.c_str(), "realm") == 0) {
      realm = value;
    } else if (strcasecmp(name.c_str(), "nonce") == 0) {
      nonce = value;
    } else if (strcasecmp(name.c_str(), "opaque") == 0) {
      opaque = value;
    } else if (strcasecmp(name.c_str(), "algorithm") == 0) {
      algorithm = value;
    } else if (strcasecmp(name.c_str(), "qop") == 0) {
      // "auth" wins over "auth-int", which wins over anything else.
      size_t q = 0;
      // Picks one token from the list by rank, not by position: for "auth-int, auth" qop is first
      // "auth-int" and then replaced by "auth". Tokens are compared with letter case here.
      while (q < value.size()) {
        while (q < value.size() && (IsSpace(value[q]) || value[q] == ',')) ++q;
        size_t s = q;
        while (q < value.size() && !IsSpace(value[q]) && value[q] != ',') ++q;
        // An empty token means only separators were left, as after a trailing comma.
        if (q == s) break;
        std::string tok = value.substr(s, q - s);
        if (tok == "auth") {
          qop = tok;
        } else if (tok == "auth-int") {
          if (qop != "auth") qop = tok;
        } else if (qop != "auth" && qop != "auth-int") {
          qop = tok;
        }
      }
    }
  }
}

bool CDigestAuth::PrepHttpRequest(const char* challenge, const char* user, const char* password, const char* method,
                                  const char* uri, int count, std::string& out, bool* credentialsFault) {
  char cnonce[16];
  // The client nonce is the clock's low 32 bits as eight hex digits, which with the closing zero
  // fit the 16-byte buffer.
  std::snprintf(cnonce, sizeof cnonce, "%08x", static_cast<unsigned>(static_cast<uint32_t>(std::time(nullptr))));
  return PrepHttpRequestWithCnonce(challenge, user, password, method, uri, count, cnonce, out, credentialsFault);
}

// Builds the response as MD5 over HA1, the nonce and HA2, where HA1 covers the credentials and
// realm and HA2 the method and URI. The method and uri given must be those of the request that
// will carry the header, or the proxy computes another hash.
bool CDigestAuth::PrepHttpRequestWithCnonce(const char* challenge, const char* user, const char* password,
                                            const char* method, const char* uri, int count, const char* cnonceIn,
                                            std::string& out, bool* credentialsFault) {
  // The flag is raised just for the ASCII check and dropped after it, so an early return blames
  // the credentials and the later ones blame the challenge.
  if (credentialsFault) *credentialsFault = true;
  if (!CCommon::IsASCII(user) || !CCommon::IsASCII(password)) return false;
  if (credentialsFault) *credentialsFault = false;

  std::string realm, nonce, opaque, algorithm, qop;
  if (!ParseChallenge(challenge, realm, nonce, opaque, algorithm, qop)) return false;
  // A challenge without an algorithm passes and is computed as plain MD5; other algorithms than
  // the two named are refused.
  if (!algorithm.empty() && strcasecmp(algorithm.c_str(), "MD5") != 0 &&
      strcasecmp(algorithm.c_str(), "MD5-sess") != 0)
    return false;
  if (!qop.empty() && strcasecmp(qop.c_str(), "auth") != 0 && strcasecmp(qop.c_str(), "auth-int") != 0) return false;

  std::string cnonce, nc;
  // Without qop both stay empty and are left out of the hash and the header. A count of 1 becomes
  // "00000001", and the same text must appear in both places.
  if (!qop.empty()) {
    cnonce = cnonceIn;
    CStrExt::Format(nc, "%08x", static_cast<unsigned>(count));
  }

  unsigned char ha1[16];
  CMd5 md;
  md.Update(user);
  md.Update(":");
  md.Update(realm.c_str());
  md.Update(":");
  md.Update(password);
  md.Final(ha1);
  // The session variant hashes HA1 again with both nonces, feeding in its 16 raw bytes rather than
  // the hex digits. The same md object is used after Final, so Final must leave it ready for new
  // text.
  if (strcasecmp(algorithm.c_str(), "md5-sess") == 0) {
    md.Update(ha1, 16);
    md.Update(":");
    md.Update(nonce.c_str());
    md.Update(":");
    md.Update(cnonce.c_str());
    md.Final(ha1);
  }
  std::string a2 = std::string(method) + ":" + uri;
  // With auth-int the hashed text gets a third part, which RFC 2617 defines as the hash of the
  // message body.
  if (strcasecmp(qop.c_str(), "auth-int") == 0) a2 += ":" + Md5Hex("");
  std::string ha2 = Md5Hex(a2);

  // HA1 stands for the password: it is wiped with every text built on it.
  std::string hex = HexDigest(ha1);
  OPENSSL_cleanse(ha1, sizeof ha1);
  std::string kd;
  // Reserving the full length up front keeps kd from reallocating, which would leave an unwiped
  // copy of HA1 in freed memory. The 8 covers the separators, of which there are at most five.
  kd.reserve(hex.size() + nonce.size() + nc.size() + cnonce.size() + qop.size() + ha2.size() + 8);
  kd += hex;
  OPENSSL_cleanse(hex.data(), hex.size());
  kd += ":" + nonce + ":";
  // With qop the text is HA1:nonce:nc:cnonce:qop:HA2, without it HA1:nonce:HA2.
  if (!qop.empty()) kd += nc + ":" + cnonce + ":" + qop + ":";
  kd += ha2;
  std::string response = Md5Hex(kd);
  OPENSSL_cleanse(kd.data(), kd.size());

  CStrExt::Format(out, "Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", response=\"%s\"", user,
                  realm.c_str(), nonce.c_str(), uri, response.c_str());
  std::string part;
  // The optional fields are sent only if the challenge had them, with algorithm and opaque echoed
  // as received.
  if (!algorithm.empty()) {
    CStrExt::Format(part, ", algorithm=\"%s\"", algorithm.c_str());
    out += part;
  }
  if (!opaque.empty()) {
    CStrExt::Format(part, ", opaque=\"%s\"", opaque.c_str());
    out += part;
  }
  if (!qop.empty()) {
    CStrExt::Format(part, ", qop=\"%s\", cnonce=\"%s\", nc=%s", qop.c_str(), cnonce.c_str(), nc.c_str());
    out += part;
  }
  return true;
}

std::string CNtlmAuth::HttpAuthString(unsigned char* message, int length) {
  return "NTLM " + Base64(message, length);
}

// Lays out a 32-byte fixed part followed by the domain and the workstation. For "DOM" and "PC" the
// offsets are 32 and 35 and the message has 37 bytes.
std::string CNtlmAuth::PrepHttpRequest1(const char* domain, const char* workstation) {
  std::string dom = domain ? domain : "";
  std::string ws = workstation ? workstation : "";
  // The length fields have 16 bits, so longer texts are cut to keep the stated length equal to the
  // bytes written.
  dom.resize(std::min<size_t>(dom.size(), 0xFFFF));
  ws.resize(std::min<size_t>(ws.size(), 0xFFFF));
  std::vector<unsigned char> m(32 + dom.size() + ws.size(), 0);
  std::memcpy(m.data(), kSignature, 8);
  PutLe32(&m[8], 1);
  uint32_t flags = 0x00008206;
  // These two bits are set only when the matching text is present.
  if (!dom.empty()) flags |= 0x00001000;
  if (!ws.empty()) flags |= 0x00002000;
  PutLe32(&m[12], flags);
  PutSecBuf(&m[16], static_cast<unsigned>(dom.size()), 32);
  PutSecBuf(&m[24], static_cast<unsigned>(ws.size()), static_cast<uint32_t>(32 + dom.size()));
  std::memcpy(&m[32], dom.data(), dom.size());
  std::memcpy(&m[32 + dom.size()], ws.data(), ws.size());
  return HttpAuthString(m.data(), static_cast<int>(m.size()));
}

std::unique_ptr<SNtlmChallenge> CNtlmAuth::ParseChallenge(const std::string& value) {
  if (value.size() < 4 || strncasecmp(value.c_str(), "NTLM", 4) != 0) return nullptr;
  size_t p = 4;
  while (p < value.size() && IsSpace(value[p])) ++p;
  // The bare word "NTLM" without a token is not a challenge and yields null.
  if (p >= value.size()) return nullptr;
  int len = 0;
  std::unique_ptr<unsigned char[]> decoded(CBase64::Decode(value.c_str() + p, &len));
  // The decoded message may be up to four bytes longer than the block; what
  // lies beyond the block is never read.
  if (decoded == nullptr || len > SNtlmChallenge::kMessageSize + 4 || len < 12) return nullptr;
  // A type 2 message is required; the types built here are 1 and 3.
  if (std::memcmp(decoded.get(), kSignature, 8) != 0 || GetLe32(decoded.get() + 8) != 2) return nullptr;
  auto c = std::make_unique<SNtlmChallenge>();
  // Zero-filling lets PrepHttpRequest2 read fixed offsets even when the message was short.
  std::memset(c->message, 0, sizeof c->message);
  std::memcpy(c->message, decoded.get(), std::min(len, SNtlmChallenge::kMessageSize));
  // Counted from the decoded length, so it is negative for a message shorter than the fixed part:
  // 12 bytes give -36.
  c->extra = len - 48;
  return c;
}

// Upper-cases the password, cuts or zero-pads it to 14 bytes and uses each half as a DES key over
// a fixed block to form the 16-byte hash. "Secret12" gives the keys "SECRET1" and "2" with six
// zeros.
bool CNtlmAuth::LmResponse(const char* password, const unsigned char challenge[8], unsigned char out[24]) {
  unsigned char pw[14] = {};
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (int i = 0; i < 14 && password[i] != '\0'; ++i)
    pw[i] = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(password[i])));
  static const unsigned char kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
  unsigned char hash[16];
  bool ok = DesWith7(pw, kMagic, hash);
  ok = DesWith7(pw + 7, kMagic, hash + 8) && ok;
  ok = Response(hash, challenge, out) && ok;
  OPENSSL_cleanse(pw, sizeof pw);
  OPENSSL_cleanse(hash, sizeof hash);
  return ok;
}

bool CNtlmAuth::NtResponse(const char* password, const unsigned char challenge[8], unsigned char out[24]) {
  // Only the first 128 characters count.
  size_t n = std::min<size_t>(std::strlen(password), 128);
  std::vector<unsigned char> wide(2 * n, 0);
  // Each byte gets a zero high byte, so "ab" becomes 61 00 62 00. That equals UTF-16LE only for
  // ASCII, which the caller has to check beforehand.
  for (size_t i = 0; i < n; ++i) wide[2 * i] = static_cast<unsigned char>(password[i]);
  unsigned char hash[16];
  bool ok = CMd4::Hash(wide.data(), static_cast<unsigned>(wide.size()), hash);
  ok = Response(hash, challenge, out) && ok;
  OPENSSL_cleanse(wide.data(), wide.size());
  OPENSSL_cleanse(hash, sizeof hash);
  return ok;
}

std::string CNtlmAuth::PrepHttpRequest2(const SNtlmChallenge* c, const char* user, const char* password,
                                        const char* workstation) {
  const unsigned char* msg = c->message;
  std::string dom, usr = user ? user : "", ws = workstation ? workstation : "";
  size_t bs = usr.find('\\');
  if (bs != std::string::npos) {
    dom = usr.substr(0, bs);
    usr = usr.substr(bs + 1);
  } else if (GetLe32(msg + 20) & 0x00800000) {
    unsigned len = GetLe16(msg + 12);
    uint32_t off = GetLe32(msg + 16);
    // Length and offset come from the proxy, so the range is checked before it is read. The 64-bit
    // sum cannot wrap: offset 0xFFFFFFFF plus length 2 would come out as 1 in 32 bits. A bad range
    // leaves the domain empty.
    if (off >= 48 && static_cast<uint64_t>(off) + len <= SNtlmChallenge::kMessageSize) {
      std::string target(reinterpret_cast<const char*>(msg + off), std::min(len, 319u));
      // The name ends at its first zero byte; without one, find returns npos and the whole text is
      // kept.
      dom = target.substr(0, target.find('\0'));
    }
  }
  dom.resize(std::min<size_t>(dom.size(), 0xFFFF));
  usr.resize(std::min<size_t>(usr.size(), 0xFFFF));
  ws.resize(std::min<size_t>(ws.size(), 0xFFFF));

  unsigned char lm[24], nt[24];
  const unsigned char* serverChallenge = msg + 24;
  bool ok = LmResponse(password, serverChallenge, lm);
  ok = NtResponse(password, serverChallenge, nt) && ok;
  if (!ok) return std::string();

  // For domain "DOM", user "bob" and no workstation the offsets are 64, 67, 70, then 70 for LM and
  // 94 for NT, and the message ends at 118.
  uint32_t offDom = 64;
  uint32_t offUser = offDom + static_cast<uint32_t>(dom.size());
  uint32_t offWs = offUser + static_cast<uint32_t>(usr.size());
  uint32_t offLm = offWs + static_cast<uint32_t>(ws.size());
  uint32_t offNt = offLm + 24;
  uint32_t end = offNt + 24;
  std::vector<unsigned char> m(end, 0);
  std::memcpy(m.data(), kSignature, 8);
  PutLe32(&m[8], 3);
  // The descriptors name the responses first although their bytes come last; only the offsets
  // connect the two orders.
  PutSecBuf(&m[12], 24, offLm);
  PutSecBuf(&m[20], 24, offNt);
  PutSecBuf(&m[28], static_cast<unsigned>(dom.size()), offDom);
  PutSecBuf(&m[36], static_cast<unsigned>(usr.size()), offUser);
  PutSecBuf(&m[44], static_cast<unsigned>(ws.size()), offWs);
  PutSecBuf(&m[52], 0, end);
  // The server's flags go back unchanged as the last four bytes of the fixed part.
  std::memcpy(&m[60], msg + 20, 4);
  std::memcpy(&m[offDom], dom.data(), dom.size());
  std::memcpy(&m[offUser], usr.data(), usr.size());
  std::memcpy(&m[offWs], ws.data(), ws.size());
  std::memcpy(&m[offLm], lm, 24);
  std::memcpy(&m[offNt], nt, 24);
  return HttpAuthString(m.data(), static_cast<int>(m.size()));
}

/*
 * Encodes and decodes Base64, hexadecimal and URL-escaped text. The basic routines write into a
 * caller's buffer or a new[] array that the caller must delete[], and the std::string overloads
 * wrap them. Base64 decoding reports bad input, whereas URL decoding copies malformed escapes
 * through unchanged.
 */
#include "foundation/codecs.h"

#include <cctype>
#include <cstring>

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes four characters for every started group of three bytes plus a terminating zero, which the
// returned count leaves out; `out` must have room for both.
int CBase64::Encode(const unsigned char* data, int n, char* out) {
  int o = 0;
  int i = 0;
  for (; i + 2 < n; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out[o++] = kB64[(v >> 18) & 63];
    out[o++] = kB64[(v >> 12) & 63];
    out[o++] = kB64[(v >> 6) & 63];
    out[o++] = kB64[v & 63];
  }
  if (i < n) {
    // One or two bytes remain and the missing ones count as zero bits. The single byte 0x4D gives
    // v = 0x4D0000, so the indexes 19 and 16, and the text "TQ==".
    unsigned v = data[i] << 16;
    if (i + 1 < n) v |= data[i + 1] << 8;
    out[o++] = kB64[(v >> 18) & 63];
    out[o++] = kB64[(v >> 12) & 63];
    out[o++] = (i + 1 < n) ? kB64[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  out[o] = '\0';
  return o;
}

char* CBase64::Encode(const unsigned char* data, int n) {
  char* out = new char[EncodeLen(n)];
  Encode(data, n, out);
  return out;
}

static int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Returns the number of bytes written, or -1 for a character outside the alphabet or a misplaced
// '='. Bytes of earlier complete groups may already be in `out` by then.
int CBase64::Decode(const char* text, unsigned char* out) {
  unsigned acc = 0;
  int symbols = 0;  // symbols of the current group
  int o = 0;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      // A '=' right after exactly one symbol of a group is only allowed as the
      // first of two; every other '=' is skipped.
      if (symbols == 1) {
        const char* q = p + 1;
        while (*q == ' ' || *q == '\t' || *q == '\r' || *q == '\n') ++q;
        if (*q != '=') return -1;
        p = q;  // the pair is skipped together
      }
      continue;
    }
    int v = B64Value(c);
    if (v < 0) return -1;
    // Each symbol adds six bits at the low end, so four of them fill exactly the 24 bits of three
    // bytes.
    acc = (acc << 6) | static_cast<unsigned>(v);
    if (++symbols == 4) {
      out[o++] = static_cast<unsigned char>(acc >> 16);
      out[o++] = static_cast<unsigned char>(acc >> 8);
      out[o++] = static_cast<unsigned char>(acc);
      acc = 0;
      symbols = 0;
    }
  }
  if (symbols == 2) {
    // Two symbols hold 12 bits, the last 4 being padding: "TQ" gives 19 * 64 + 16 = 1232, and 1232
    // >> 4 = 77 = 0x4D. Three symbols hold 18 bits, of which the last 2 are dropped.
    out[o++] = static_cast<unsigned char>(acc >> 4);
  } else if (symbols == 3) {
    out[o++] = static_cast<unsigned char>(acc >> 10);
    out[o++] = static_cast<unsigned char>(acc >> 2);
  }
  // A lone symbol carries fewer than 8 bits: nothing is written for it.
  return o;
}

unsigned char* CBase64::Decode(const char* text, int* outLen) {
  unsigned char* out = new unsigned char[DecodeMaxLen(static_cast<int>(std::strlen(text))) + 1];
  int n = Decode(text, out);
  // Invalid text gives null and leaves `*outLen` untouched, while empty text gives a non-null
  // array with length 0.
  if (n < 0) {
    delete[] out;
    return nullptr;
  }
  if (outLen) *outLen = n;
  return out;
}

char* CHex::Encode(const unsigned char* data, int len, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char* out = new char[2 * len + 1];
  for (int i = 0; i < len; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  out[2 * len] = '\0';
  return out;
}

static bool KeepAsIs(unsigned char c, const char* keep) {
  if (std::isalnum(c) || c == '-' || c == '.' || c == '_') return true;
  // strchr also finds the terminator of `keep`, so without the test for '\0' a zero byte would
  // pass unescaped.
  return keep != nullptr && c != '\0' && std::strchr(keep, c) != nullptr;
}

char* CUrl::Encode(const char* text, int len, int* outLen, const char* keep) {
  // Sized for the worst case, in which each byte becomes a three-character escape.
  char* out = new char[3 * static_cast<size_t>(len) + 1];
  int o = 0;
  for (int i = 0; i < len; ++i) {
    // The unsigned value is needed because isalnum is undefined for negative characters, and
    // because c >> 4 must stay within 0 to 15 as an index.
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Tested before the space rule, so a space listed in `keep` stays a space. A literal '+'
    // becomes %2B unless listed, so that decoding does not turn it into a space.
    if (KeepAsIs(c, keep)) {
      out[o++] = static_cast<char>(c);
    } else if (c == ' ') {
      out[o++] = '+';
    } else {
      static const char hex[] = "0123456789ABCDEF";
      out[o++] = '%';
      out[o++] = hex[c >> 4];
      out[o++] = hex[c & 15];
    }
  }
  out[o] = '\0';
  if (outLen) *outLen = o;
  return out;
}

void CUrl::Encode(const std::string& in, std::string& out, const char* keep) {
  int n = 0;
  char* p = Encode(in.data(), static_cast<int>(in.size()), &n, keep);
  out.assign(p, n);
  delete[] p;
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works in place: each step writes one byte and reads at least one, so `o` never passes `i`. The
// buffer needs len + 1 bytes, since the final zero lands at buf[len] when nothing shrinks.
int CUrl::Decode(char* buf, int len) {
  int o = 0;
  for (int i = 0; i < len; ++i) {
    char c = buf[i];
    if (c == '+') {
      buf[o++] = ' ';
    } else if (c == '%' && i + 2 < len && HexValue(buf[i + 1]) >= 0 &&
               HexValue(buf[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the character '/'.
      buf[o++] = static_cast<char>(HexValue(buf[i + 1]) * 16 + HexValue(buf[i + 2]));
      i += 2;
    } else {
      buf[o++] = c;
    }
  }
  buf[o] = '\0';
  return o;
}

void CUrl::Decode(const std::string& in, std::string& out) {
  std::string tmp = in;
  // Provides the extra byte that the in-place decoder needs for its terminator.
  tmp.push_back('\0');
  int n = Decode(tmp.data(), static_cast<int>(in.size()));
  // The explicit length keeps zero bytes that came from %00. As the work is done on a copy, `in`
  // and `out` may be the same string.
  out.assign(tmp.data(), n);
}

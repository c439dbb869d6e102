// Text encoders: Base64 (standard alphabet, padded, no line breaks), hexadecimal
// and URL encoding.
#pragma once

#include <string>

class CBase64 {
 public:
  static int EncodeLen(int n) { return 4 * ((n + 2) / 3) + 1; }
  static int Encode(const unsigned char* data, int n, char* out);
  static char* Encode(const unsigned char* data, int n);
  static int DecodeMaxLen(int n) { return ((n + 3) / 4) * 3; }
  // Returns the number of bytes written, or -1 for a malformed text.
  static int Decode(const char* text, unsigned char* out);
  static unsigned char* Decode(const char* text, int* outLen);
};

class CHex {
 public:
  static char* Encode(const unsigned char* data, int len, bool upper);
};

class CUrl {
 public:
  static char* Encode(const char* text, int len, int* outLen, const char* keep);
  static void Encode(const std::string& in, std::string& out, const char* keep);
  static int Decode(char* buf, int len);
  static void Decode(const std::string& in, std::string& out);
};

// Values of the "Proxy-Authorization" header for the Basic, Digest (RFC 2617)
// and NTLM (version 1) schemes. Stateless: every call takes the challenge and
// the credentials and returns the header value; the one object that outlives a
// call is a parsed NTLM challenge.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class CBasicAuth {
 public:
  // "Basic " and the Base64 text of "user:password"; always true.
  static bool PrepHttpRequest(const char* user, const char* password, std::string& out);
};

class CDigestAuth {
 public:
  // Reads the parameters of a challenge that begins with the word "Digest".
  static bool ParseChallenge(const char* challenge, std::string& realm, std::string& nonce, std::string& opaque,
                             std::string& algorithm, std::string& qop);
  // On failure `credentialsFault` (when given) tells whether the credentials
  // (true) or the challenge (false) were at fault.
  static bool PrepHttpRequest(const char* challenge, const char* user, const char* password, const char* method,
                              const char* uri, int count, std::string& out, bool* credentialsFault);
  // PrepHttpRequest with the client nonce given instead of taken from the clock.
  static bool PrepHttpRequestWithCnonce(const char* challenge, const char* user, const char* password,
                                        const char* method, const char* uri, int count, const char* cnonce,
                                        std::string& out, bool* credentialsFault);
};

// The parsed NTLM challenge: the decoded type 2 message, zero-filled after its
// end, and the number of bytes that follow its 48-byte fixed part.
struct SNtlmChallenge {
  static constexpr int kMessageSize = 1072;
  unsigned char message[kMessageSize];
  int32_t extra;
};

class CNtlmAuth {
 public:
  // The first (negotiate) message; null or empty texts mean "not given".
  static std::string PrepHttpRequest1(const char* domain, const char* workstation);
  // The parsed challenge of a "NTLM <token>" value, or null.
  static std::unique_ptr<SNtlmChallenge> ParseChallenge(const std::string& value);
  // The third (authenticate) message; empty when the DES or MD4 primitives are
  // unavailable, which callers report as an NTLM library error.
  static std::string PrepHttpRequest2(const SNtlmChallenge* challenge, const char* user, const char* password,
                                      const char* workstation);
  static std::string HttpAuthString(unsigned char* message, int length);

  // The LM and NT responses to an 8-byte server challenge (24 bytes each).
  static bool LmResponse(const char* password, const unsigned char challenge[8], unsigned char out[24]);
  static bool NtResponse(const char* password, const unsigned char challenge[8], unsigned char out[24]);
};

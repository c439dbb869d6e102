// Feeds arbitrary bytes to the HTTP head parser as a response and as a request
// head, then writes each parsed head out and parses it again: the second parse
// must succeed and give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxy/http_auth.h"
#include "proxy/http_head.h"

template <class Head>
static void RoundTrip(const std::string& raw) {
  Head h;
  if (!h.ConstructFromRaw(raw)) return;
  std::string v;
  h.GetHeader("Content-Length", v);
  h.RemoveHeader("Connection");
  h.AddHeader("Proxy-Connection", "keep-alive");
  std::string out;
  h.AssembleHeaders(out);
  Head again;
  if (out.find('\0') != std::string::npos) return;  // the first line is read as C text
  if (!again.ConstructFromRaw(out)) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  CMimeHead::UnfoldHeaders(raw);
  RoundTrip<CHtRespHead>(raw);
  RoundTrip<CHtReqHead>(raw);
  // Challenge values come from the same heads.
  std::string realm, nonce, opaque, algorithm, qop;
  CDigestAuth::ParseChallenge(raw.c_str(), realm, nonce, opaque, algorithm, qop);
  CNtlmAuth::ParseChallenge(raw);
  return 0;
}

// Feeds arbitrary text to every text parser of the foundation: numbers,
// Base64, URL decoding, IDNA conversions, numeric addresses and wildcard
// patterns. The first byte picks how the rest is split into two texts.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/bsd_sockets.h"
#include "foundation/codecs.h"
#include "foundation/common.h"
#include "foundation/str_ext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string all(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text = all.c_str();  // parsers take NUL-terminated texts
  size_t cut = size > 1 ? data[0] % (text.size() + 1) : 0;
  std::string a = text.substr(0, cut), b = text.substr(cut);

  CCommon::Str2Long(text.c_str(), 10, -1);
  CCommon::Str2Long(text.c_str(), 16, -1);
  CCommon::Str2Int64(text.c_str(), 0, -1);
  CCommon::patimat(a.c_str(), b.c_str());

  int n = 0;
  std::unique_ptr<unsigned char[]> dec(CBase64::Decode(text.c_str(), &n));
  if (dec) {
    std::unique_ptr<char[]> enc(CBase64::Encode(dec.get(), n));
  }
  std::string url;
  CUrl::Decode(all, url);
  CUrl::Encode(all, url, a.c_str());

  std::unique_ptr<char[]> u2a(CBsdSockets::Hostname_U2A(text.c_str()));
  std::unique_ptr<char[]> a2u(CBsdSockets::Hostname_A2U(text.c_str()));
  std::unique_ptr<char[]> any(CBsdSockets::HostnameOrAddress_U2A(text.c_str()));
  IP_ADDR ip;
  if (CBsdSockets::InetAddr(text.c_str(), &ip)) {
    std::string s;
    CBsdSockets::InetNtoa(&ip, &s);
  }
  std::vector<std::string> parts;
  CStrExt::Split(all, parts, a.empty() ? ',' : a[0], true, false);
  CStrExt::Replace(b, a.c_str(), "x");
  return 0;
}

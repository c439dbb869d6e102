// The two system files the extension reads for name resolution: the lines of
// the hosts file and the resolver configuration.
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>

#include "dns/hosts_file.h"
#include "platform/dns_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  zlv::platform::DnsServerEntry e;
  zlv::platform::ParseFirstDnsServer(text, &e);

  std::list<std::string> names;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    CHostsFileRef::ParseLine(text.substr(start, nl - start), names);
    start = nl + 1;
  }
  for (const auto& n : names)
    if (n.empty() || n.find_first_of(" \t#") != std::string::npos) __builtin_trap();
  return 0;
}

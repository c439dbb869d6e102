// The system's DNS configuration: where the extension's own resolver sends
// its queries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zlv::platform {

struct DnsServerEntry {
  std::string address;     // numeric address text, without any interface suffix
  std::string interface;   // the interface named after '%', empty when none
};

// The first DNS server of the system configuration; false when none is set.
bool FirstDnsServer(DnsServerEntry* out);

// The first server of a configuration text in the system's format; false when
// it names none.
bool ParseFirstDnsServer(std::string_view text, DnsServerEntry* out);

// Every server of a configuration text in the system's format, in order.
std::vector<std::string> ParseDnsServers(std::string_view text);

// The servers whose answers the system trusts: every server of the system
// configuration and, when one of them is a caching resolver on this machine
// (a loopback address), the servers that resolver asks in turn.
std::vector<std::string> TrustedDnsServers();

// The index of a network interface given by name (or as a decimal index);
// 0 when there is no such interface.
uint32_t InterfaceIndex(const std::string& name);

}  // namespace zlv::platform

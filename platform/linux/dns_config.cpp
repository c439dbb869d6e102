// The first "nameserver" line of /etc/resolv.conf names the DNS server; a
// scoped IPv6 address there carries its interface after '%'.
#include <net/if.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/dns_config.h"

namespace zlv::platform {

namespace {

constexpr const char* kResolvConf = "/etc/resolv.conf";
// Where the system's caching resolver lists the servers it asks.
constexpr const char* kResolvedUpstream = "/run/systemd/resolve/resolv.conf";

std::string ReadText(const char* path) {
  std::ifstream in(path);
  // An unreadable file becomes empty text, which the parsers treat as one that lists no servers.
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// '\r' counts as blank so that a CRLF line ending does not stick to the address.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Returns false with `out` untouched when no line has the keyword followed by a blank.
bool ParseFirstDnsServer(std::string_view text, DnsServerEntry* out) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    // Moved on before the line is examined, so each `continue` below goes to the next line.
    pos = eol == std::string_view::npos ? text.size() : eol + 1;

    size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    constexpr std::string_view kKey = "nameserver";
    if (line.substr(i, kKey.size()) != kKey) continue;
    i += kKey.size();
    if (i >= line.size() || !IsBlank(line[i])) continue;
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !IsBlank(line[j]) && line[j] != '#' && line[j] != ';') ++j;
    std::string_view token = line.substr(i, j - i);
    // The first nameserver line decides, even when its address is unusable.
    if (token.empty()) return false;
    size_t pct = token.find('%');
    // "fe80::1%eth0" gives "fe80::1" and "eth0"; without '%', `pct` is npos and the whole token is
    // the address.
    out->address = std::string(token.substr(0, pct));
    out->interface = pct == std::string_view::npos ? std::string() : std::string(token.substr(pct + 1));
    return !out->address.empty();
  }
  return false;
}

bool FirstDnsServer(DnsServerEntry* out) { return ParseFirstDnsServer(ReadText(kResolvConf), out); }

// Hands over one line at a time, so an unusable entry is skipped instead of ending the search.
// File order and duplicates are kept; the interface is dropped.
std::vector<std::string> ParseDnsServers(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    DnsServerEntry e;
    if (ParseFirstDnsServer(line, &e)) out.push_back(e.address);
  }
  return out;
}

std::vector<std::string> TrustedDnsServers() {
  std::vector<std::string> out = ParseDnsServers(ReadText(kResolvConf));
  bool local = false;
  for (const std::string& a : out) local |= a.rfind("127.", 0) == 0 || a == "::1";
  if (local)
    for (std::string& a : ParseDnsServers(ReadText(kResolvedUpstream))) out.push_back(std::move(a));
  return out;
}

// Tries `name` as an interface name, then as a decimal index that must belong to an existing
// interface; 0 means neither matched.
uint32_t InterfaceIndex(const std::string& name) {
  if (name.empty()) return 0;
  if (unsigned idx = if_nametoindex(name.c_str()); idx != 0) return idx;
  char* endp = nullptr;
  unsigned long n = std::strtoul(name.c_str(), &endp, 10);
  // The range check comes before the narrowing cast, which could otherwise turn a large number
  // into another interface's index.
  if (*endp != '\0' || n == 0 || n > UINT32_MAX) return 0;
  char buf[IF_NAMESIZE];
  return if_indextoname(static_cast<unsigned>(n), buf) != nullptr ? static_cast<uint32_t>(n) : 0;
}

}  // namespace zlv::platform

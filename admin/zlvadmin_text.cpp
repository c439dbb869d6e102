/*
 * Turns records decoded from the service's answers into printable lines, and turns identifiers and
 * ports typed by the administrator into numbers and bytes. Names, paths and hosts from those
 * records pass through Escape, which relies on PrintableUtf8 to decide which multi-byte sequences
 * may be kept. LogEntry and SshTunnel print their identifiers in the form that ParseEntryId and
 * ParseTunnelId read back, so the two sides must change together. The parsers write their outputs
 * only on success, and nothing is kept between calls.
 */
#include "admin/zlvadmin_text.h"

#include <cstdint>

#include <cstdio>
#include <cstring>

#include "foundation/common.h"
#include "ssh/ssh_error.h"

namespace {

// Each row needs at least one entry in `lines`, because AddRows reads the first one
// unconditionally for a short option.
struct UsageRow {
  const char* option;
  std::vector<const char*> lines;
};

const UsageRow kOptionRows[] = {
    {"-q", {"Print whether Zelvane is enabled."}},
    {"-e", {"Enable Zelvane."}},
    {"-d", {"Disable Zelvane."}},
    {"-s <.zpsx file path>", {"Apply proxifying settings from a .zpsx file."}},
    {"-l [last entry ID]", {"List error log entries. If specified, list only", "entries newer than the specified entry ID."}},
    {"-r", {"Clear the error log."}},
    {"-c", {"Print active connection count and total bytes sent", "and received."}},
    {"-R", {"Reset connection and traffic counters to zero."}},
    {"-a", {"List active proxied connections."}},
    {"-t", {"List active SSH tunnels."}},
    {"-D <tunnel ID>",
     {"Wait for active connections to finish, then", "disconnect the specified SSH tunnel after a delay."}},
    {"-o <option[=value]>", {"Get or set a configuration option."}},
    {"-x <program> <host> <port> [udp]",
     {"Explain which rule decides a connection of the", "program to the host and port (TCP, or UDP with udp)."}},
};

const UsageRow kConfigRows[] = {
    {"ErrorLog", {"Enable error logging."}},
    {"AdminCheck", {"Allow members of the admin group to modify", "the configuration."}},
    {"DisableNagle", {"Disable the Nagle algorithm on TCP sockets", "(recommended)."}},
};

// An option text too long for its column stands on a line of its own.
template <size_t N>
void AddRows(const UsageRow (&rows)[N], std::string& out) {
  for (const UsageRow& r : rows) {
    size_t first = 1;
    // The limit is 23, not 24, so that a padded option is followed by at least one space. Text
    // then starts at column 25 (two spaces plus 23), which the continuation lines match with their
    // 25 blanks. The 32-character "-x" row goes on its own line, and `first` becomes 0 so that its
    // first text line is still printed below.
    if (std::strlen(r.option) < 23)
      out += CCommon::FormatString("  %-23s%s\n", r.option, r.lines[0]);
    else
      out += CCommon::FormatString("  %s\n", r.option), first = 0;
    for (size_t i = first; i < r.lines.size(); ++i) out += CCommon::FormatString("%25s%s\n", "", r.lines[i]);
  }
}

// Length of the UTF-8 sequence at `s[i]` when it is well formed and not a C1
// control; 0 otherwise.
size_t PrintableUtf8(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode ASCII in an overlong
  // form.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // A smaller second byte would be an overlong form of a character that fits in two bytes; the
    // 0x90 bound after 0xF0 does the same for three bytes.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    // Anything higher would lie beyond U+10FFFF, the last Unicode code point.
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read, since a text can end in the middle of a
  // sequence.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  // These are well-formed but act as terminal controls. With 0 returned, Escape writes the bytes
  // one by one: C2 85 becomes "\xc2\x85".
  if (c == 0xC2 && b(i + 1) <= 0x9F) return 0;  // U+0080..U+009F
  return n;
}

// The number of hours, minutes and seconds since `start`.
std::string Elapsed(int64_t start, time_t now) {
  // The start comes from the service's answer: a time in the future counts as
  // zero, and a far past one must not overflow the difference.
  const int64_t n = static_cast<int64_t>(now);
  long long s = 0;
  if (start < n) {
    // Subtracting as unsigned is defined for every pair of values, where the signed difference
    // could overflow for a very negative start.
    uint64_t d = static_cast<uint64_t>(n) - static_cast<uint64_t>(start);
    s = d > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<long long>(d);
  }
  // Hours are not wrapped into days and may grow past two digits: 3725 seconds give "1:02:05",
  // 360000 give "100:00:00".
  return CCommon::FormatString("%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
}

std::string OrNa(const std::string& path) { return path.empty() ? "N/A" : CZlvAdminText::Escape(path); }

std::string Target(const std::string& target, uint32_t port) {
  return CCommon::FormatString("%s:%d", CZlvAdminText::Escape(target).c_str(), static_cast<int>(port));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A non-empty run of hexadecimal digits no greater than `max`.
bool ParseHex(std::string_view s, uint64_t max, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    // Tests before multiplying that v * 16 + d stays within `max`, so the sum cannot wrap even for
    // UINT64_MAX. With max 0x7FFFFFFF and d = 15, v may be at most 0x7FFFFFF. `max` must be at
    // least 15, or the subtraction itself would wrap. Leading zeros are accepted in any number.
    if (d < 0 || v > (max - static_cast<uint64_t>(d)) / 16) return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

}  // namespace

std::string CZlvAdminText::Usage() {
  std::string out = "Usage: zlvadmin <option> [argument]\n\nOptions:\n";
  AddRows(kOptionRows, out);
  out += "\nConfiguration options (-o):\n";
  AddRows(kConfigRows, out);
  out += "\nWhen setting an option, specify true or false as its value.\n";
  return out;
}

// Each threshold is where the larger unit starts to round to 1.00, about 0.995 of it, so "0.99 GB"
// never appears. For example, 1043333 gives "1018.9 KB" and 1043334 gives "1.00 MB"; 1000 already
// gives "1.0 KB".
std::string CZlvAdminText::Size(long long n) {
  if (n > 1068373114) return CCommon::FormatString("%.2f GB", static_cast<double>(n) / 1073741824.0);
  if (n > 1043333) return CCommon::FormatString("%.2f MB", static_cast<double>(n) / 1048576.0);
  if (n > 999) return CCommon::FormatString("%.1f KB", static_cast<double>(n) / 1024.0);
  if (n > 0) return CCommon::FormatString("%d B", static_cast<int>(n));
  if (n == 0) return "0";
  return {};
}

// Line feeds are escaped too, so a name cannot add a forged line to a record.
std::string CZlvAdminText::Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t n = c >= 0x80 ? PrintableUtf8(text, i) : 0;
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    // Only one byte is consumed, so scanning resumes at the next byte and a valid character after
    // a broken sequence is still kept.
    out += CCommon::FormatString("\\x%02x", c);
    ++i;
  }
  return out;
}

std::string CZlvAdminText::LogEntry(const SVC_STAT_LOG_ENTRY& e) {
  char date[64] = "";
  time_t t = static_cast<time_t>(e.time);
  struct tm local {};
  // If the time cannot be converted, `date` stays empty and the record is still printed.
  if (localtime_r(&t, &local) != nullptr) std::strftime(date, sizeof date, "%b %e %T", &local);
  std::string out = CCommon::FormatString("Date: %s\n", date);
  out += "Program: " + OrNa(e.app_path) + "\n";
  out += "Proxy: " + Escape(e.route_name) + "\n";
  out += "Target: " + Target(e.target, e.port) + "\n";
  out += "Message: " + CSshError(e.error).ErrorMessage(nullptr) + "\n";
  // Hexadecimal without padding; "-l" takes this text to list newer entries.
  out += CCommon::FormatString("Entry ID: %x-%llx\n", e.id, static_cast<unsigned long long>(e.time));
  return out;
}

std::string CZlvAdminText::Connection(const SVC_STAT_CONNECTION& c, time_t now) {
  std::string out = "Time: " + Elapsed(c.start_time, now) + "\n";
  out += "Program: " + OrNa(c.app_path) + "\n";
  out += "Proxy: " + Escape(c.route_name) + "\n";
  out += "Target: " + Target(c.target, c.port) + "\n";
  out += "Sent: " + Size(c.sent) + "\n";
  out += "Received: " + Size(c.received) + "\n";
  return out;
}

std::string CZlvAdminText::SshTunnel(const SVC_STAT_SSH_TUNNEL& t, time_t now) {
  std::string out = "Time: " + Elapsed(t.start_time, now) + "\n";
  out += "Proxy: " + Escape(t.proxy_name) + "\n";
  out += "Via: ";
  for (size_t i = 0; i < t.via_names.size(); ++i) out += (i > 0 ? ", " : "") + Escape(t.via_names[i]);
  out += "\n";
  out += "Encryption: " + Escape(t.encryption) + "\n";
  out += "Sent: " + Size(t.sent) + "\n";
  out += "Received: " + Size(t.received) + "\n";
  out += std::string("Permanent: ") + (t.disconnect_scheduled ? "no" : "yes") + "\n";
  out += "Tunnel ID: ";
  // The order matters: 32 digits of the server hash, then 32 of the via hash, which ParseTunnelId
  // splits at the same place.
  for (const unsigned char* h : {t.server_hash, t.via_hash})
    for (int i = 0; i < 16; ++i) out += CCommon::FormatString("%02x", h[i]);
  out += "\n";
  return out;
}

bool CZlvAdminText::ParseEntryId(std::string_view text, uint32_t* id, uint64_t* time) {
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  uint64_t first = 0, second = 0;
  // The split is at the first dash. A second dash falls into the time part, where ParseHex rejects
  // it as a non-digit.
  if (!ParseHex(text.substr(0, dash), 0x7FFFFFFF, &first) || first == 0) return false;
  if (!ParseHex(text.substr(dash + 1), UINT64_MAX, &second) || second == 0) return false;
  *id = static_cast<uint32_t>(first);
  *time = second;
  return true;
}

bool CZlvAdminText::ParseTunnelId(std::string_view text, unsigned char serverHash[16], unsigned char viaHash[16]) {
  if (text.size() != 64) return false;
  // Decoding goes through a local buffer so that a bad digit late in the text leaves both output
  // hashes untouched.
  unsigned char bytes[32];
  for (size_t i = 0; i < 32; ++i) {
    int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  std::copy(bytes, bytes + 16, serverHash);
  std::copy(bytes + 16, bytes + 32, viaHash);
  return true;
}

namespace {


template <size_t N>
std::string NameOf(const char* const (&names)[N], uint32_t value) {
  // A value beyond the table is printed as its number, so an unfamiliar code in the answer cannot
  // index past the end.
  return value < N ? names[value] : CCommon::FormatString("%u", value);
}

struct SChoiceText {
  uint32_t value;
  const char* text;
};

const SChoiceText kNamesTexts[] = {
    {SVC_EXPLAIN::kNamesAddress, "no (the host is an address)"},
    {SVC_EXPLAIN::kNamesLocal, "no (the name is resolved locally)"},
    {SVC_EXPLAIN::kNamesPseudo, "yes (the proxy resolves the name)"},
    {SVC_EXPLAIN::kNamesPseudoLocalFirst, "yes, when local resolution fails (the proxy resolves the name)"},
};

const SChoiceText kKernelTexts[] = {
    {SVC_EXPLAIN::kKernelNotAttached, "not attached (every new connection goes to the service)"},
    {SVC_EXPLAIN::kKernelLeaves, "leaves it to the system at connect()"},
    {SVC_EXPLAIN::kKernelRefuses, "refuses it at connect()"},
    {SVC_EXPLAIN::kKernelToService, "hands it to the service"},
    {SVC_EXPLAIN::kKernelUnclassified, "hands it to the service (it cannot tell the program's file apart)"},
};

template <size_t N>
std::string TextOf(const SChoiceText (&texts)[N], uint32_t value) {
  // Searches by value rather than by position, so the rows may stand in any order; a value with no
  // row is shown as "unknown (N)".
  for (const SChoiceText& t : texts)
    if (t.value == value) return t.text;
  return CCommon::FormatString("unknown (%u)", value);
}

}  // namespace

std::string CZlvAdminText::Explanation(const SVC_EXPLAIN& e) {
  std::string out;
  // Without a matching rule the action, proxy and hops are skipped, but the lines on name
  // resolution and the kernel are still printed.
  if (!e.matched) {
    out += "no rule: direct\n";
  } else {
    out += "Rule: " + Escape(e.rule_name) + "\n";
    out += "Action: " + NameOf(kRuleActionNames, e.action) + "\n";
    if (!e.route_name.empty()) out += "Proxy: " + Escape(e.route_name) + "\n";
    for (size_t i = 0; i < e.hops.size(); ++i) {
      const SVC_EXPLAIN_HOP& h = e.hops[i];
      out += CCommon::FormatString("Hop %zu: %s (%s %s)\n", i + 1, Escape(h.name).c_str(),
                                   NameOf(kProxyTypeNames, h.type).c_str(), Target(h.host, h.port).c_str());
    }
  }
  out += "Pseudo address: " + TextOf(kNamesTexts, e.names) + "\n";
  out += "Kernel: " + TextOf(kKernelTexts, e.kernel) + "\n";
  if (!e.text.empty()) out += "Note: " + Escape(e.text) + "\n";
  return out;
}

bool CZlvAdminText::ParsePort(std::string_view text, uint32_t* port) {
  // Five digits at most keep the value at 99999 or below, so the sum cannot overflow before the
  // range test. "00080" is read as 80, while "000080" is refused for its length.
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v < 1 || v > 65535) return false;
  *port = v;
  return true;
}

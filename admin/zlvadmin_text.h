// The texts of zlvadmin: the usage text, the size format, the records of the
// statistics answers as the administrator reads them, the entry and tunnel
// identifiers typed on the command line, and the escaping that keeps texts
// from the extension (program paths, host names, log texts) from driving the
// terminal.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "control/proto.h"

class CZlvAdminText {
 public:
  // "Usage: zlvadmin <option> [argument]", the options and the configuration
  // options, each row laid out in two columns.
  static std::string Usage();

  // A byte count: "1.00 GB", "1018.9 KB", "999 B", "0"; empty when negative.
  static std::string Size(long long n);

  // Control characters (C0, DEL, C1) and bytes that are not UTF-8 become
  // "\xNN"; everything else is kept.
  static std::string Escape(std::string_view text);

  // One record as its lines; `now` is the current time for the "Time:" line.
  static std::string LogEntry(const SVC_STAT_LOG_ENTRY& e);
  static std::string Connection(const SVC_STAT_CONNECTION& c, time_t now);
  static std::string SshTunnel(const SVC_STAT_SSH_TUNNEL& t, time_t now);
  // The service's answer to an explain request (ok set), as its lines.
  static std::string Explanation(const SVC_EXPLAIN& e);

  // The records joined with one empty line between them.
  template <class T, class F>
  static std::string List(const std::vector<T>& list, F format) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += "\n";
      out += format(list[i]);
    }
    return out;
  }

  // "ID-TIME" in hexadecimal: ID non-zero and at most 0x7fffffff, TIME a
  // non-zero 64-bit number.
  static bool ParseEntryId(std::string_view text, uint32_t* id, uint64_t* time);
  // Exactly 64 hexadecimal digits: the server hash, then the via hash.
  static bool ParseTunnelId(std::string_view text, unsigned char serverHash[16], unsigned char viaHash[16]);
  // A port typed on the command line: decimal digits only, 1 to 65535.
  static bool ParsePort(std::string_view text, uint32_t* port);
};

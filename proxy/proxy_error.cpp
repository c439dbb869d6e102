/*
 * Turns the numeric errors of the proxy protocols into texts, and reply codes from proxies into
 * those numbers. The texts stand in parallel arrays of codes and messages, joined by index, which
 * FindError searches by the low 16 bits of the error. The numbers 1100 to 1150 are shared out
 * without overlap, so the order of the search does not affect the result. The Map functions use
 * fixed offsets, which ties them to the numbering of the arrays.
 */
#include "proxy/proxy_error.h"

// The code list ends with 0 and the text list with a null; an entry added to one needs its partner
// at the same position in the other.
const short CZlvProxyError::socks4ClCodes[] = {1100, 1101, 1102, 0};
const char* const CZlvProxyError::socks4ClMessages[] = {
    "SOCKS4 protocol error.",
    "Invalid destination host name.",
    "Unsupported address type.",
    nullptr,
};

const short CZlvProxyError::socks4Codes[] = {1103, 1104, 1105, 0};
const char* const CZlvProxyError::socks4Messages[] = {
    "Request rejected or failed (91).",
    "Request rejected because SOCKS server cannot connect to identd on the client (92).",
    "Request rejected because the client program and identd report different user-ids (93).",
    nullptr,
};

const short CZlvProxyError::socks5ClCodes[] = {1106, 1107, 1108, 1109, 0};
const char* const CZlvProxyError::socks5ClMessages[] = {
    "SOCKS5 protocol error.",
    "Invalid destination host name.",
    "No acceptable authentication methods.",
    "Authentication failed.",
    nullptr,
};

// The first eight follow the proxy's reply numbers; 1118 takes the replies outside 1 to 8.
const short CZlvProxyError::socks5Codes[] = {1110, 1111, 1112, 1113, 1114, 1115, 1116, 1117, 1118, 0};
const char* const CZlvProxyError::socks5Messages[] = {
    "General SOCKS server failure (1).",
    "Connection not allowed by ruleset (2).",
    "Network unreachable (3).",
    "Host unreachable (4).",
    "Connection refused (5).",
    "TTL expired (6).",
    "Command not supported (7).",
    "Address type not supported (8).",
    "Request rejected or failed.",
    nullptr,
};

const short CZlvProxyError::httpsClCodes[] = {1119, 1120, 1121, 1122, 0};
const char* const CZlvProxyError::httpsClMessages[] = {
    "HTTPS proxy protocol error.",
    "Invalid destination host name.",
    "Invalid logon credentials supplied.",
    "Windows authentication (NTLM) library error.",
    nullptr,
};

const short CZlvProxyError::httpClCodes[] = {1123, 1124, 1125, 1126, 1127, 0};
const char* const CZlvProxyError::httpClMessages[] = {
    "HTTP proxy protocol error.",
    "Invalid destination host name.",
    "Invalid logon credentials supplied.",
    "Windows authentication (NTLM) library error.",
    "I/O error.",
    nullptr,
};

// Sixteen codes stand for 400 to 415 and six for 500 to 505; 1150 takes the other statuses.
const short CZlvProxyError::htCodes[] = {1128, 1129, 1130, 1131, 1132, 1133, 1134, 1135, 1136, 1137, 1138, 1139,
                                         1140, 1141, 1142, 1143, 1144, 1145, 1146, 1147, 1148, 1149, 1150, 0};
const char* const CZlvProxyError::htMessages[] = {
    "Bad Request (400).",
    "Unauthorized (401).",
    "Payment Required (402).",
    "Forbidden (403).",
    "Not Found (404).",
    "Method Not Allowed (405).",
    "Not Acceptable (406).",
    "Unauthorized (407).",
    "Request Time-out (408).",
    "Conflict (409).",
    "Gone (410).",
    "Length Required (411).",
    "Precondition Failed (412).",
    "Request Entity Too Large (413).",
    "Request-URI Too Large (414).",
    "Unsupported Media Type (415).",
    "Internal Server Error (500).",
    "Not Implemented (501).",
    "Bad Gateway (502).",
    "Service Unavailable (503).",
    "Gateway Time-out (504).",
    "HTTP Version Not Supported (505).",
    "HTTP protocol error.",
    nullptr,
};

bool CZlvProxyError::FindError(SErrorDesc* desc) {
  struct Table {
    const short* codes;
    const char* const* messages;
    const char* category;
  };
  static const Table kTables[] = {
      {socks4ClCodes, socks4ClMessages, "SOCKS4 client error"},
      {socks4Codes, socks4Messages, "SOCKS4 error"},
      {socks5ClCodes, socks5ClMessages, "SOCKS5 client error"},
      {socks5Codes, socks5Messages, "SOCKS5 error"},
      {httpsClCodes, httpsClMessages, "HTTPS proxy client error"},
      {httpClCodes, httpClMessages, "HTTP proxy client error"},
      {htCodes, htMessages, "HTTP error"},
  };
  // The upper half of code may hold an errno, as in (errno << 16) + 3, and is ignored here. A low
  // half of 0xFFFF becomes -1, which none of the tables holds, so the base class gets to answer.
  const short low = static_cast<short>(code & 0xFFFF);
  for (const Table& t : kTables) {
    if (const char* m = LookupErrorMessage(t.codes, t.messages, low)) {
      desc->category = t.category;
      desc->message = m;
      return true;
    }
  }
  return CSessionError::FindError(desc);
}

int CZlvProxyError::MapSocks4Error(int status) {
  // Status 92 gives 1104, the text about identd.
  if (status >= 91 && status <= 93) return status + 1012;
  return 1100;
}

int CZlvProxyError::MapSocks5Error(int reply) {
  // Reply 5 gives 1114, the text for a refused connection.
  if (reply >= 1 && reply <= 8) return reply + 1109;
  return 1118;
}

int CZlvProxyError::MapHtError(int status) {
  // Status 407 gives 1135 and 503 gives 1147; one between the ranges, such as 426, gives 1150.
  if (status >= 400 && status <= 415) return status + 728;
  if (status >= 500 && status <= 505) return status + 644;
  return 1150;
}

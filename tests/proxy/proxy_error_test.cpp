// Error codes of the proxy clients: the reply-code mappings and the texts that
// the administrator sees, with the fall-back to the session and socket texts.
#include <gtest/gtest.h>

#include <cerrno>

#include "proxy/proxy_error.h"

namespace {

// Checks the two steps that turn a proxy's refusal into text: static mappers change a protocol's
// reply code into an internal code, and an error object built from such a code yields a message
// and, through a pointer, its category. The tables mix listed codes with ones outside the known
// ranges, which must land on a general error.
TEST(ProxyError, ReplyCodeMappings) {
  // Replies 91 to 93 map to themselves plus 1012; anything else gives 1100, even 90, which SOCKS4
  // uses for success.
  const std::pair<int, int> kSocks4[] = {{91, 1103}, {92, 1104}, {93, 1105}, {90, 1100}, {94, 1100}, {0, 1100}};
  for (auto [in, out] : kSocks4) EXPECT_EQ(out, CZlvProxyError::MapSocks4Error(in)) << in;
  const std::pair<int, int> kSocks5[] = {{1, 1110}, {5, 1114}, {8, 1117}, {0, 1118}, {9, 1118}, {255, 1118}};
  for (auto [in, out] : kSocks5) EXPECT_EQ(out, CZlvProxyError::MapSocks5Error(in)) << in;
  // The 4xx samples are shifted by 728 (407 gives 1135) and the 5xx ones by 644 (505 gives 1149).
  // 416 and 506 lie just past those ranges and fall to 1150, as do 200 and 302.
  const std::pair<int, int> kHttp[] = {{400, 1128}, {403, 1131}, {407, 1135}, {415, 1143}, {416, 1150},
                                       {500, 1144}, {505, 1149}, {506, 1150}, {302, 1150}, {200, 1150}};
  for (auto [in, out] : kHttp) EXPECT_EQ(out, CZlvProxyError::MapHtError(in)) << in;
}

TEST(ProxyError, TextsByCode) {
  struct Case {
    int code;
    const char* category;
    const char* message;
  };
  // The last row packs an errno into the upper 16 bits above a low code of 3, and expects the
  // system's text for that errno.
  const Case kCases[] = {
      {1100, "SOCKS4 client error", "SOCKS4 protocol error."},
      {1102, "SOCKS4 client error", "Unsupported address type."},
      {1103, "SOCKS4 error", "Request rejected or failed (91)."},
      {1105, "SOCKS4 error", "Request rejected because the client program and identd report different user-ids (93)."},
      {1107, "SOCKS5 client error", "Invalid destination host name."},
      {1109, "SOCKS5 client error", "Authentication failed."},
      {1111, "SOCKS5 error", "Connection not allowed by ruleset (2)."},
      {1118, "SOCKS5 error", "Request rejected or failed."},
      {1122, "HTTPS proxy client error", "Windows authentication (NTLM) library error."},
      {1127, "HTTP proxy client error", "I/O error."},
      {1131, "HTTP error", "Forbidden (403)."},
      {1135, "HTTP error", "Unauthorized (407)."},
      {1149, "HTTP error", "HTTP Version Not Supported (505)."},
      {1150, "HTTP error", "HTTP protocol error."},
      {1002, "Session error", nullptr},
      {7, "Socket error", "Connection unexpectedly closed."},
      {(ECONNREFUSED << 16) + 3, "BSD Sockets error", "Connection refused"},
  };
  for (const Case& c : kCases) {
    CZlvProxyError e(c.code);
    std::string category;
    std::string message = e.ErrorMessage(&category);
    EXPECT_EQ(c.category, category) << c.code;
    // A null message means that only the category is checked.
    if (c.message) EXPECT_EQ(c.message, message) << c.code;
  }
  std::string category;
  // 1151 is one past the last code in the table, 1150.
  EXPECT_EQ("n/a", CZlvProxyError(1151).ErrorMessage(&category));
}

}  // namespace

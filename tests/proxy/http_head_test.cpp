// HTTP head parsing and writing: status and request lines, header fields,
// unfolding, lookups and the text written back.
#include <gtest/gtest.h>

#include "proxy/http_head.h"

namespace {

// Feeds raw head text to CHtRespHead and CHtReqHead and checks the parsed parts, the field list
// and the text that AssembleHeaders writes back. The usual path is ConstructFromRaw, then lookups
// or changes to the fields, then AssembleHeaders. Folded text has to go through
// CMimeHead::UnfoldHeaders first, since the parser takes one line as one field.
struct StatusCase {
  const char* line;
  bool ok;
  unsigned version;
  int status;
  const char* reason;
  const char* written;
};

// The version packs major and minor into 16 bits each: 1.1 is 65536 + 1 = 65537, and 1.0 is 65536.
// A major number of 65536 no longer fits and is refused, as is the status 2147483648, one above
// the largest int. In rows with ok false the remaining columns are not compared.
const StatusCase kStatusCases[] = {
    {"HTTP/1.1 407 Proxy Authentication Required", true, 65537, 407, "Proxy Authentication Required",
     "HTTP/1.1 407 Proxy Authentication Required"},
    {"HTTP/1.0 200", true, 65536, 200, "", "HTTP/1.0 200"},
    {"http/1.1 200 OK", true, 65537, 200, "OK", "HTTP/1.1 200 OK"},
    {"HTTP/1.1 200 Connection established", true, 65537, 200, "Connection established",
     "HTTP/1.1 200 Connection established"},
    {"HTTP/1 200 OK", false, 0, 0, "", ""},
    {"HTTP/1.1 abc OK", false, 0, 0, "", ""},
    {"HTTP/1.1", false, 0, 0, "", ""},
    {"HTTP/1.1 ", false, 0, 0, "", ""},
    {"HTTP/65536.0 200 OK", false, 0, 0, "", ""},
    {"HTTP/1.1 2147483648 OK", false, 0, 0, "", ""},
    {"HTTP/1.1 -1 OK", false, 0, 0, "", ""},
    {"ICY 200 OK", false, 0, 0, "", ""},
    {"", false, 0, 0, "", ""},
};

TEST(HttpHead, StatusLinesParseAndWriteBack) {
  for (const StatusCase& c : kStatusCases) {
    SCOPED_TRACE(c.line);
    CHtRespHead h;
    ASSERT_EQ(c.ok, h.ConstructFromRaw(std::string(c.line) + "\r\n\r\n"));
    if (!c.ok) continue;
    EXPECT_EQ(c.version, h.version);
    EXPECT_EQ(c.status, h.status);
    EXPECT_EQ(c.reason, h.reason);
    std::string out;
    h.AssembleHeaders(out);
    // The written line is normalised, not copied: "http/1.1" comes back in capitals, and an empty
    // reason leaves no blank after the status.
    EXPECT_EQ(std::string(c.written) + "\r\n\r\n", out);
  }
}

TEST(HttpHead, RequestLines) {
  CHtReqHead h;
  ASSERT_TRUE(h.ConstructFromRaw("GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ("GET", h.method);
  EXPECT_EQ("http://h/", h.uri);
  EXPECT_EQ("HTTP/1.1", h.version);
  // The version is all the rest of the line.
  ASSERT_TRUE(h.ConstructFromRaw("GET / HTTP/1.1 extra\r\n\r\n"));
  EXPECT_EQ("HTTP/1.1 extra", h.version);
  // Both blanks of a request line are required: one missing part makes the whole head fail.
  EXPECT_FALSE(h.ConstructFromRaw("GET /\r\n\r\n"));
  EXPECT_FALSE(h.ConstructFromRaw("GET\r\n\r\n"));
  // A head without any CR LF is its first line alone.
  ASSERT_TRUE(h.ConstructFromRaw("GET / HTTP/1.0"));
  EXPECT_TRUE(h.headers.empty());
}

TEST(HttpHead, FieldValuesAreTrimmedAndNamesKept) {
  CHtReqHead h;
  ASSERT_TRUE(h.ConstructFromRaw(
      "GET / HTTP/1.1\r\nContent-Length:0\r\nX-A:   b  \r\nx-empty:\r\nURL: http://a:b/\r\n\r\n"));
  ASSERT_EQ(4u, h.headers.size());
  EXPECT_EQ("Content-Length", h.headers[0].name);
  EXPECT_EQ("0", h.headers[0].value);
  EXPECT_EQ("b", h.headers[1].value);
  EXPECT_EQ("", h.headers[2].value);
  EXPECT_EQ("http://a:b/", h.headers[3].value);
}

// Each line is one field: a line without a colon is dropped and never hides
// the name of the field after it, so removing that field removes it.
TEST(HttpHead, FieldsAreParsedPerLine) {
  struct Case {
    const char* raw;
    const char* written;  // after removing Proxy-Authorization
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nbogus\r\nA: 1\r\n\r\n", "GET / HTTP/1.1\r\nA: 1\r\n\r\n"},
      {"GET http://h/ HTTP/1.1\r\nX\r\nProxy-Authorization: Basic dTpw\r\n\r\n", "GET http://h/ HTTP/1.1\r\n\r\n"},
      {"GET http://h/ HTTP/1.1\r\nX\r\nproxy-authorization:x\r\nB: 2\r\n\r\n",
       "GET http://h/ HTTP/1.1\r\nB: 2\r\n\r\n"},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\nC: after the end\r\n", "GET / HTTP/1.1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    CHtReqHead h;
    ASSERT_TRUE(h.ConstructFromRaw(c.raw)) << c.raw;
    // The name matches in any case, so the lower-case spelling in the third row goes too. In rows
    // without the field the call changes nothing.
    h.RemoveHeader("Proxy-Authorization");
    std::string out;
    h.AssembleHeaders(out);
    EXPECT_EQ(c.written, out) << c.raw;
  }
}

TEST(HttpHead, UnfoldingJoinsContinuationLines) {
  std::string raw = "HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\nX-B: a\r\n\tb\r\n\r\n";
  // Must run before parsing, which would drop " two" as a line without a colon. Only the line
  // break is removed; the blank or tab that starts the continuation stays in the value.
  CMimeHead::UnfoldHeaders(raw);
  CHtRespHead h;
  ASSERT_TRUE(h.ConstructFromRaw(raw));
  std::string v;
  ASSERT_TRUE(h.GetHeader("x-a", v));
  EXPECT_EQ("one two", v);
  ASSERT_TRUE(h.GetHeader("X-B", v));
  EXPECT_EQ("a\tb", v);
}

TEST(HttpHead, LookupIgnoresCaseFirstWinsRemoveTakesAll) {
  CHtRespHead h;
  ASSERT_TRUE(h.ConstructFromRaw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX: y\r\ncontent-length: 7\r\n\r\n"));
  std::string v;
  ASSERT_TRUE(h.GetHeader("content-length", v));
  EXPECT_EQ("5", v);
  h.RemoveHeader("CONTENT-LENGTH");
  EXPECT_FALSE(h.GetHeader("Content-Length", v));
  // A new field goes to the end, behind those that were parsed.
  h.AddHeader("Connection", "close");
  std::string out;
  h.AssembleHeaders(out);
  EXPECT_EQ("HTTP/1.1 200 OK\r\nX: y\r\nConnection: close\r\n\r\n", out);
}

TEST(HttpHead, ConstructEmptiesFieldsAndWrites) {
  CHtReqHead h;
  ASSERT_TRUE(h.ConstructFromRaw("GET / HTTP/1.1\r\nA: b\r\n\r\n"));
  // The object still holds "A: b" from the parsed request. If Construct kept it, the field would
  // be sent with the CONNECT.
  h.Construct("CONNECT", "example.org:443", "HTTP/1.0");
  h.AddHeader("Content-Length", "0");
  std::string out;
  h.AssembleHeaders(out);
  EXPECT_EQ("CONNECT example.org:443 HTTP/1.0\r\nContent-Length: 0\r\n\r\n", out);
}

}  // namespace

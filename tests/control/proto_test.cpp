// The control protocol's wire format: byte-exact encodings of the pieces and
// of one message of every kind, decoding back, and rejection of every
// truncated or out-of-range message with the protocol violation code.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "control/proto.h"
#include "foundation/common.h"

namespace {

using P = CInternalAppProto;
using M = CZlvProtoMnpl;

// Renders the filled part of a buffer, b.len bytes, as lower-case hex with the high four bits of
// each byte first, so 0x5a gives "5a". An empty buffer gives an empty string.
std::string Hex(const CReallocBuffer& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < b.len; ++i) {
    s += d[b.data[i] >> 4];
    s += d[b.data[i] & 15];
  }
  return s;
}

// Strips white space so that expected encodings can be written in groups, one per field, and still
// compare equal to the unbroken output of Hex.
std::string Squeeze(const std::string& spaced) {
  std::string s;
  for (char c : spaced)
    if (!std::isspace(static_cast<unsigned char>(c))) s += c;
  return s;
}

// Spells out the 12-byte message head by hand: four magic bytes, the version 1 as a little-endian
// dword, then the body size. Head(36) therefore ends in 24000000. The magic and version are
// literals, so a change to either in the protocol code fails the cases here.
std::string Head(int bodySize) {
  CReallocBuffer b;
  P::AddDword(static_cast<uint32_t>(bodySize), &b);
  return "5a4c564d01000000" + Hex(b);
}

// Takes the address as a number with the first octet on top: 0x0A000001 is 10.0.0.1. The wire form
// is little-endian, so the same address appears as 0100000a in the expected strings.
IP_ADDR V4(uint32_t v) {
  IP_ADDR ip;
  ip.SetV4(v);
  return ip;
}

// Sets just five fields and leaves the rest at their defaults. The expected hex of the first proxy
// case spells out those defaults as zeros, so a changed default in PROXY_SERVER shows up there.
PROXY_SERVER Socks5NoAuth() {
  PROXY_SERVER p;
  p.name = "s";
  p.type = PROXY_SERVER::kSocks5;
  p.host = "h";
  p.port = 1080;
  return p;
}

// The body it encodes to has 36 bytes: two leading dwords (8), the path (4+2), the target's type
// and name (4+4+1), the port (4), the route name (4+1) and a proxy count of 0 (4). Changing a text
// here means changing Head(36) and the hex in both tunnel request cases.
SVC_TUNN SampleTunn() {
  SVC_TUNN t;
  t.app_path = "/a";
  t.target.type = UNI_HOSTNAME::kName;
  t.target.hostname = "t";
  t.port = 80;
  t.route_name = "r";
  return t;
}

// One encoded entry takes 48 bytes: 4 for the id, 8 for the time, 6+5+5 for the three texts, 4 for
// the port and 8+8 for the byte counts. With the list's leading count that makes the 52 in the
// expected head.
SVC_STAT_CONNECTION SampleConnection() {
  SVC_STAT_CONNECTION c;
  c.id = 7;
  c.start_time = 0x5f000000;
  c.app_path = "/a";
  c.route_name = "r";
  c.target = "t";
  c.port = 443;
  c.sent = 1;
  c.received = 2;
  return c;
}

// Gives the two hashes different fill bytes, so an encoder or decoder that swaps them is noticed.
// An entry takes 89 bytes, 32 of them the hashes, which gives a body of 93 with the list's count.
SVC_STAT_SSH_TUNNEL SampleSshTunnel() {
  SVC_STAT_SSH_TUNNEL t;
  t.id = 1;
  t.start_time = 2;
  t.proxy_name = "p";
  t.via_names = {"a", "b"};
  t.encryption = "x";
  t.channels = 3;
  t.sent = 4;
  t.received = 5;
  t.disconnect_scheduled = true;
  for (int i = 0; i < 16; ++i) {
    t.server_hash[i] = 0x11;
    t.via_hash[i] = 0x22;
  }
  return t;
}

// The error value packs 61 into the upper 16 bits and 3 into the lower ones. That is 0x003d0003,
// sent little-endian as 03003d00.
SVC_STAT_LOG_ENTRY SampleLogEntry() {
  SVC_STAT_LOG_ENTRY e;
  e.id = 2;
  e.time = 3;
  e.app_path = "/a";
  e.route_name = "r";
  e.target = "t";
  e.port = 80;
  e.error = (61 << 16) + 3;
  return e;
}

// A default key as it appears inside a proxy entry: the type, the lengths of the empty public and
// private blobs, the flag for an encrypted private blob and one more empty length, 17 bytes in
// all. Each proxy entry carries two keys, so it appears twice where neither is set.
const std::string kKey0 = "00000000 00000000 00000000 00 00000000";

// One row of the encoding table. The build function appends to a buffer that starts out empty, and
// the whole buffer must equal the expected hex, so extra bytes at the end fail as well.
struct EncodingCase {
  const char* what;
  std::function<void(CReallocBuffer*)> build;
  std::string expected;  // hex, spaces ignored
};

// Compares against hand-written hex and not against the decoder, because an error made alike in
// encoder and decoder would pass a round trip.
TEST(ControlProtoEncoding, PiecesAndEveryMessageAreByteExact) {
  const std::vector<EncodingCase> cases = {
      {"empty string", [](auto* b) { std::string s; P::AddStr(&s, b); }, "00000000"},
      {"empty buffer", [](auto* b) { CReallocBuffer e; P::AddRb(&e, b); }, "00000000"},
      {"IPv4 10.0.0.1", [](auto* b) { IP_ADDR ip = V4(0x0A000001); P::AddIpAddr(&ip, b); }, "01 0100000a"},
      {"IPv6 loopback, scope 0",
       [](auto* b) {
         // Address bytes travel in network order, unlike the integers around them, so the 1 stays
         // last. The scope follows as a dword of its own even when it is 0.
         IP_ADDR ip;
         unsigned char a[16] = {};
         a[15] = 1;
         ip.SetV6(a);
         P::AddIpAddr(&ip, b);
       },
       "00 00000000000000000000000000000001 00000000"},
      {"TCP address 127.0.0.1:8080",
       [](auto* b) {
         // The port takes a full dword although it fits in 16 bits: 8080 is 0x1f90 and is sent as
         // 901f0000.
         TCP_ADDR a{V4(0x7F000001), 8080};
         P::AddTcpAddr(&a, b);
       },
       "01 0100007f 901f0000"},
      {"word and int64",
       [](auto* b) {
         // A negative value checks that all eight bytes are written with the sign kept: -2 is fe
         // followed by seven ff bytes.
         P::AddWord(0x1234, b);
         P::AddInt64(-2, b);
       },
       "3412 feffffffffffffff"},
      {"empty host", [](auto* b) { UNI_HOSTNAME h; M::AddUniHostName(&h, b); }, "00000000"},
      {"host name",
       [](auto* b) {
         UNI_HOSTNAME h;
         h.type = UNI_HOSTNAME::kName;
         h.hostname = "ab";
         M::AddUniHostName(&h, b);
       },
       "01000000 02000000 6162"},
      {"host IPv4",
       [](auto* b) {
         // In a host the kind is told by the leading dword, here 2, so the address follows without
         // the one-byte tag that AddIpAddr puts in front.
         UNI_HOSTNAME h;
         IP_ADDR ip = V4(0x0A000001);
         h.FromIp(&ip);
         M::AddUniHostName(&h, b);
       },
       "02000000 0100000a"},
      {"host IPv6 with scope",
       [](auto* b) {
         // Both ends of the address and the scope are non-zero, so reversed bytes or a dropped
         // scope would change the output.
         UNI_HOSTNAME h;
         h.type = UNI_HOSTNAME::kIpv6;
         h.ipv6[0] = 0xfe;
         h.ipv6[1] = 0x80;
         h.ipv6[15] = 9;
         h.scope_id = 2;
         M::AddUniHostName(&h, b);
       },
       "03000000 fe800000000000000000000000000009 02000000"},
      {"one SOCKS5 proxy without authentication",
       [](auto* b) {
         CProxyServers l;
         l.Add(Socks5NoAuth());
         M::AddProxyServers(&l, b);
       },
       "01000000  01000000 73  03000000  01000000 68  38040000  00000000  00000000  00  00000000  00 " + kKey0 + " " +
           kKey0 + " 00000000 00"},
      {"proxy with methods, secrets and a key",
       [](auto* b) {
         // Sets the fields that the plain SOCKS5 case leaves at zero, to show where each one sits
         // in the entry. The second key stays unset and is still sent, as kKey0.
         CProxyServers l;
         PROXY_SERVER p = Socks5NoAuth();
         p.type = PROXY_SERVER::kSsh2;
         // The key method is put before the password method on purpose of order: the values 1 and
         // 0 must come out as listed, not sorted.
         p.auth_methods = {PROXY_SERVER::kAuthKey, PROXY_SERVER::kAuthPassword};
         p.username = "u";
         p.socks4_user_set = true;
         p.password = "pw";
         p.password_encrypted = true;
         p.key.type = SSH_KEY_BLOB::kSsh2Rsa;
         std::memcpy(p.key.public_blob.GetBuffer(2), "PK", 2);
         p.key.private_encrypted = true;
         p.preferred_cipher = "c";
         p.enable_compression = true;
         // The comment has no place in the expected hex, so this line checks that the encoder
         // leaves it out.
         p.comment = "not carried";
         l.Add(p);
         M::AddProxyServers(&l, b);
       },
       "01000000  01000000 73  05000000  01000000 68  38040000  02000000 01000000 00000000  01000000 75  01"
       "  02000000 7077  01  02000000 02000000 504b 00000000 01 00000000 " +
           kKey0 + " 01000000 63 01"},
      {"tunnel request", [](auto* b) { SVC_TUNN t = SampleTunn(); M::SetSvcTunn(&t, false, b); },
       Head(36) + "00000000 00000000 02000000 2f61 01000000 01000000 74 50000000 01000000 72 00000000"},
      {"acknowledged tunnel request", [](auto* b) { SVC_TUNN t = SampleTunn(); M::SetSvcTunn(&t, true, b); },
       Head(36) + "01000000 00000000 02000000 2f61 01000000 01000000 74 50000000 01000000 72 00000000"},
      {"counters request", [](auto* b) { M::SetSvcStat(kStatCounts, nullptr, b); }, Head(8) + "02000000 00000000"},
      {"log request newer than an entry",
       [](auto* b) {
         // A log request names the last entry the caller has by its number and time. The payload
         // is 4+8 bytes and follows the two codes, hence a body of 20.
         CReallocBuffer payload;
         P::AddDword(5, &payload);
         P::AddInt64(0x1122334455667788, &payload);
         M::SetSvcStat(kStatLog, &payload, b);
       },
       Head(20) + "02000000 03000000 05000000 8877665544332211"},
      {"disable proxying", [](auto* b) { SVC_CFG_DISABLED c{true}; M::SetSvcCfgDisabled(&c, b); },
       Head(9) + "03000000 00000000 01"},
      {"options",
       [](auto* b) {
         SVC_CFG_MISC_VARS c;
         // The options go out as one byte each in declaration order, and alternating values expose
         // two neighbours that are swapped. The two codes and four options make 12 bytes.
         c.vars = {true, false, true, false};
         M::SetSvcCfgMiscVars(&c, b);
       },
       Head(12) + "03000000 02000000 01000100"},
      {"rule set", [](auto* b) { SVC_CFG_PREFS c{"/tmp/x"}; M::SetSvcCfgPrefs(&c, b); },
       Head(18) + "03000000 03000000 06000000 2f746d702f78"},
      {"schedule SSH disconnect",
       [](auto* b) {
         // The two hashes count up from 00 and from f0, so each of the 32 bytes is distinct and a
         // swap, a shift or a repeated byte cannot go unnoticed.
         unsigned char s[16], v[16];
         for (int i = 0; i < 16; ++i) {
           s[i] = static_cast<unsigned char>(i);
           v[i] = static_cast<unsigned char>(0xf0 + i);
         }
         M::SetScheduleDisconnect(s, v, b);
       },
       Head(40) + "04000000 01000000 000102030405060708090a0b0c0d0e0f f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"},
      {"clear log", [](auto* b) { M::SetResetLog(b); }, Head(8) + "04000000 02000000"},
      {"reset counters", [](auto* b) { M::SetResetCounts(b); }, Head(8) + "04000000 03000000"},
      {"tunnel endpoint",
       [](auto* b) {
         // Answers carry no request code, so the body is the address alone: 1+4+4 bytes. Port
         // 40000 is 0x9c40, sent as 409c0000.
         SVC_ADDR a{{V4(0x7F000001), 40000}};
         M::SetSvcAddr(&a, b);
       },
       Head(9) + "01 0100007f 409c0000"},
      {"result with text",
       [](auto* b) {
         // The ok field is left at its default, which the expected hex shows to be 0. The trailing
         // zero dword is the length of the empty data buffer, sent even when there is nothing in
         // it.
         SVC_RES r;
         r.text = "no";
         M::SetSvcRes(&r, b);
       },
       Head(14) + "00000000 02000000 6e6f 00000000"},
      {"counters", [](auto* b) { SVC_STAT_COUNTS c{3, 1000, -1}; M::SetStatCounts(&c, b); },
       Head(20) + "03000000 e803000000000000 ffffffffffffffff"},
      {"connection list",
       [](auto* b) {
         std::vector<SVC_STAT_CONNECTION> l = {SampleConnection()};
         M::SetStatConnections(&l, b);
       },
       Head(52) + "01000000 07000000 0000005f00000000 02000000 2f61 01000000 72 01000000 74 bb010000 "
                  "0100000000000000 0200000000000000"},
      {"SSH tunnel list",
       [](auto* b) {
         std::vector<SVC_STAT_SSH_TUNNEL> l = {SampleSshTunnel()};
         M::SetStatSshTunnels(&l, b);
       },
       Head(93) + "01000000 01000000 0200000000000000 01000000 70 02000000 01000000 61 01000000 62 01000000 78 "
                  "03000000 0400000000000000 0500000000000000 01 " +
           std::string(32, '1') + std::string(32, '2')},
      {"log entry list",
       [](auto* b) {
         std::vector<SVC_STAT_LOG_ENTRY> l = {SampleLogEntry()};
         M::SetStatLogEntries(&l, b);
       },
       Head(40) + "01000000 02000000 0300000000000000 02000000 2f61 01000000 72 01000000 74 50000000 03003d00"},
      {"empty log entry list",
       [](auto* b) {
         // An empty list is still a message of four bytes, its count of 0, and not an empty body.
         std::vector<SVC_STAT_LOG_ENTRY> l;
         M::SetStatLogEntries(&l, b);
       },
       Head(4) + "00000000"},
  };
  for (const auto& c : cases) {
    CReallocBuffer b;
    c.build(&b);
    EXPECT_EQ(Squeeze(c.expected), Hex(b)) << c.what;
  }
}

// The size in the head is checked before a body is read, so the bound is tested on both sides:
// kMaxProtoBodySize passes and one byte more is refused.
TEST(ControlProtoHead, MagicVersionAndBodyBound) {
  struct Case {
    const char* what;
    std::string head;
    bool ok;
    int size;
  };
  // The size ffffffff would be -1 as a signed int and so could slip below a plain upper bound; it
  // has to be refused too.
  const std::vector<Case> cases = {
      {"body size 0", Head(0), true, 0},
      {"ordinary", Head(36), true, 36},
      {"largest allowed", Head(kMaxProtoBodySize), true, kMaxProtoBodySize},
      {"above the bound", Head(kMaxProtoBodySize + 1), false, 0},
      {"size with the sign bit", "5a4c564d01000000ffffffff", false, 0},
      {"version 2", "5a4c564d0200000000000000", false, 0},
      {"wrong magic", "5a4c564e0100000000000000", false, 0},
  };
  for (const auto& c : cases) {
    unsigned char head[12];
    // Turns each pair of hex digits back into a byte. Every head in the table must hold 24 digits
    // for the 12 bytes read here.
    for (int i = 0; i < 12; ++i) head[i] = static_cast<unsigned char>(std::stoi(c.head.substr(2 * i, 2), nullptr, 16));
    // Starting at -1 shows that an accepted head really writes the size, also for a body of 0
    // bytes.
    int size = -1;
    EXPECT_EQ(c.ok, M::ParseZlvProtoHead_GetMsgSize(head, &size)) << c.what;
    // The size is compared for accepted heads only; what a refused head leaves in it is not part
    // of what this test demands.
    if (c.ok) EXPECT_EQ(c.size, size) << c.what;
  }
}

// The body of a complete message, after skip bytes (request code, sub-code).
std::vector<unsigned char> Body(const CReallocBuffer& msg, int skip) {
  // Starts behind the head plus the codes the server would already have consumed. The skip must
  // not exceed the body's length, or the range would run backwards.
  return std::vector<unsigned char>(msg.data + kProtoHeadSize + skip, msg.data + msg.len);
}

// Turns the int exceptions of the decoders into a return value, with 0 for a decode that ran
// through. Exceptions of another type are not caught and reach gtest as a failure.
int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (int code) {
    return code;
  }
  return 0;
}

// Pairs an encoded body with a function that decodes it and checks the fields. That function runs
// once on the whole body and then again on each shorter one.
struct DecodeCase {
  const char* what;
  std::vector<unsigned char> body;
  std::function<void(CInternalAppProto::Bytes)> decode;  // decodes and checks the fields
};

// Encodes each message with M, decodes it and checks the fields, then cuts the same body at every
// length. The cases run after all are collected, so whatever a decode function captures by
// reference has to live to the end of the test.
TEST(ControlProtoDecoding, RoundTripsAndRejectsEveryTruncation) {
  CReallocBuffer m;
  std::vector<DecodeCase> cases;
  // Files the message now in m as a case. The skip says how much the decoder expects to be gone: 4
  // for the request code, 8 for code and sub-code, 0 for answers.
  auto add = [&](const char* what, int skip, std::function<void(CInternalAppProto::Bytes)> decode) {
    cases.push_back({what, Body(m, skip), std::move(decode)});
    // The encoders append, so m has to be emptied here or the next message would land behind this
    // one.
    m.ReleaseBuffer();
  };

  SVC_TUNN t = SampleTunn();
  IP_ADDR v6;
  // The remaining twelve bytes are zero, which makes the address 2001:db8::.
  unsigned char a6[16] = {0x20, 0x01, 0x0d, 0xb8};
  v6.SetV6(a6, 0);
  t.target.FromIp(&v6);
  t.proxies.Add(Socks5NoAuth());
  // One hop with a method and a password gives the truncation loop nested lists and texts to cut
  // through, not just flat fields.
  t.proxies.back()->auth_methods = {PROXY_SERVER::kAuthPassword};
  t.proxies.back()->password = "secret";
  M::SetSvcTunn(&t, false, &m);
  add("tunnel request", 4, [&](auto b) {
    SVC_TUNN d;
    M::GetSvcTunn(b, &d);
    EXPECT_EQ("/a", d.app_path);
    EXPECT_EQ(UNI_HOSTNAME::kIpv6, d.target.type);
    EXPECT_EQ(0, std::memcmp(a6, d.target.ipv6, 16));
    EXPECT_EQ(80u, d.port);
    EXPECT_EQ("r", d.route_name);
    // The assertion leaves just this decode function when it fails, which keeps the indexing below
    // from reading an empty list.
    ASSERT_EQ(1u, d.proxies.size());
    EXPECT_EQ("secret", d.proxies[0]->password);
    EXPECT_EQ(std::vector<uint32_t>{PROXY_SERVER::kAuthPassword}, d.proxies[0]->auth_methods);
  });

  SVC_ADDR addr{{V4(0x7F000001), 40000}};
  M::SetSvcAddr(&addr, &m);
  add("endpoint", 0, [](auto b) {
    SVC_ADDR d;
    M::GetSvcAddr(b, &d);
    EXPECT_EQ(0x7F000001u, d.addr.ip.v4());
    EXPECT_EQ(40000, d.addr.port);
  });

  SVC_RES res;
  res.ok = 1;
  res.text = "fine";
  std::memcpy(res.data.GetBuffer(3), "abc", 3);
  M::SetSvcRes(&res, &m);
  add("result", 0, [](auto b) {
    SVC_RES d;
    M::GetSvcRes(b, &d);
    EXPECT_EQ(1u, d.ok);
    EXPECT_EQ("fine", d.text);
    EXPECT_EQ(3, d.data.len);
  });

  SVC_STAT_COUNTS counts{3, 1000, -1};
  M::SetStatCounts(&counts, &m);
  add("counters", 0, [](auto b) {
    SVC_STAT_COUNTS d;
    M::GetStatCounts(b, &d);
    EXPECT_EQ(3u, d.connections);
    EXPECT_EQ(1000, d.sent);
    EXPECT_EQ(-1, d.received);
  });

  // Two entries, with the checks on the second, show that decoding the first one stops exactly
  // where the next begins.
  std::vector<SVC_STAT_CONNECTION> conns = {SampleConnection(), SampleConnection()};
  M::SetStatConnections(&conns, &m);
  add("connections", 0, [](auto b) {
    std::vector<SVC_STAT_CONNECTION> d;
    M::GetStatConnections(b, &d);
    ASSERT_EQ(2u, d.size());
    EXPECT_EQ("t", d[1].target);
    EXPECT_EQ(2, d[1].received);
  });

  std::vector<SVC_STAT_SSH_TUNNEL> tunnels = {SampleSshTunnel()};
  M::SetStatSshTunnels(&tunnels, &m);
  add("SSH tunnels", 0, [](auto b) {
    std::vector<SVC_STAT_SSH_TUNNEL> d;
    M::GetStatSshTunnels(b, &d);
    ASSERT_EQ(1u, d.size());
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), d[0].via_names);
    EXPECT_TRUE(d[0].disconnect_scheduled);
    EXPECT_EQ(0x22, d[0].via_hash[15]);
  });

  std::vector<SVC_STAT_LOG_ENTRY> entries = {SampleLogEntry()};
  M::SetStatLogEntries(&entries, &m);
  add("log entries", 0, [](auto b) {
    std::vector<SVC_STAT_LOG_ENTRY> d;
    M::GetStatLogEntries(b, &d);
    ASSERT_EQ(1u, d.size());
    EXPECT_EQ((61 << 16) + 3, d[0].error);
  });

  SVC_CFG_MISC_VARS vars;
  // The opposite pattern to the encoding test, so between the two tests each option is seen both
  // set and clear.
  vars.vars = {false, true, false, true};
  M::SetSvcCfgMiscVars(&vars, &m);
  add("options", 8, [](auto b) {
    SVC_CFG_MISC_VARS d;
    M::GetSvcCfgMiscVars(b, &d);
    EXPECT_FALSE(d.vars.update_notifications);
    EXPECT_TRUE(d.vars.error_log);
    EXPECT_FALSE(d.vars.admin_check);
    EXPECT_TRUE(d.vars.disable_nagle);
  });

  SVC_CFG_PREFS prefs{"/tmp/rules"};
  M::SetSvcCfgPrefs(&prefs, &m);
  add("rule set", 8, [](auto b) {
    SVC_CFG_PREFS d;
    M::GetSvcCfgPrefs(b, &d);
    EXPECT_EQ("/tmp/rules", d.path);
  });

  SVC_CFG_DISABLED disabled{true};
  M::SetSvcCfgDisabled(&disabled, &m);
  add("disabled", 8, [](auto b) {
    SVC_CFG_DISABLED d;
    M::GetSvcCfgDisabled(b, &d);
    EXPECT_TRUE(d.disabled);
  });

  unsigned char s[16] = {1}, v[16] = {2};
  M::SetScheduleDisconnect(s, v, &m);
  add("schedule disconnect", 8, [](auto b) {
    unsigned char ds[16], dv[16];
    M::GetScheduleDisconnect(b, ds, dv);
    EXPECT_EQ(1, ds[0]);
    EXPECT_EQ(2, dv[0]);
  });

  SVC_EXPLAIN_REQ question{"/usr/bin/curl", "www.example", 443, true};
  M::SetSvcExplain(&question, &m);
  add("explain request", 8, [](auto b) {
    SVC_EXPLAIN_REQ d;
    M::GetSvcExplain(b, &d);
    EXPECT_EQ("/usr/bin/curl", d.app_path);
    EXPECT_EQ("www.example", d.host);
    EXPECT_EQ(443u, d.port);
    EXPECT_TRUE(d.udp);
  });

  SVC_EXPLAIN answer;
  answer.ok = 1;
  answer.text = "note";
  answer.matched = true;
  answer.rule_name = "office";
  answer.action = ROUTING_RULE::kTunnel;
  answer.route_name = "chain";
  // The hops differ in type, host form and port, and the checks below look at fields from both.
  answer.hops = {{"a", PROXY_SERVER::kHttps, "10.0.0.1", 3128}, {"b", PROXY_SERVER::kHttp, "proxy", 8080}};
  answer.names = SVC_EXPLAIN::kNamesPseudo;
  answer.kernel = SVC_EXPLAIN::kKernelToService;
  M::SetExplain(&answer, &m);
  add("explain answer", 0, [](auto b) {
    SVC_EXPLAIN d;
    M::GetExplain(b, &d);
    EXPECT_EQ(1u, d.ok);
    EXPECT_EQ("note", d.text);
    EXPECT_TRUE(d.matched);
    EXPECT_EQ("office", d.rule_name);
    EXPECT_EQ("chain", d.route_name);
    ASSERT_EQ(2u, d.hops.size());
    EXPECT_EQ("proxy", d.hops[1].host);
    EXPECT_EQ(8080u, d.hops[1].port);
    EXPECT_EQ(PROXY_SERVER::kHttps, d.hops[0].type);
    EXPECT_EQ(SVC_EXPLAIN::kNamesPseudo, d.names);
    EXPECT_EQ(SVC_EXPLAIN::kKernelToService, d.kernel);
  });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The uncut body must decode without an exception; the field checks inside the decode function
    // run during this call.
    EXPECT_EQ(0, CodeOf([&] { c.decode(c.body); }));
    // Every shorter body ends inside a field. The copy lives on the heap with
    // exactly its length, so AddressSanitizer catches any read beyond it.
    for (size_t n = 0; n < c.body.size(); ++n) {
      std::vector<unsigned char> cut(c.body.begin(), c.body.begin() + static_cast<std::ptrdiff_t>(n));
      cut.shrink_to_fit();
      // The decoder has to throw before the field checks are reached. If it returned normally,
      // they would run on half-filled data and the code here would be 0.
      int code = CodeOf([&] { c.decode(cut); });
      EXPECT_EQ(kProtoViolation, code) << "a body cut to " << n << " bytes";
    }
  }
}

// Feeds hand-made bodies that the encoders would not produce, mostly in pairs: the last accepted
// value and the first refused one.
TEST(ControlProtoDecoding, OutOfRangeValuesAndCounts) {
  auto bytes = [](const std::string& hex) {
    std::string h = Squeeze(hex);
    std::vector<unsigned char> v;
    // Reads the digits in pairs, so "50000000" becomes the bytes 50 00 00 00, the little-endian
    // dword 80.
    for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return v;
  };
  struct Case {
    const char* what;
    std::string hex;
    std::function<void(CInternalAppProto::Bytes)> decode;
    // The expected result of CodeOf, where 0 means the body is accepted.
    int code;
  };
  auto addr = [](auto b) {
    SVC_ADDR a;
    M::GetSvcAddr(b, &a);
  };
  auto logs = [](auto b) {
    std::vector<SVC_STAT_LOG_ENTRY> l;
    M::GetStatLogEntries(b, &l);
    // Reached only if decoding did not throw, so it covers the counts of 0 and below: both have to
    // give an empty list.
    EXPECT_TRUE(l.empty());
  };
  auto host = [](auto b) {
    UNI_HOSTNAME h;
    int pos = 0;
    M::GetUniHostName(b, &pos, &h);
  };
  auto explain = [](auto b) {
    SVC_EXPLAIN_REQ r;
    M::GetSvcExplain(b, &r);
  };
  // Explain requests come from any local user: texts beyond their bounds are
  // refused before anything is made of them.
  auto text = [](size_t n) {
    // Writes a length prefix and that many bytes of 0x66. For 4096, which is 0x1000, the prefix is
    // 00100000. Only the two low bytes are filled in, so n must stay below 65536.
    std::string hex = CCommon::FormatString("%02x%02x0000", static_cast<unsigned>(n & 0xFF), static_cast<unsigned>(n >> 8));
    return hex + std::string(2 * n, '6');
  };
  // Lengths and counts are refused by comparing them with what is left of the body: 0x40 announces
  // 64 bytes where one follows, and 7fffffff entries cannot fit in a single byte. Port 65536 is
  // 00000100 on the wire, one above the largest port.
  const std::vector<Case> cases = {
      {"program path of 4096 bytes", text(4096) + text(1) + "50000000 00", explain, 0},
      {"program path of 4097 bytes", text(4097) + text(1) + "50000000 00", explain, kProtoViolation},
      {"host of 1024 bytes", text(1) + text(1024) + "50000000 01", explain, 0},
      {"host of 1025 bytes", text(1) + text(1025) + "50000000 01", explain, kProtoViolation},
      {"port 65536", "01 0100007f 00000100", addr, kProtoViolation},
      {"port 65535", "01 0100007f ffff0000", addr, 0},
      {"host type 4", "04000000", host, kProtoViolation},
      {"string longer than the body", "01000000 40000000 61", host, kProtoViolation},
      {"string length with the sign bit", "01000000 ffffffff", host, kProtoViolation},
      {"a count far beyond the body", "ffffff7f 00", logs, kProtoViolation},
      {"a negative count", "ffffffff", logs, 0},
      {"a count of 0", "00000000", logs, 0},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> b = bytes(c.hex);
    EXPECT_EQ(c.code, CodeOf([&] { c.decode(b); })) << c.what;
  }
}

TEST(ControlProtoDecoding, StatisticsRequestCarriesTheRestAsPayload) {
  CReallocBuffer payload, m;
  P::AddDword(9, &payload);
  P::AddInt64(10, &payload);
  M::SetSvcStat(kStatLog, &payload, &m);
  // Just the request code is skipped, because GetSvcStat reads the sub-code itself and hands over
  // all that follows it.
  std::vector<unsigned char> body = Body(m, 4);
  int sub = -1;
  CReallocBuffer got;
  M::GetSvcStat(body, &sub, &got);
  EXPECT_EQ(static_cast<int>(kStatLog), sub);
  EXPECT_EQ(Hex(payload), Hex(got));

  // The buffer still holds the 12 bytes of the first call, so a length of 0 shows that a request
  // without payload clears it and does not leave old data behind.
  M::GetSvcStat(std::vector<unsigned char>{1, 0, 0, 0}, &sub, &got);
  EXPECT_EQ(1, sub);
  EXPECT_EQ(0, got.len);
}

}  // namespace

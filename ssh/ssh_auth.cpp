// SSH2 user authentication and the interactive session channel.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/wire.h"
#include "ssh/ssh_conn_msgs.h"
#include "ssh/ssh_error.h"
#include "ssh/ssh_key.h"
#include "ssh/ssh_sess.h"

namespace {

namespace msg = ssh2_msg;

constexpr const char* kConnectionService = "ssh-connection";

// RSA user keys: the algorithms asked for, in this order.
constexpr const char* kRsaProbe[] = {"rsa-sha2-256", "ssh-rsa", "rsa-sha2-512"};

// Whether a comma-separated list holds `name`.
bool Lists(const std::string& list, const char* name) {
  // An item matches only when its length is equal too, so a name that merely starts or ends an
  // item is not found. With the list "rsa-sha2-256,ssh-rsa" and the name "ssh-rsa", the item from
  // 0 to 12 is too long; the next runs from 13 to 20, is 7 long and matches.
  const size_t n = std::strlen(name);
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    if (end - at == n && list.compare(at, n, name) == 0) return true;
    at = end + 1;
  }
  return false;
}

[[noreturn]] void Fail(int code) { throw code; }

// User, service and method open a userauth request in this order; the caller appends the method's
// own fields. TryKey signs the same three values, so both places must change together.
void AddUserauthHead(CSsh2PacketOut& p, const std::string& user, const char* method) {
  p.AddString(user.data(), static_cast<int>(user.size()));
  p.AddString(kConnectionService);
  p.AddString(method);
}

void AddBlob(CSsh2PacketOut& p, const CReallocBuffer& b) { p.AddString(b.data, b.len); }

}  // namespace

// Both branches below end in success or a throw, so delayed compression starts only after the
// server has accepted the user. pkt_ is reused for the replies: examine one before reading the
// next.
void CSshSess::Authenticate2() {
  CSsh2PacketPolicy service(CSsh2PacketPolicy::kService);
  CSsh2PacketOut req(msg::kServiceRequest);
  req.AddString("ssh-userauth");
  WritePacket2(req);
  ReadPacket2(pkt_, service, true);
  if (pkt_.message != msg::kServiceAccept) Fail(ssh_codes::kAuthFailed);

  const PROXY_SERVER& p = server_.proxy;
  CSsh2PacketPolicy auth(CSsh2PacketPolicy::kAuth);
  if (p.auth_methods.empty()) {
    CSsh2PacketOut none(msg::kUserauthRequest);
    AddUserauthHead(none, p.username, "none");
    WritePacket2(none);
    ReadPacket2(pkt_, auth, true);
    if (pkt_.message != msg::kUserauthSuccess) Fail(ssh_codes::kAuthRequired);
  } else {
    bool done = false;
    // A method that returns false was accepted in part, so the next configured one follows. With
    // key then password, a partial success of the key leads to the password; if that is only
    // partial too, the last index throws.
    for (size_t i = 0; i < p.auth_methods.size() && !done; ++i) {
      const uint32_t m = p.auth_methods[i];
      bool partial = false, tryKbd = false;
      if (m == PROXY_SERVER::kAuthPassword) {
        done = TryPassword(&tryKbd);
        if (!done && tryKbd) done = TryKeyboardInteractive(&partial);
        else if (!done) partial = true;  // TryPassword fails itself unless partial
      } else if (m == PROXY_SERVER::kAuthKey) {
        done = TryKey();
        partial = !done;
      } else {
        Fail(ssh_codes::kProtocol);
      }
      if (!done && partial && i + 1 == p.auth_methods.size()) Fail(ssh_codes::kAuthFailed);
    }
  }
  StartDelayedCompression();
}

// Reads the answer to a password or public-key request. True on success;
// false after a partial success (the next method follows) or, after a
// password, when keyboard-interactive may follow (`tryKbd`).
bool CSshSess::AuthReply(bool afterPassword, bool* tryKbd, bool* partial) {
  CSsh2PacketPolicy auth(CSsh2PacketPolicy::kAuth);
  ReadPacket2(pkt_, auth, true);
  if (pkt_.message == msg::kUserauthSuccess) return true;
  if (pkt_.message != msg::kUserauthFailure) Fail(ssh_codes::kProtocol);
  SUserauthFailure f;
  ssh_conn_msgs::Parse(pkt_, &f);
  // Partial success is tested first, so it moves on to the next configured method even when the
  // server also offers keyboard-interactive.
  if (f.partial) {
    *partial = true;
    return false;
  }
  if (afterPassword && f.Offers("keyboard-interactive")) {
    *tryKbd = true;
    return false;
  }
  Fail(ssh_codes::kAuthFailed);
}

bool CSshSess::TryPassword(bool* tryKbd) {
  const PROXY_SERVER& p = server_.proxy;
  CSsh2PacketOut req(msg::kUserauthRequest);
  AddUserauthHead(req, p.username, "password");
  // FALSE marks a plain password login; TRUE would announce a password change.
  req.AddBoolean(false);
  req.AddString(p.password.data(), static_cast<int>(p.password.size()));
  WritePacket2(req);
  // The plain password was put in this buffer, so it is wiped after the write; OPENSSL_cleanse is
  // not optimised away as a memset on a dying buffer may be.
  OPENSSL_cleanse(req.buf.data, static_cast<size_t>(req.buf.len));
  bool partial = false;
  return AuthReply(true, tryKbd, &partial);
}

bool CSshSess::TryKeyboardInteractive(bool* partial) {
  const PROXY_SERVER& p = server_.proxy;
  CSsh2PacketOut req(msg::kUserauthRequest);
  AddUserauthHead(req, p.username, "keyboard-interactive");
  req.AddString("");
  req.AddString("");
  WritePacket2(req);

  CSsh2PacketPolicy auth(CSsh2PacketPolicy::kAuth);
  // Success and failure count only after the password has been sent; before that they fall through
  // to the info-request check and throw kAuthFailed.
  bool answered = false;
  for (;;) {
    ReadPacket2(pkt_, auth, true);
    if (answered && pkt_.message == msg::kUserauthSuccess) return true;
    if (answered && pkt_.message == msg::kUserauthFailure) {
      SUserauthFailure f;
      ssh_conn_msgs::Parse(pkt_, &f);
      if (!f.partial) Fail(ssh_codes::kAuthFailed);
      *partial = true;
      return false;
    }
    if (pkt_.message != msg::kUserauthInfoRequest) Fail(ssh_codes::kAuthFailed);
    SUserauthInfoRequest info;
    ssh_conn_msgs::Parse(pkt_, &info);
    CSsh2PacketOut resp(msg::kUserauthInfoResponse);
    // A request without prompts still needs a response, with a count of 0. It does not use up the
    // password, so such rounds may come before or after the real prompt.
    if (info.prompt_count == 0) {
      resp.AddUint32(0);
      WritePacket2(resp);
      continue;
    }
    // The password is the only answer available and goes out at most once, so a second prompt or a
    // request with several prompts ends the login.
    if (answered || info.prompt_count > 1) Fail(ssh_codes::kAuthFailed);
    resp.AddUint32(1);
    resp.AddString(p.password.data(), static_cast<int>(p.password.size()));
    WritePacket2(resp);
    OPENSSL_cleanse(resp.buf.data, static_cast<size_t>(resp.buf.len));
    answered = true;
  }
}

// Asks with unsigned publickey requests (the FALSE) which algorithm the server takes for this key,
// and returns the first one confirmed by PK_OK. If the server names only rsa-sha2-512, the other
// two are skipped; if it names no rsa-sha2 algorithm, the three are tried in kRsaProbe order.
std::string CSshSess::ProbeRsaAlgorithm() {
  const PROXY_SERVER& p = server_.proxy;
  CSsh2PacketPolicy auth(CSsh2PacketPolicy::kAuth);
  // A server that names its signature algorithms and lists an rsa-sha2 one
  // is never asked for SHA-1 signatures.
  const std::string& sigAlgs = ServerSigAlgs();
  const bool sha2Only = Lists(sigAlgs, "rsa-sha2-256") || Lists(sigAlgs, "rsa-sha2-512");
  for (const char* alg : kRsaProbe) {
    if (sha2Only && !Lists(sigAlgs, alg)) continue;
    CSsh2PacketOut query(msg::kUserauthRequest);
    AddUserauthHead(query, p.username, "publickey");
    query.AddBoolean(false);
    query.AddString(alg);
    AddBlob(query, p.key.public_blob);
    WritePacket2(query);
    ReadPacket2(pkt_, auth, true);
    if (pkt_.message == msg::kUserauthFailure) continue;
    if (pkt_.message != msg::kUserauthPkOk) Fail(ssh_codes::kProtocol);
    return alg;
  }
  Fail(ssh_codes::kAuthFailed);
}

bool CSshSess::TryKey() {
  const PROXY_SERVER& p = server_.proxy;
  const SSH_KEY_BLOB& key = p.key;
  std::string alg;
  switch (key.type) {
    case SSH_KEY_BLOB::kSsh2Ecdsa: {
      std::string name;
      // The curve is part of an ECDSA algorithm name, so the name is read from the blob; the table
      // check then rejects a blob of another key kind.
      CSsh2Key::NameFromBlob(key.public_blob.data, key.public_blob.len, name);
      const SSsh2Ktype* t = FindSsh2Ktype(name.c_str());
      if (t == nullptr || t->kind != SSsh2Ktype::kEcdsa) Fail(ssh_codes::kProtocol);
      alg = name;
      break;
    }
    case SSH_KEY_BLOB::kSsh2Dsa:
      alg = "ssh-dss";
      break;
    case SSH_KEY_BLOB::kSsh2Ed25519:
      alg = "ssh-ed25519";
      break;
    case SSH_KEY_BLOB::kSsh2Rsa:
      alg = ProbeRsaAlgorithm();
      break;
    default:
      Fail(ssh_codes::kProtocol);
  }
  const SSsh2Ktype* ktype = FindSsh2Ktype(alg.c_str());
  if (ktype == nullptr) Fail(ssh_codes::kProtocol);
  std::unique_ptr<CSsh2Key> k = CSsh2Key::KeyFromBlob(ktype, key.public_blob.data, key.public_blob.len);
  k->AddPrivate(key.private_blob.data, key.private_blob.len);

  // The signature covers the session identifier and then the request's fields up to the public
  // key, which ties it to this connection. The server rebuilds these bytes from the request sent
  // below, so order, algorithm and blob have to agree with it; U8(1) is its TRUE.
  CWireWriter signedData;
  std::span<const unsigned char> sid = SessionId();
  signedData.Bytes32be(sid.data(), sid.size());
  signedData.U8(msg::kUserauthRequest);
  signedData.String32be(p.username);
  signedData.String32be(kConnectionService);
  signedData.String32be("publickey");
  signedData.U8(1);
  signedData.String32be(alg);
  signedData.Bytes32be(key.public_blob.data, static_cast<size_t>(key.public_blob.len));
  CReallocBuffer signature;
  k->Sign(signedData.data(), static_cast<int>(signedData.size()), &signature);

  CSsh2PacketOut req(msg::kUserauthRequest);
  AddUserauthHead(req, p.username, "publickey");
  req.AddBoolean(true);
  req.AddString(alg.c_str());
  AddBlob(req, key.public_blob);
  AddBlob(req, signature);
  WritePacket2(req);
  bool tryKbd = false, partial = false;
  return AuthReply(false, &tryKbd, &partial);
}

void CSshSess::TrySetupSession2() {
  CSsh2PacketPolicy conn(CSsh2PacketPolicy::kConnection);
  CSsh2PacketOut open(msg::kChannelOpen);
  open.AddString("session");
  open.AddUint32(kSessionChannel);
  open.AddUint32(0xFFFFFFFFu);
  open.AddUint32(kMaxPacket);
  WritePacket2(open);
  ReadPacket2(pkt_, conn, true);
  if (pkt_.message != msg::kChannelOpenConfirmation) return;
  SChanOpenConfirmation c;
  ssh_conn_msgs::Parse(pkt_, &c);
  // The confirmation's sender is the server's own number for the channel; the requests below must
  // address the channel by it.
  session_channel_remote_ = c.sender;
  session_channel_open_ = true;

  // Reads answers up to the first that is neither WINDOW_ADJUST nor DATA.
  auto readAnswer = [&] {
    do ReadPacket2(pkt_, conn, true);
    while (pkt_.message == msg::kChannelWindowAdjust || pkt_.message == msg::kChannelData);
  };
  CSsh2PacketOut pty(msg::kChannelRequest);
  pty.AddUint32(session_channel_remote_);
  pty.AddString("pty-req");
  // TRUE asks for a reply; without it readAnswer would wait for an answer the server does not owe.
  pty.AddBoolean(true);
  pty.AddString("xterm");
  pty.AddUint32(80);
  pty.AddUint32(24);
  pty.AddUint32(0);
  pty.AddUint32(0);
  const unsigned char modes[1] = {0};
  pty.AddString(modes, 1);
  WritePacket2(pty);
  readAnswer();
  if (pkt_.message != msg::kChannelSuccess) return;
  CSsh2PacketOut shell(msg::kChannelRequest);
  shell.AddUint32(session_channel_remote_);
  shell.AddString("shell");
  shell.AddBoolean(true);
  WritePacket2(shell);
  readAnswer();
}

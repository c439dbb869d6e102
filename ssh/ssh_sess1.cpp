// Protocol 1.5 session set-up: the server's keys, the session key, the
// user's authentication (RSA challenge or password) and the pty and shell
// requests that precede port forwarding.
#include <openssl/crypto.h>

#include <cstring>

#include "ssh/ssh1_key.h"
#include "ssh/ssh_error.h"
#include "ssh/ssh_kex.h"
#include "ssh/ssh_sess.h"

using namespace ssh_ossl;

namespace {

namespace msg = ssh1_msg;

constexpr int kSessionIdLen = 16;
constexpr int kSessionKeyLen = 32;
constexpr int kChallengeBytes = 32;

}  // namespace

// The caller picks the code, so an unexpected answer counts as a protocol error during set-up and
// as a failed login during authentication.
void CSshSess::Expect1(const CSsh1PacketPolicy& policy, int type, int code) {
  ReadPacket1(pkt1_, policy, true);
  if (pkt1_.type != type) throw code;
}

void CSshSess::CheckHostKey1(const CSsh1Key& hostKey) {
  const SSH_KEY_BLOB& pinned = server_.proxy.host_key;
  if (pinned.type == SSH_KEY_BLOB::kNone) return;
  CSsh1Key configured;
  try {
    int pos = 0;
    configured.Init(pinned.public_blob.data, pinned.public_blob.len, pos);
  } catch (int) {
    // A configured key that cannot be parsed cannot match, so it is reported as a mismatch rather
    // than as a parse error.
    throw static_cast<int>(ssh_codes::kHostKeyMismatch);
  }
  if (!configured.IsEqual(hostKey)) throw static_cast<int>(ssh_codes::kHostKeyMismatch);
}

void CSshSess::Prepare1() {
  const CSsh1PacketPolicy policy(CSsh1PacketPolicy::kSetup);
  Expect1(policy, msg::kSmsgPublicKey, ssh_codes::kProtocol);
  unsigned char cookie[8];
  std::memcpy(cookie, pkt1_.GetBytes(8), sizeof cookie);
  CSsh1Key serverKey, hostKey;
  // Both keys lie one after the other in the packet. Each Init moves pos past its key, so the
  // server key has to be read before the host key.
  serverKey.Init(pkt1_.buf.data, pkt1_.end, pkt1_.pos);
  hostKey.Init(pkt1_.buf.data, pkt1_.end, pkt1_.pos);
  pkt1_.GetUint32();  // protocol flags
  const uint32_t cipherMask = pkt1_.GetUint32();
  pkt1_.GetUint32();  // authentication mask: the configured method is tried regardless
  CSsh1Kex::CheckServerKeys(hostKey, serverKey);
  // Runs before the session key is made and sent, so a server with the wrong host key gets neither
  // that nor the password.
  CheckHostKey1(hostKey);

  unsigned char sessionId[kSessionIdLen];
  CSsh1Kex::DeriveSessionId(hostKey, serverKey, cookie, sessionId);
  const SSsh1Cipher* cipher = nullptr;
  // The table order is our preference. A mask of 0x48 offers numbers 3 and 6, and whichever the
  // table lists first is taken; the test against 32 keeps the shift defined.
  for (const SSsh1Cipher& c : ssh1_cipher)
    if (c.number < 32 && (cipherMask & (1u << c.number)) != 0) {
      cipher = &c;
      break;
    }
  if (cipher == nullptr) throw static_cast<int>(ssh_codes::kNoCipher);
  CSecretBytes sessionKey(kSessionKeyLen);
  Bn encrypted = NewBn(true);
  CSsh1Kex::GenerateSessionKey(hostKey, serverKey, sessionId, sessionKey.data(), encrypted.get());
  CSsh1PacketOut key(msg::kCmsgSessionKey);
  key.AddByte(static_cast<uint8_t>(cipher->number));
  // The cookie goes back unchanged, as the protocol requires.
  key.AddBytes(cookie, sizeof cookie);
  key.AddMpint(encrypted.get());
  key.AddUint32(0);
  WritePacket1(key);
  // The session key packet itself goes out before the ciphers exist. They must be in place before
  // the next read, because the server's success message is already encrypted.
  StartCipher1(cipher, sessionKey.data());
  Expect1(policy, msg::kSmsgSuccess, ssh_codes::kProtocol);

  Authenticate1(policy, sessionId);

  CSsh1PacketOut pty(msg::kCmsgRequestPty);
  pty.AddString("xterm");
  pty.AddUint32(24);
  pty.AddUint32(80);
  pty.AddUint32(0);
  pty.AddUint32(0);
  pty.AddByte(0);  // no terminal modes
  WritePacket1(pty);
  ReadPacket1(pkt1_, policy, true);
  // A refused pty is tolerated, since port forwarding does not need one; other answers end the
  // session.
  if (pkt1_.type != msg::kSmsgSuccess && pkt1_.type != msg::kSmsgFailure) Protocol();
  CSsh1PacketOut shell(msg::kCmsgExecShell);
  // No reply is awaited: after this request the server goes straight into the interactive phase.
  WritePacket1(shell);
}

void CSshSess::Authenticate1(const CSsh1PacketPolicy& policy, const unsigned char* sessionId) {
  const PROXY_SERVER& p = server_.proxy;
  CSsh1PacketOut user(msg::kCmsgUser);
  user.AddString(p.username.c_str());
  WritePacket1(user);
  ReadPacket1(pkt1_, policy, true);
  // Success straight after the user name means the server wants no further proof.
  if (pkt1_.type == msg::kSmsgSuccess) return;
  if (pkt1_.type != msg::kSmsgFailure) throw static_cast<int>(ssh_codes::kAuthFailed);
  if (p.auth_methods.empty()) throw static_cast<int>(ssh_codes::kAuthRequired);
  // Only the first configured method is tried; whatever is not a key goes the password way. Both
  // ways share the final check for success.
  if (p.auth_methods.front() == PROXY_SERVER::kAuthKey) {
    AuthRsa1(policy, sessionId);
  } else {
    CSsh1PacketOut password(msg::kCmsgAuthPassword);
    password.AddString(p.password.c_str());
    WritePacket1(password);
  }
  Expect1(policy, msg::kSmsgSuccess, ssh_codes::kAuthFailed);
}

void CSshSess::AuthRsa1(const CSsh1PacketPolicy& policy, const unsigned char* sessionId) {
  const SSH_KEY_BLOB& blob = server_.proxy.key;
  CSsh1Key key;
  int pos = 0;
  key.Init(blob.public_blob.data, blob.public_blob.len, pos);
  CSsh1PacketOut request(msg::kCmsgAuthRsa);
  // The modulus tells the server which authorized key is meant. The private part is loaded only
  // once a challenge shows that the server accepts that key.
  request.AddMpint(key.Modulus());
  WritePacket1(request);
  Expect1(policy, msg::kSmsgAuthRsaChallenge, ssh_codes::kAuthFailed);
  Bn challenge = NewBn(true);
  pkt1_.GetMpint(challenge.get());
  key.AddPrivate(blob.private_blob.data, blob.private_blob.len);
  key.Decrypt(challenge.get());
  // The challenge is at most 256 bits; a longer one would not fit the 32 bytes below.
  if (BN_num_bits(challenge.get()) > kChallengeBytes * 8) Protocol();
  CSecretBytes proof(kChallengeBytes + kSessionIdLen);
  // Pads on the left, so a 250-bit challenge still fills 32 bytes and both sides hash the same
  // input.
  if (BN_bn2binpad(challenge.get(), proof.data(), kChallengeBytes) != kChallengeBytes) Crypto();
  // The answer is the MD5 of 48 bytes, the challenge followed by the session id, which ties it to
  // this session.
  std::memcpy(proof.data() + kChallengeBytes, sessionId, kSessionIdLen);
  const std::vector<unsigned char> answer = Digest(EVP_md5(), proof);
  CSsh1PacketOut response(msg::kCmsgAuthRsaResponse);
  response.AddBytes(answer.data(), static_cast<int>(answer.size()));
  WritePacket1(response);
}

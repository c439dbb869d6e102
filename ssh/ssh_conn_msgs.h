// The session-level SSH2 messages the client reads after the key exchange:
// user authentication replies and prompts, and the channel messages of the
// connection loop. Each parser reads one packet's payload after its message
// number and throws 1204 when it is short or malformed.
#pragma once

#include <cstdint>
#include <string>

class CSsh2PacketIn;

// USERAUTH_FAILURE: the methods that can continue and the partial-success flag.
struct SUserauthFailure {
  std::string methods;
  bool partial = false;
  bool Offers(const char* method) const;
};

// USERAUTH_INFO_REQUEST: name, instruction, language tag and the number of
// prompts (the prompts themselves are not needed: the answer is the password).
struct SUserauthInfoRequest {
  std::string name, instruction, language;
  uint32_t prompt_count = 0;
};

struct SChanOpenConfirmation {
  uint32_t recipient = 0, sender = 0, window = 0, max_packet = 0;
};

// CHANNEL_OPEN_FAILURE: the description and language tag are not needed.
struct SChanOpenFailure {
  uint32_t recipient = 0, reason = 0;
};

struct SChanWindowAdjust {
  uint32_t recipient = 0, amount = 0;
};

// CHANNEL_DATA: the data stays in the packet.
struct SChanData {
  uint32_t recipient = 0;
  const unsigned char* data = nullptr;
  int len = 0;
};

namespace ssh_conn_msgs {
void Parse(CSsh2PacketIn& in, SUserauthFailure* out);
void Parse(CSsh2PacketIn& in, SUserauthInfoRequest* out);
void Parse(CSsh2PacketIn& in, SChanOpenConfirmation* out);
void Parse(CSsh2PacketIn& in, SChanOpenFailure* out);
void Parse(CSsh2PacketIn& in, SChanWindowAdjust* out);
void Parse(CSsh2PacketIn& in, SChanData* out);
// The recipient channel alone (EOF, CLOSE, SUCCESS, FAILURE).
uint32_t ParseRecipient(CSsh2PacketIn& in);
// The error code of a refused channel: reasons 1 to 4 give 1250 to 1253,
// anything else 1254.
int OpenFailureCode(uint32_t reason);
}  // namespace ssh_conn_msgs

/*
 * Copies SSH2 packet payloads into plain structs for the authentication and connection code. Every
 * getter moves the packet's position, so the order of the assignments is the order of the fields
 * on the wire and must not change.
 */
#include "ssh/ssh_conn_msgs.h"

#include <cstring>

#include "ssh/ssh_error.h"
#include "ssh/ssh_packet.h"

// Compares whole list entries, so "pass" does not match "password". For "password" in
// "publickey,password", the first entry has length 9, not 8; the search resumes at 10, where the
// entry from 10 to 18 matches. At the last entry start becomes size + 1, which ends the loop.
bool SUserauthFailure::Offers(const char* method) const {
  const size_t n = std::strlen(method);
  size_t start = 0;
  while (start <= methods.size()) {
    size_t end = methods.find(',', start);
    if (end == std::string::npos) end = methods.size();
    if (end - start == n && methods.compare(start, n, method) == 0) return true;
    start = end + 1;
  }
  return false;
}

namespace ssh_conn_msgs {

void Parse(CSsh2PacketIn& in, SUserauthFailure* out) {
  out->methods = in.GetString();
  out->partial = in.GetBoolean();
}

void Parse(CSsh2PacketIn& in, SUserauthInfoRequest* out) {
  out->name = in.GetString();
  out->instruction = in.GetString();
  out->language = in.GetString();
  out->prompt_count = in.GetUint32();
}

void Parse(CSsh2PacketIn& in, SChanOpenConfirmation* out) {
  out->recipient = in.GetUint32();
  out->sender = in.GetUint32();
  out->window = in.GetUint32();
  out->max_packet = in.GetUint32();
}

void Parse(CSsh2PacketIn& in, SChanOpenFailure* out) {
  out->recipient = in.GetUint32();
  out->reason = in.GetUint32();
}

void Parse(CSsh2PacketIn& in, SChanWindowAdjust* out) {
  out->recipient = in.GetUint32();
  out->amount = in.GetUint32();
}

void Parse(CSsh2PacketIn& in, SChanData* out) {
  out->recipient = in.GetUint32();
  out->data = in.GetString(&out->len);
}

uint32_t ParseRecipient(CSsh2PacketIn& in) { return in.GetUint32(); }

int OpenFailureCode(uint32_t reason) {
  static constexpr int kByReason[] = {ssh_codes::kOpenProhibited, ssh_codes::kOpenConnectFailed,
                                      ssh_codes::kOpenUnknownType, ssh_codes::kOpenResourceShortage};
  // Reason 2, for example, selects entry 1, kOpenConnectFailed.
  return reason >= 1 && reason <= 4 ? kByReason[reason - 1] : ssh_codes::kOpenFailed;
}

}  // namespace ssh_conn_msgs

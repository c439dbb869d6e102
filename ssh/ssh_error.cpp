/*
 * Turns an SSH error code into a category and a message text. The codes and texts sit in parallel
 * arrays, which FindError searches table by table before it hands an unknown code to the proxy
 * error class it derives from.
 */
#include "ssh/ssh_error.h"

// Position alone links a code to its text: 1204 is at index 4, and so is "SSH protocol error." A
// new code goes into both arrays at the same place, ahead of the closing 0 and nullptr.
const short CSshError::sshClErrorCodes[] = {1200, 1201, 1202, 1203, 1204, 1205, 1206, 1207, 1208, 1209,
                                            1210, 1211, 1212, 1213, 1214, 1215, 1216, 1217, 1218, 1219, 0};
const char* const CSshError::sshClErrorMessages[] = {
    "Server does not support this protocol version.",
    "Protocol version is too old.",
    "SSH server disconnected.",
    "Invalid destination host name.",
    "SSH protocol error.",
    "Server offered no supported key exchange algorithms.",
    "Server offered no supported server host key types.",
    "Server offered no supported ciphers.",
    "Server offered no supported MAC algorithms.",
    "Server offered no supported compression methods.",
    "Crypto library error.",
    "Compression library error.",
    "Host key verification failed.",
    "Signature does not match.",
    "Server requires authentication.",
    "Invalid logon credentials supplied.",
    "Authentication failed.",
    "Insufficient buffer space",
    "Too many open channels.",
    "",
    nullptr,
};

const short CSshError::sshErrorCodes[] = {1250, 1251, 1252, 1253, 1254, 0};
const char* const CSshError::sshErrorMessages[] = {
    "Administratively prohibited.",
    "Connect failed.",
    "Unknown channel type.",
    "Resource shortage.",
    "Channel open failed.",
    nullptr,
};

bool CSshError::FindError(SErrorDesc* desc) {
  struct Table {
    const short* codes;
    const char* const* messages;
    const char* category;
  };
  static const Table kTables[] = {
      {sshClErrorCodes, sshClErrorMessages, "SSH client error"},
      {sshErrorCodes, sshErrorMessages, "SSH error"},
  };
  // The two code ranges do not overlap, so the order of the tables does not change the result. A
  // null lookup result means the code is not in that table.
  for (const Table& t : kTables) {
    if (const char* m = LookupErrorMessage(t.codes, t.messages, code)) {
      desc->category = t.category;
      desc->message = m;
      return true;
    }
  }
  return CZlvProxyError::FindError(desc);
}

// The session-level SSH2 message parsers (user authentication replies and
// prompts, channel open answers, window adjustments, data) on arbitrary
// payloads. The first byte picks the message; the rest is its payload after
// the message number.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ssh/ssh_conn_msgs.h"
#include "ssh/ssh_packet.h"

namespace {

template <class T>
void Run(CSsh2PacketIn& in) {
  T out;
  ssh_conn_msgs::Parse(in, &out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 40000) return 0;
  CSsh2PacketIn in;
  const int payload = static_cast<int>(size - 1);
  unsigned char* b = in.buf.GetBuffer(6 + payload);
  std::memset(b, 0, 6);
  b[5] = data[0];
  if (payload > 0) std::memcpy(b + 6, data + 1, static_cast<size_t>(payload));
  in.pos = 6;
  in.message = data[0];
  try {
    switch (data[0] % 7) {
      case 0: Run<SUserauthFailure>(in); break;
      case 1: Run<SUserauthInfoRequest>(in); break;
      case 2: Run<SChanOpenConfirmation>(in); break;
      case 3: {
        SChanOpenFailure f;
        ssh_conn_msgs::Parse(in, &f);
        ssh_conn_msgs::OpenFailureCode(f.reason);
        break;
      }
      case 4: Run<SChanWindowAdjust>(in); break;
      case 5: {
        SChanData d;
        ssh_conn_msgs::Parse(in, &d);
        if (d.len < 0 || d.data + d.len > in.buf.data + in.buf.len) __builtin_trap();
        break;
      }
      default: ssh_conn_msgs::ParseRecipient(in); break;
    }
  } catch (int) {
  }
  return 0;
}

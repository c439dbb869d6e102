// Feeds arbitrary bytes to the protocol 1.5 packet reader (no cipher) as a
// stream of packets; every packet read is then taken apart as the client's
// messages are: numbers, strings, mpints, and the server's RSA keys of
// SMSG_PUBLIC_KEY.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <openssl/bn.h>

#include "fuzz/ssh/fuzz_input.h"
#include "ssh/ssh1_key.h"
#include "ssh/ssh1_packet.h"
#include "ssh/ssh_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CFuzzInput in(data, size);
  CSsh1PacketIn p;
  BIGNUM* bn = BN_new();
  for (int i = 0; i < 64; ++i) {
    try {
      p.Read(in, nullptr);
    } catch (int) {
      break;
    }
    const int start = p.pos;
    try {
      p.GetUint32();
      p.GetString();
      p.GetMpint(bn);
      int n = 0;
      p.GetString(&n);
      p.GetBytes(1);
      p.GetByte();
    } catch (int) {
    }
    // SMSG_PUBLIC_KEY: cookie, server key, host key, three masks.
    try {
      p.pos = start;
      p.GetBytes(8);
      CSsh1Key serverKey, hostKey;
      serverKey.Init(p.buf.data, p.end, p.pos);
      hostKey.Init(p.buf.data, p.end, p.pos);
      CSsh1Kex::CheckServerKeys(hostKey, serverKey);
      p.GetUint32();
      p.GetUint32();
      p.GetUint32();
    } catch (int) {
    }
  }
  BN_free(bn);
  return 0;
}

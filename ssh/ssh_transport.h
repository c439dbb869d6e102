// CSshTransport: the SSH transport of one session over its connected socket:
// identification exchange, SSH2 key exchange (also the re-exchanges the server
// starts, run inside packet reads), the packet reader with its per-phase
// policy and the packet writer, and the state they share (ciphers, MACs,
// compression, sequence numbers, session identifier). The SSH session derives
// from it; everything runs on the session's thread. Failures throw the codes
// of CSshError or the socket codes of CBlockingSocket.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ssh/ssh1_cipher.h"
#include "ssh/ssh1_packet.h"
#include "ssh/ssh_cipher.h"
#include "ssh/ssh_error.h"
#include "ssh/ssh_packet.h"

class CBlockingSocket;
struct PROXY_SERVER;

class CSshTransport {
 public:
  // `socket` and `server` must outlive the transport; neither is used before
  // the first call (a session may pass its own base and member).
  CSshTransport(CBlockingSocket& socket, const PROXY_SERVER& server);
  virtual ~CSshTransport();
  CSshTransport(const CSshTransport&) = delete;
  CSshTransport& operator=(const CSshTransport&) = delete;

  // Reads the server's identification, checks its version against the proxy
  // type (SSH1 or SSH2) and sends ours; 1200, 1201, 1204.
  void ExchangeIdentString();
  // One complete key exchange. First exchange: `rekey` false, the holder's
  // content is ignored and the server's KEXINIT is read here. Re-exchange:
  // the holder carries the server's KEXINIT.
  void KeyExchange2(CSsh2PacketIn& holder, bool rekey);

  // Finalizes `pkt` with the outgoing state and sends all of it.
  void WritePacket2(CSsh2PacketOut& pkt);
  // The next packet that `policy` delivers, acting on the others (answers,
  // ignores, re-exchanges). With `wait` false returns false at once when no
  // input is waiting; once a packet has begun it is read to its end.
  bool ReadPacket2(CSsh2PacketIn& pkt, const CSsh2PacketPolicy& policy, bool wait);
  // The same, waiting at most `ms` milliseconds for the first byte.
  bool ReadPacket2Within(CSsh2PacketIn& pkt, const CSsh2PacketPolicy& policy, unsigned ms);

  // Protocol 1: finalizes `pkt` with the outgoing cipher (none before the
  // session key) and sends it.
  void WritePacket1(CSsh1PacketOut& pkt);
  // Protocol 1: the next packet that `policy` delivers. DISCONNECT and
  // SMSG_EXITSTATUS end the session (1202); port, X11 and agent opens are
  // refused; fatal types are 1204. With `wait` false returns false at once
  // when no input is waiting.
  bool ReadPacket1(CSsh1PacketIn& pkt, const CSsh1PacketPolicy& policy, bool wait);
  // Protocol 1: keys both directions with the 32-byte session key.
  void StartCipher1(const SSsh1Cipher* cipher, const unsigned char* sessionKey);

  // Starts "zlib@openssh.com" compression held back by the first exchange;
  // the session calls it once user authentication succeeded.
  void StartDelayedCompression();

  // The descriptor to poll for input; InputPending tells whether input was
  // already taken from it and waits in a buffer (poll would not show it).
  int Descriptor() const;
  bool InputPending() const { return false; }

  const std::string& ClientIdent() const { return client_ident_; }
  const std::string& ServerIdent() const { return server_ident_; }
  std::span<const unsigned char> SessionId() const { return session_id_; }
  // "(rekeying)" while a re-exchange runs, else the negotiated client-to-
  // server cipher; read and written under sockets_lock.
  std::string CipherStatus() const;

  // Negotiated names of the last exchange (for the session and the tests).
  struct SNegotiated {
    std::string kex, host_key, cipher_out, cipher_in, mac_out, mac_in, comp_out, comp_in;
  };
  const SNegotiated& Negotiated() const { return negotiated_; }
  int KeyExchangeCount() const { return kex_count_; }
  // Strict key exchange was agreed in the first exchange: nothing but its
  // own messages before the first NEWKEYS, and each NEWKEYS restarts the
  // sequence numbers of its direction at 0.
  bool StrictKex() const { return strict_kex_; }
  uint32_t OutSequence() const { return out_seq_; }
  uint32_t InSequence() const { return in_seq_; }
  // The server's "server-sig-algs" extension (EXT_INFO), "" when it sent none.
  const std::string& ServerSigAlgs() const { return server_sig_algs_; }

  // The client's offers (comma-separated), as sent in KEXINIT.
  static std::string CipherOffer(const PROXY_SERVER& server);
  static std::string MacOffer();
  static std::string CompressionOffer(const PROXY_SERVER& server);
  static std::string HostKeyOffer(const PROXY_SERVER& server);
  static std::string KexOffer();
  // What the first KEXINIT adds to the key exchange methods: EXT_INFO and
  // strict key exchange are asked for there and nowhere else.
  static constexpr const char* kFirstKexMarkers = "ext-info-c,kex-strict-c-v00@openssh.com";
  static constexpr const char* kStrictServerMarker = "kex-strict-s-v00@openssh.com";

 protected:
  // A CHANNEL_REQUEST from the server for local channel `recipient` is
  // refused with CHANNEL_FAILURE; the session returns the server's number of
  // that channel, or throws 1204 when no such channel may receive requests.
  // The transport alone knows no channels and throws 1204.
  virtual uint32_t ChannelRequestRemote(uint32_t recipient);

  CBlockingSocket& socket_;
  const PROXY_SERVER& server_;

 private:
  struct SKexRun;
  // Packets are read straight from the socket, exactly as many bytes as each needs.
  class CSocketInput : public CSshInput {
   public:
    explicit CSocketInput(CBlockingSocket& s) : s_(s) {}
    void Read(void* buf, int len) override;

   private:
    CBlockingSocket& s_;
  };
  void SendKexinit(std::vector<unsigned char>& ic);
  void Negotiate(CSsh2PacketIn& kexinit, SKexRun& run);
  void RunMethod(SKexRun& run);
  void InstallKeys(SKexRun& run, bool rekey);
  void Refuse(CSsh2PacketIn& pkt);
  void ReadExtInfo(CSsh2PacketIn& pkt);
  // The policy of key exchange reads (strict during a strict first exchange).
  CSsh2PacketPolicy KexPolicy() const;
  void SetCipherStatus(const std::string& s);
  std::string ReadIdentLine();

  CSocketInput input_;
  std::string client_ident_;
  std::string server_ident_;
  std::string cipher_status_;
  std::vector<unsigned char> session_id_;
  SNegotiated negotiated_;
  int kex_count_ = 0;
  bool strict_kex_ = false;
  std::string server_sig_algs_;

  std::unique_ptr<CSsh2CipherCtx> out_cipher_, in_cipher_;
  std::unique_ptr<CSsh2MacCtx> out_mac_, in_mac_;
  int out_comp_ = 0, in_comp_ = 0;  // indexes into ssh2_comp
  std::unique_ptr<CSshZStream> deflate_, inflate_;
  uint32_t out_seq_ = 0, in_seq_ = 0;
  std::unique_ptr<CSsh1CipherCtx> out_cipher1_, in_cipher1_;
};

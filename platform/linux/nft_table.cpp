#include "platform/linux/nft_table.h"

#include <nftables/libnftables.h>

#include <cstdio>

#include "platform/flow_source.h"

namespace zlv::platform {

NftTable::NftTable() {
  ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx_ != nullptr) {
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
  }
}

NftTable::~NftTable() {
  Remove();
  if (ctx_ != nullptr) nft_ctx_free(ctx_);
}

std::string NftTable::Script(const NftPorts& p) {
  char own[16], divert[16];
  std::snprintf(own, sizeof own, "0x%08x", kOwnSocketMark);
  std::snprintf(divert, sizeof divert, "0x%08x", kUdpDivertMark);
  std::string s;
  s += "table inet zelvane {\n  flags owner\n";
  // TCP: every new outbound connection to the flow listener of its family.
  s += "  chain tcp_out {\n    type nat hook output priority -100; policy accept;\n";
  s += std::string("    meta mark ") + own + " return\n";
  s += "    ip daddr 127.0.0.0/8 return\n    ip6 daddr ::1 return\n";
  if (p.marked_only) s += "    meta mark 0 return\n";
  s += "    meta nfproto ipv4 meta l4proto tcp redirect to :" + std::to_string(p.tcp4) + "\n";
  s += "    meta nfproto ipv6 meta l4proto tcp redirect to :" + std::to_string(p.tcp6) + "\n  }\n";
  if (p.udp4 != 0 && p.udp6 != 0) {
    // UDP: marked on the way out, routed round through loopback, and taken
    // by the transparent socket on the way in with its destination intact.
    s += "  chain udp_out {\n    type route hook output priority -150; policy accept;\n";
    s += std::string("    meta mark ") + own + " return\n";
    s += "    meta l4proto != udp return\n";
    // The socket's mark, not the datagram's: an unconnected socket is
    // marked by the send that needs the service, after that datagram took
    // the socket's mark of before.
    if (p.marked_only) s += "    socket mark 0 return\n";
    s += "    ip daddr 127.0.0.0/8 return\n    ip6 daddr ::1 return\n";
    s += "    fib daddr type { local, broadcast, multicast } return\n";
    s += "    ip6 daddr ff00::/8 return\n";
    s += std::string("    meta mark set ") + divert + "\n  }\n";
    s += "  chain udp_in {\n    type filter hook prerouting priority -150; policy accept;\n";
    s += std::string("    meta mark ") + divert + " meta l4proto udp meta nfproto ipv4 tproxy ip to 127.0.0.1:" +
         std::to_string(p.udp4) + " accept\n";
    s += std::string("    meta mark ") + divert + " meta l4proto udp meta nfproto ipv6 tproxy ip6 to [::1]:" +
         std::to_string(p.udp6) + " accept\n  }\n";
  }
  s += "}\n";
  return s;
}

bool NftTable::Run(const std::string& cmd, std::string* errText) {
  if (ctx_ == nullptr) {
    *errText = "The packet filter cannot be opened.";
    return false;
  }
  if (nft_run_cmd_from_buffer(ctx_, cmd.c_str()) == 0) return true;
  const char* e = nft_ctx_get_error_buffer(ctx_);
  *errText = e != nullptr ? e : "packet filter error";
  return false;
}

bool NftTable::Install(const NftPorts& ports, std::string* errText) {
  std::string ignored;
  // A table left by an earlier run that did not own it is replaced.
  Run(std::string("delete table inet ") + kName + "\n", &ignored);
  if (!Run(Script(ports), errText)) return false;
  installed_ = true;
  return true;
}

void NftTable::Remove() {
  if (!installed_) return;
  installed_ = false;
  std::string ignored;
  Run(std::string("delete table inet ") + kName + "\n", &ignored);
}

}  // namespace zlv::platform

// The service's packet-filter table "zelvane" (inet family, so IPv4 and
// IPv6), installed through libnftables. The table carries the "owner" flag:
// it belongs to the netlink socket of this object, and the kernel removes it
// when that socket closes, so the table dies with the process however it ends.
#pragma once

#include <cstdint>
#include <string>

struct nft_ctx;

namespace zlv::platform {

struct NftPorts {
  int tcp4 = 0;  // the TCP flow listeners (loopback, one per family)
  int tcp6 = 0;
  int udp4 = 0;  // the transparent UDP flow sockets
  int udp6 = 0;
  // Only flows the kernel marked for the service (or that carry a mark of
  // another program's) are handed over; the rest were left to the system
  // at connect().
  bool marked_only = false;
};

class NftTable {
 public:
  static constexpr const char* kName = "zelvane";
  // The mark that sends a program's UDP datagram round through loopback to
  // the transparent socket, and the routing table that does it.
  static constexpr uint32_t kUdpDivertMark = 0x5A4C0002;
  static constexpr uint32_t kUdpRouteTable = 0x5A4C;
  // The routing table of the pseudo range.
  static constexpr uint32_t kPseudoRouteTable = 0x5A4D;

  NftTable();
  ~NftTable();
  NftTable(const NftTable&) = delete;
  NftTable& operator=(const NftTable&) = delete;

  // Replaces any table of that name by ours; false with the reason.
  bool Install(const NftPorts& ports, std::string* errText);
  // Removes the table (also done by the kernel when this object goes).
  void Remove();
  // The rules as text (for tests and diagnostics).
  static std::string Script(const NftPorts& ports);

 private:
  bool Run(const std::string& cmd, std::string* errText);
  nft_ctx* ctx_ = nullptr;
  bool installed_ = false;
};

// Policy routing of marked UDP datagrams to loopback, through the routing
// netlink interface: a rule "fwmark -> table" and a local default route in
// that table, for both families; and a rule "to the pseudo range -> table",
// so that connections to pseudo addresses find a route on a machine without
// a default route. Removed by Remove(); harmless when left behind, since
// nothing carries the mark without the table and pseudo addresses mean
// nothing without the service.
class UdpDivertRoutes {
 public:
  ~UdpDivertRoutes() { Remove(); }
  bool Install(std::string* errText);
  void Remove();

 private:
  bool installed_ = false;
};

}  // namespace zlv::platform

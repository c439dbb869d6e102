// One exact socket lookup through NETLINK_SOCK_DIAG: the kernel answers with
// the one socket of this network namespace that the endpoints name (no dump).
#pragma once

#include <linux/inet_diag.h>

#include <cstdint>

namespace zlv::platform {

// `id` holds the endpoints in network byte order, as the kernel reads them
// (for TCP the socket's own endpoint is the source; for UDP the peer is).
// False when no such socket exists or the lookup fails.
bool SockDiagExact(uint8_t family, uint8_t protocol, const inet_diag_sockid& id, inet_diag_msg* out);

}  // namespace zlv::platform

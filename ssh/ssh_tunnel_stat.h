// SVC_STAT_SSH_TUNNEL: what the statistics report of one established SSH
// session. The SSH layer fills it; the control protocol carries it to the
// administration tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SVC_STAT_SSH_TUNNEL {
  uint32_t id = 0;
  int64_t start_time = 0;
  std::string proxy_name;
  std::vector<std::string> via_names;
  std::string encryption;
  uint32_t channels = 0;
  int64_t sent = 0;
  int64_t received = 0;
  bool disconnect_scheduled = false;
  unsigned char server_hash[16] = {};
  unsigned char via_hash[16] = {};
};

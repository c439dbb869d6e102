// The per-computer preferences store: typed values under string keys in one
// domain per application identifier, visible to every process at once.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace zlv::platform {

struct PrefValue {
  enum class Type { Bool, Integer, Real, String, Data };
  Type type = Type::Bool;
  bool b = false;
  long long i = 0;
  double r = 0;
  std::string s;
  std::vector<unsigned char> data;
};

// Reads one key; false when the key is absent or the store cannot be read.
bool PrefGet(const std::string& appId, bool anyUser, const std::string& key, PrefValue* out);
// Sets one key, preserving every other key; false when the store cannot be written.
bool PrefSet(const std::string& appId, bool anyUser, const std::string& key, const PrefValue& value);
// The file that holds a domain (for tests and diagnostics).
std::string PrefPath(const std::string& appId, bool anyUser);

}  // namespace zlv::platform

// Settings documents from outside: the importer must never crash, and what it
// accepts must survive the exporter: writing the imported rule set and
// importing that again gives the same document.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "admin/zpsx_export.h"
#include "admin/zpsx_import.h"

namespace {

void AskPassphrase(std::string& out) { out = "correct horse"; }

std::unique_ptr<CRset> Import(const std::string& xml, const char* passphrase) {
  std::string err;
  return std::unique_ptr<CRset>(ImportZpsx(xml.data(), static_cast<int>(xml.size()), passphrase, nullptr, &err));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  // The encrypted values of the seeds are under "correct horse"; the prompt
  // and a wrong passphrase take the other paths.
  const std::string xml(reinterpret_cast<const char*>(data), size);
  std::string err;
  const char* passphrase = size % 3 == 0 ? "correct horse" : (size % 3 == 1 ? "wrong" : nullptr);
  std::unique_ptr<CRset> rs(
      ImportZpsx(xml.data(), static_cast<int>(xml.size()), passphrase, passphrase ? nullptr : AskPassphrase, &err));
  if (!rs) {
    if (err.empty()) abort();  // every refusal has a message
    return 0;
  }
  for (const char* key : {static_cast<const char*>(nullptr), "fuzz"}) {
    std::string first, second;
    if (!ExportZpsx(rs.get(), key, first, err)) return 0;  // text that XML cannot carry
    std::unique_ptr<CRset> back = Import(first, key);
    if (!back) abort();
    if (!ExportZpsx(back.get(), key, second, err) || first != second) abort();
  }
  return 0;
}

// Statistics answers as zlvadmin prints them: the body is decoded as the
// error log, the connection list, the SSH tunnel list and an explain answer,
// and every record is formatted. Whatever the texts hold, the printed lines
// carry no control character and no byte that is not UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "admin/zlvadmin_text.h"

namespace {

using Bytes = CInternalAppProto::Bytes;

// Every line is printable UTF-8: escaping it again changes nothing.
void CheckPrintable(const std::string& text) {
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (CZlvAdminText::Escape(line) != line) std::abort();
  }
  if (CZlvAdminText::Escape(text.substr(start)) != text.substr(start)) std::abort();
}

template <class T, class F>
void Print(Bytes body, void (*decode)(Bytes, std::vector<T>*), F format) {
  std::vector<T> list;
  try {
    decode(body, &list);
  } catch (int code) {
    if (code != kProtoViolation) std::abort();
    return;
  }
  CheckPrintable(CZlvAdminText::List(list, format));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes body(data, size);
  Print(body, &CZlvProtoMnpl::GetStatLogEntries, CZlvAdminText::LogEntry);
  Print(body, &CZlvProtoMnpl::GetStatConnections, [](const auto& c) { return CZlvAdminText::Connection(c, 0); });
  Print(body, &CZlvProtoMnpl::GetStatSshTunnels, [](const auto& t) { return CZlvAdminText::SshTunnel(t, 0); });
  try {
    SVC_EXPLAIN e;
    CZlvProtoMnpl::GetExplain(body, &e);
    CheckPrintable(CZlvAdminText::Explanation(e));
  } catch (int code) {
    if (code != kProtoViolation) std::abort();
  }
  CheckPrintable(CZlvAdminText::Escape(std::string(reinterpret_cast<const char*>(data), size)));
  return 0;
}

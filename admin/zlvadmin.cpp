#include "admin/zlvadmin.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "admin/zlvadmin_text.h"
#include "admin/zpsx_import.h"
#include "control/inter_sync.h"
#include "control/proto.h"
#include "foundation/blocking_socket.h"
#include "foundation/common.h"
#include "foundation/data_files.h"
#include "foundation/prefs.h"
#include "ruleset/rset_file.h"

namespace {

using Bytes = CInternalAppProto::Bytes;

constexpr char kApplyPrefix[] = "Failed to apply changes: ";
constexpr char kActionPrefix[] = "Can't perform this action: ";
constexpr char kCommunicationError[] = "Communication error.";
constexpr char kNotLoaded[] = "The Zelvane network extension is not loaded.";
constexpr int kTimeoutSeconds = 200;  // every control socket wait

// ---- output ----

void Out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// "Error: <prefix><reason>" on standard error; the exit status 1.
int Fail(const char* prefix, const std::string& reason) {
  std::fprintf(stderr, "Error: %s%s\n", prefix, CZlvAdminText::Escape(reason).c_str());
  return 1;
}

// ---- signals: the terminal's echo and the temporary file ----

// What a signal must undo before the process ends: the terminal's settings
// while the passphrase is read, the temporary rule set file while it exists.
volatile sig_atomic_t g_tty_fd = -1;
termios g_tty_saved{};
volatile sig_atomic_t g_tmp_armed = 0;
char g_tmp_path[64];

// Removes the temporary file when it is a regular file of this user; a file
// or link that somebody else put at the path is left alone. Safe in a signal
// handler.
void RemoveTempIfOurs() {
  if (!g_tmp_armed) return;
  struct stat st;
  if (::lstat(g_tmp_path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(g_tmp_path);
  g_tmp_armed = 0;
}

void OnSignal(int sig) {
  if (g_tty_fd >= 0) ::tcsetattr(g_tty_fd, TCSAFLUSH, &g_tty_saved);
  RemoveTempIfOurs();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void CatchEndingSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
}

// Arms the removal of the temporary file at `path` for the guard's lifetime.
class CTempFileGuard {
 public:
  explicit CTempFileGuard(const std::string& path) {
    std::snprintf(g_tmp_path, sizeof g_tmp_path, "%s", path.c_str());
    struct stat st;
    // Something already at the path is not ours, whatever happens next.
    g_tmp_armed = ::lstat(g_tmp_path, &st) != 0 && errno == ENOENT;
  }
  ~CTempFileGuard() { RemoveTempIfOurs(); }
  CTempFileGuard(const CTempFileGuard&) = delete;
  CTempFileGuard& operator=(const CTempFileGuard&) = delete;
};

void WriteAll(int fd, const char* text) {
  size_t n = std::strlen(text);
  while (n > 0) {
    ssize_t w = ::write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

// Prompts and reads one line without echo from the terminal (or, without
// one, from standard input); the count of bytes kept, -1 at the end of input.
int ReadHiddenLine(int in, int out, char* buf, size_t size, const char* prompt) {
  termios saved{};
  bool tty = ::tcgetattr(in, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    g_tty_saved = saved;
    g_tty_fd = in;
    ::tcsetattr(in, TCSAFLUSH, &quiet);
  }
  // The prompt comes once echo is off, so nothing typed after it is shown.
  // Without a terminal the passphrase is read from standard input unasked.
  if (tty) WriteAll(out, prompt);
  size_t n = 0;
  bool end = false;
  for (;;) {
    char c;
    ssize_t r = ::read(in, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      end = true;
      break;
    }
    if (c == '\n') break;
    if (n < size) buf[n++] = c;
  }
  if (tty) {
    ::tcsetattr(in, TCSAFLUSH, &saved);
    g_tty_fd = -1;
    WriteAll(out, "\n");
  }
  return n == 0 && end ? -1 : static_cast<int>(n);
}

// Asks on the terminal until a non-empty passphrase is typed (or the input ends).
void AskOnTerminal(const std::string& prompt, std::string& passphrase) {
  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  int in = tty >= 0 ? tty : STDIN_FILENO;
  int out = tty >= 0 ? tty : STDERR_FILENO;
  char buf[4096];
  int n;
  while ((n = ReadHiddenLine(in, out, buf, sizeof buf, prompt.c_str())) == 0) {
  }
  if (n > 0) passphrase.assign(buf, static_cast<size_t>(n));
  OPENSSL_cleanse(buf, sizeof buf);
  if (tty >= 0) ::close(tty);
}

// The importer's passphrase callbacks: the settings file's, and a key file's.
void AskPassphrase(std::string& passphrase) { AskOnTerminal("Passphrase: ", passphrase); }
void AskKeyPassphrase(const std::string& file, std::string& passphrase) {
  AskOnTerminal("Passphrase for " + file + ": ", passphrase);
}

void WipeSecrets(CRset* rs) {
  for (auto& p : rs->proxies) {
    OPENSSL_cleanse(p->password.data(), p->password.size());
    if (p->key.private_blob.len > 0)
      OPENSSL_cleanse(p->key.private_blob.data, static_cast<size_t>(p->key.private_blob.len));
  }
}

struct CRsetWiper {
  void operator()(CRset* rs) const {
    WipeSecrets(rs);
    delete rs;
  }
};

// ---- the extension: status and requests ----

// Whether the extension runs; otherwise false with the reason.
bool StatusCheck(bool status[4], std::string* reason) {
  CInterSync::GetStats(status);
  if (status[0]) return true;
  *reason = CZlvPrefMnpl::IsSetupComplete() ? std::string(kNotLoaded) : CZlvPrefMnpl::SetupIncompleteText();
  return false;
}

// Sends one request and reads the body of its answer; false on any failure
// of the socket or of the message head.
bool Request(const CReallocBuffer& msg, CReallocBuffer* body) {
  try {
    CBlockingSocket sock(-1, nullptr, nullptr, kTimeoutSeconds, kTimeoutSeconds);
    sock.CreateLocal(true);
    sock.Connect(kControlSocketPath);
    sock.TcpSend(msg.data, msg.len);
    unsigned char head[kProtoHeadSize];
    sock.Read(head, kProtoHeadSize);
    int size = 0;
    if (!CZlvProtoMnpl::ParseZlvProtoHead_GetMsgSize(head, &size)) return false;
    body->ReleaseBuffer();
    if (size > 0) sock.Read(body->GetBuffer(size), size);
    return true;
  } catch (int) {
    return false;
  }
}

Bytes BodyBytes(const CReallocBuffer& b) { return {b.data, static_cast<size_t>(b.len)}; }

// A configuration or command request; false with the reason when it failed.
bool Configure(const CReallocBuffer& msg, std::string* reason) {
  CReallocBuffer body;
  SVC_RES res;
  try {
    if (!Request(msg, &body)) throw kProtoViolation;
    CZlvProtoMnpl::GetSvcRes(BodyBytes(body), &res);
  } catch (int) {
    *reason = kCommunicationError;
    return false;
  }
  if (res.ok != 0) return true;
  *reason = res.text;
  return false;
}

// The status check, then a configuration or command request; prints the
// failure after `prefix` and gives 1, or gives 0 having printed nothing.
int CheckAndConfigure(const char* prefix, const CReallocBuffer& msg) {
  bool status[4];
  std::string reason;
  if (!StatusCheck(status, &reason) || !Configure(msg, &reason)) return Fail(prefix, reason);
  return 0;
}

// The status check, then the statistics request `msg` whose answer `decode`
// reads; prints the failure and gives false.
template <class T>
bool Statistics(const CReallocBuffer& msg, void (*decode)(Bytes, T*), T* out) {
  bool status[4];
  std::string reason;
  if (!StatusCheck(status, &reason)) {
    Fail("", reason);
    return false;
  }
  CReallocBuffer body;
  try {
    if (!Request(msg, &body)) throw kProtoViolation;
    decode(BodyBytes(body), out);
  } catch (int) {
    Fail("", kCommunicationError);
    return false;
  }
  return true;
}

template <class T>
bool Statistics(uint32_t sub, const CReallocBuffer* payload, void (*decode)(Bytes, T*), T* out) {
  CReallocBuffer msg;
  CZlvProtoMnpl::SetSvcStat(static_cast<int>(sub), payload, &msg);
  return Statistics(msg, decode, out);
}

// ---- the commands ----

int Query(const char*) {
  bool status[4];
  CInterSync::GetStats(status);
  Out(CCommon::FormatString("Zelvane is %s.\n", status[0] && status[3] ? "enabled" : "disabled"));
  return 0;
}

int SwitchTo(bool enable) {
  bool status[4];
  std::string reason;
  if (!StatusCheck(status, &reason)) return Fail(kApplyPrefix, reason);
  if (status[3] != enable) {
    CReallocBuffer msg;
    SVC_CFG_DISABLED cfg{!enable};
    CZlvProtoMnpl::SetSvcCfgDisabled(&cfg, &msg);
    if (!Configure(msg, &reason)) return Fail(kApplyPrefix, reason);
  }
  Out(CCommon::FormatString("Zelvane is %s.\n", enable ? "enabled" : "disabled"));
  return 0;
}

int Enable(const char*) { return SwitchTo(true); }
int Disable(const char*) { return SwitchTo(false); }

// The whole file, at most one byte beyond what the importer accepts; false
// with the system's error number.
bool ReadSettingsFile(const char* path, std::string* out, int* err) {
  char buf[65536];
  bool ok = true;
  try {
    CDiskFile f;
    f.Open(path, CDiskFile::modeRead, 0);
    long long len = f.GetLength();
    out->reserve(static_cast<size_t>(std::clamp<long long>(len, 0, kZpsxMaxDocumentSize) + 1));
    size_t n;
    while (out->size() <= static_cast<size_t>(kZpsxMaxDocumentSize) && (n = f.Read(buf, sizeof buf)) > 0)
      out->append(buf, n);
  } catch (CDiskFileException* e) {
    *err = e->code;
    delete e;
    ok = false;
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return ok;
}

int ApplySettings(const char* path) {
  CatchEndingSignals();
  std::string xml;
  int err = 0;
  if (!ReadSettingsFile(path, &xml, &err)) {
    std::string text = CCommon::FormatMessage(err);
    if (text.empty()) text = std::string(std::strerror(err)) + ".";
    std::fprintf(stderr, "Error: Failed to read settings file: %s\n", text.c_str());
    return 1;
  }
  std::string errText;
  int size = static_cast<int>(std::min<size_t>(xml.size(), INT_MAX));
  std::unique_ptr<CRset, CRsetWiper> rs(ImportZpsx(xml.data(), size, nullptr, AskPassphrase, AskKeyPassphrase, &errText));
  OPENSSL_cleanse(xml.data(), xml.size());
  if (!rs) return Fail("Failed to load settings from XML: ", errText);
  if (!CRsetMnpl::AppPathsConformToOs(rs.get(), errText)) return Fail("Failed to validate settings: ", errText);

  bool status[4];
  std::string reason;
  if (!StatusCheck(status, &reason)) return Fail(kApplyPrefix, reason);

  std::string tmp = CCommon::FormatString("/tmp/ZADM_%u.tmp", static_cast<unsigned>(::getpid()));
  CTempFileGuard guard(tmp);
  if (!CRsetMnpl::SaveRuleset(rs.get(), tmp.c_str(), nullptr, errText, true)) return Fail(kApplyPrefix, errText);
  CReallocBuffer msg;
  SVC_CFG_PREFS cfg{tmp};
  CZlvProtoMnpl::SetSvcCfgPrefs(&cfg, &msg);
  if (!Configure(msg, &reason)) return Fail(kApplyPrefix, reason);
  Out("Success.\n");
  return 0;
}

int ListLog(const char* arg) {
  uint32_t id = 0;
  uint64_t time = 0;
  if (arg != nullptr && !CZlvAdminText::ParseEntryId(arg, &id, &time)) return Fail("", "Invalid entry ID.");
  CReallocBuffer payload;
  if (arg != nullptr) {
    CInternalAppProto::AddDword(id, &payload);
    CInternalAppProto::AddInt64(static_cast<int64_t>(time), &payload);
  }
  std::vector<SVC_STAT_LOG_ENTRY> list;
  if (!Statistics(kStatLog, arg != nullptr ? &payload : nullptr, &CZlvProtoMnpl::GetStatLogEntries, &list)) return 1;
  if (list.empty())
    Out(arg != nullptr ? "No newer entries found.\n" : "Zelvane error log is empty.\n");
  else
    Out(CZlvAdminText::List(list, CZlvAdminText::LogEntry));
  return 0;
}

int Command(void (*build)(CReallocBuffer*)) {
  CReallocBuffer msg;
  build(&msg);
  if (CheckAndConfigure(kActionPrefix, msg) != 0) return 1;
  Out("Success.\n");
  return 0;
}

int ClearLog(const char*) { return Command(&CZlvProtoMnpl::SetResetLog); }
int ResetCounts(const char*) { return Command(&CZlvProtoMnpl::SetResetCounts); }

int ShowCounts(const char*) {
  SVC_STAT_COUNTS c;
  if (!Statistics(kStatCounts, nullptr, &CZlvProtoMnpl::GetStatCounts, &c)) return 1;
  Out(CCommon::FormatString("Connections: %d\n", static_cast<int>(c.connections)));
  Out("Sent: " + CZlvAdminText::Size(c.sent) + "\n");
  Out("Received: " + CZlvAdminText::Size(c.received) + "\n");
  return 0;
}

// A list of live records: each as `format` prints it at the current time,
// or `none` when there is none.
template <class T>
int ListLive(uint32_t sub, void (*decode)(Bytes, std::vector<T>*), std::string (*format)(const T&, time_t),
             const char* none) {
  std::vector<T> list;
  if (!Statistics(sub, nullptr, decode, &list)) return 1;
  time_t now = std::time(nullptr);
  if (list.empty())
    Out(none);
  else
    Out(CZlvAdminText::List(list, [&](const T& r) { return format(r, now); }));
  return 0;
}

int ListConnections(const char*) {
  return ListLive(kStatConnections, &CZlvProtoMnpl::GetStatConnections, &CZlvAdminText::Connection,
                  "There are no active proxied connections.\n");
}

int ListTunnels(const char*) {
  return ListLive(kStatSshTunnels, &CZlvProtoMnpl::GetStatSshTunnels, &CZlvAdminText::SshTunnel,
                  "There are no active SSH tunnels.\n");
}

int ScheduleDisconnect(const char* arg) {
  unsigned char serverHash[16], viaHash[16];
  if (!CZlvAdminText::ParseTunnelId(arg, serverHash, viaHash)) return Fail("", "Invalid SSH tunnel ID.");
  CReallocBuffer msg;
  CZlvProtoMnpl::SetScheduleDisconnect(serverHash, viaHash, &msg);
  if (CheckAndConfigure(kActionPrefix, msg) != 0) return 1;
  Out("Request sent successfully. If the tunnel exists, it is marked as pending disconnection.\n");
  return 0;
}

struct NamedOption {
  const char* name;
  bool SMiscVars::*field;
};
const NamedOption kNamedOptions[] = {
    {"ErrorLog", &SMiscVars::error_log},
    {"AdminCheck", &SMiscVars::admin_check},
    {"DisableNagle", &SMiscVars::disable_nagle},
};

int Option(const char* arg) {
  std::string text = arg;
  size_t eq = text.find('=');
  if (eq != std::string::npos && text.find('=', eq + 1) != std::string::npos)
    return Fail("", "Invalid option argument.");
  std::string name = text.substr(0, eq);
  const NamedOption* opt = nullptr;
  for (const NamedOption& o : kNamedOptions)
    if (name == o.name) opt = &o;
  if (opt == nullptr) return Fail("", "No such option.");
  SVC_CFG_MISC_VARS cfg;
  CZlvPrefMnpl::GetMiscVars(&cfg.vars);
  if (eq == std::string::npos) {
    Out(CCommon::FormatString("%s is %s.\n", opt->name, cfg.vars.*opt->field ? "true" : "false"));
    return 0;
  }
  std::string value = text.substr(eq + 1);
  if (value != "true" && value != "false") return Fail("", "Option value must be either 'true' or 'false'.");
  cfg.vars.*opt->field = value == "true";
  CReallocBuffer msg;
  CZlvProtoMnpl::SetSvcCfgMiscVars(&cfg, &msg);
  if (CheckAndConfigure(kApplyPrefix, msg) != 0) return 1;
  Out(CCommon::FormatString("%s is %s.\n", opt->name, value.c_str()));
  return 0;
}

// -x PROGRAM HOST PORT [udp]: `words` holds what follows the program. The
// service sees a program by the path of its executable with every link
// resolved, so a program that exists here is asked about by that path.
int Explain(const char* program, const std::vector<const char*>& words) {
  SVC_EXPLAIN_REQ req;
  req.app_path = program;
  if (std::unique_ptr<char, decltype(&std::free)> real(::realpath(program, nullptr), &std::free); real)
    req.app_path = real.get();
  req.host = words[0];
  req.udp = words.size() == 3;
  if (req.app_path.empty() || req.app_path.size() > kMaxExplainProgram) return Fail("", "Invalid program path.");
  if (req.host.empty() || req.host.size() > kMaxExplainHost) return Fail("", "Invalid host.");
  if (!CZlvAdminText::ParsePort(words[1], &req.port)) return Fail("", "Invalid port.");
  CReallocBuffer msg;
  CZlvProtoMnpl::SetSvcExplain(&req, &msg);
  SVC_EXPLAIN answer;
  if (!Statistics(msg, &CZlvProtoMnpl::GetExplain, &answer)) return 1;
  if (answer.ok == 0) return Fail("", answer.text);
  Out("Program: " + CZlvAdminText::Escape(req.app_path) + "\n");
  Out(CZlvAdminText::Explanation(answer));
  return 0;
}

struct CommandRow {
  int option;
  int (*run)(const char* arg);
};
const CommandRow kCommands[] = {
    {'q', Query},       {'e', Enable},          {'d', Disable},         {'s', ApplySettings},
    {'l', ListLog},     {'r', ClearLog},        {'c', ShowCounts},      {'R', ResetCounts},
    {'a', ListConnections}, {'t', ListTunnels}, {'D', ScheduleDisconnect}, {'o', Option},
};

// ---- the command line ----

enum class Parsed { kCommand, kUsage, kTooMany };

// Exactly one option; "-l" takes its optional argument from the next word
// when that word does not begin with "-". "-x" takes the program as its
// argument and the host, the port and an optional "udp" as the words after
// it (`words`).
Parsed ParseOptions(int argc, char** argv, int* option, const char** arg, std::vector<const char*>* words) {
  int count = 0;
  int c;
  while ((c = ::getopt(argc, argv, "qeds:l::rcRatD:o:x:")) != -1) {
    if (++count > 1) return Parsed::kTooMany;
    *option = c;
    *arg = optarg;
    if (c == 'l' && optarg == nullptr && optind < argc && argv[optind][0] != '-') *arg = argv[optind++];
  }
  if (count == 0 || *option == '?') return Parsed::kUsage;
  if (*option == 'x') {
    for (; optind < argc; ++optind) words->push_back(argv[optind]);
    if (words->size() > 3) return Parsed::kTooMany;
    if (words->size() < 2 || (words->size() == 3 && std::strcmp((*words)[2], "udp") != 0)) return Parsed::kUsage;
  }
  if (optind < argc) return Parsed::kTooMany;
  return Parsed::kCommand;
}

}  // namespace

int CZlvAdmin::Main(int argc, char** argv) {
  if (!CInstallationId::Init()) return 1;
  CZlvPrefMnpl::Init();
  int option = 0;
  const char* arg = nullptr;
  std::vector<const char*> words;
  switch (ParseOptions(argc, argv, &option, &arg, &words)) {
    case Parsed::kTooMany:
      std::fputs("Error: Too many arguments.\n", stderr);
      [[fallthrough]];
    case Parsed::kUsage:
      std::fputs(CZlvAdminText::Usage().c_str(), stderr);
      return 1;
    case Parsed::kCommand:
      break;
  }
  if (option == 'x') return Explain(arg, words);
  for (const CommandRow& row : kCommands)
    if (row.option == option) return row.run(arg);
  return 1;
}

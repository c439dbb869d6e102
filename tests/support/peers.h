// A small network of test peers: a client namespace and further host
// namespaces joined by veth links to a bridge in a hub namespace, all on
// 10.200.0.0/24, with real servers (dante, squid, tinyproxy, sshd and ssh's
// dynamic forwarding) and the lab's own HTTP target and echo servers started
// inside them from configurations generated in a temporary directory. Every
// namespace and process belongs to this test process (names carry its pid) and
// is removed by Teardown or the destructor, also when the test fails.
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace zlvtest {

struct PeerHost {
  std::string label;  // short name; also "<label>.zlv.test" in the lab's hosts file
  std::string ns;     // network namespace name
  std::string addr;   // its address on the lab network
};

struct DanteOptions {
  bool password = false;  // SOCKS5 user name and password (the lab's user)
};

struct SquidOptions {
  enum Auth { kNone, kBasic, kDigest, kNtlm };
  Auth auth = kNone;
};

struct SshdOptions {
  // Password authentication for the lab's user (its own passwd and shadow).
  bool password = false;
  // Keyboard-interactive authentication through PAM's password module.
  bool kbd_interactive = false;
  // Host keys as ssh-keygen arguments ({"-t", "rsa", "-b", "2048"}); each
  // kind is generated once per lab and shared by the sshds that name it.
  std::vector<std::vector<std::string>> host_keys = {{"-t", "ed25519"}, {"-t", "ecdsa", "-b", "256"}};
  // Lines appended to the generated sshd_config (KexAlgorithms, Ciphers,
  // MACs, HostKeyAlgorithms, RekeyLimit...).
  std::string extra_config;
  // Further lines of authorized_keys (root and the lab's user) besides the lab's client key.
  std::string authorized_keys;
};

// The lab's own SSH protocol 1.5 server (tests/support/ssh1_server.py).
struct Ssh1ServerOptions {
  std::string version = "1.5";                  // the version it announces
  std::string ciphers = "3des,blowfish,des";    // the ciphers it offers
  uint32_t extra_cipher_mask = 0;               // further bits of the cipher mask
  bool password = true;                         // accepts the lab's password
  bool no_auth = false;                         // accepts the user without authentication
  std::string authorized_keys;                  // RSA keys it accepts, one "e n" (decimal) a line
  std::string fault;  // "crc", "length": a broken first packet; "double-eof": INPUT_EOF twice
  int server_key_bits = 1024;                   // the host key has 1536
};

struct TinyproxyOptions {
  bool basic = false;  // Basic authentication with the lab's user
};

class PeerLab {
 public:
  // The one user and password that every authenticating peer accepts.
  static constexpr const char* kUser = "zlvuser";
  static constexpr const char* kPassword = "Zlv-Secret1";
  // A host name that squid refuses with 403.
  static constexpr const char* kForbiddenHost = "forbidden.zlv.test";

  PeerLab();
  ~PeerLab();
  PeerLab(const PeerLab&) = delete;
  PeerLab& operator=(const PeerLab&) = delete;

  // Creates the hub and the client namespace; false with the reason when the
  // machine refuses network namespaces.
  bool Create(std::string* why);
  // A new host namespace with the next address; its name "<label>.zlv.test"
  // goes into the lab's hosts file.
  const PeerHost& AddHost(const std::string& label);
  const PeerHost& Client() const { return hosts_.front(); }
  // Adds a name of the lab's hosts file (seen by every peer and the client).
  void AddName(const std::string& name, const std::string& addr);

  // Each Start... waits until the server accepts connections on `port` and
  // fails the test (returning false) when it does not come up.
  bool StartDante(const PeerHost& h, int port, const DanteOptions& o);
  bool StartSquid(const PeerHost& h, int port, const SquidOptions& o);
  bool StartTinyproxy(const PeerHost& h, int port, const TinyproxyOptions& o);
  bool StartSshd(const PeerHost& h, int port);
  bool StartSshd(const PeerHost& h, int port, const SshdOptions& o);
  // The file (without ".pub") of the host key generated for these
  // ssh-keygen arguments, generating it when needed.
  std::string SshdHostKey(const std::vector<std::string>& keygenArgs);
  // The log of the sshd started on `h` at `port`.
  std::string SshdLog(const PeerHost& h, int port = 22) const;
  // The lab's SSH protocol 1.5 server; its log, and its host key's public
  // form (uint32 bits, mpint e, mpint n).
  bool StartSsh1Server(const PeerHost& h, int port, const Ssh1ServerOptions& o);
  std::string Ssh1ServerLog(const PeerHost& h, int port) const;
  std::vector<unsigned char> Ssh1ServerHostKey(const PeerHost& h, int port) const;
  // ssh's dynamic forwarding (SOCKS4, SOCKS4a, SOCKS5) listening on `h`'s
  // address and port, through the sshd started on `server`.
  // `options` go to ssh before the destination ("-c", "aes128-ctr", ...);
  // `pid` receives the process id of ssh.
  bool StartSshSocks(const PeerHost& h, int port, const PeerHost& server, int sshPort,
                     const std::vector<std::string>& options = {}, pid_t* pid = nullptr);
  // HTTP/1.1 origin server. GET /data/N answers N pattern bytes (byte i is
  // i % 251); any other request is answered with a text report of what
  // arrived: "peer=<addr>\n", the request line, every header line, an empty
  // line and the request body. "Expect: 100-continue" gets a 100 first.
  // Keep-alive as HTTP/1.1 allows; every answer carries Content-Length.
  bool StartHttpTarget(const PeerHost& h, int port);
  // Echoes every byte back.
  bool StartEchoServer(const PeerHost& h, int port);
  // Sends every UDP datagram back to its sender from one socket bound to
  // h.addr:port; returns once an echo came back. With `reportPeer` it answers
  // "peer <address> <port>\n" instead, on every address of both families.
  bool StartUdpEchoServer(const PeerHost& h, int port, bool reportPeer = false);

  // Any other program as a server inside `h`'s namespaces (absolute path in
  // argv[0]), its output in "<Dir()>/<label>-<logName>.log"; StartServer also
  // waits until it accepts TCP connections on `port`. Both end with the lab.
  pid_t StartProcess(const PeerHost& h, const std::vector<std::string>& argv, const std::string& logName);
  bool StartServer(const PeerHost& h, int port, const std::vector<std::string>& argv, const std::string& logName);
  // A server written as a function of the test, run in a forked process
  // inside `h`'s namespaces; waits until it accepts on `port`.
  bool StartFunctionServer(const PeerHost& h, int port, const std::function<void()>& fn, const std::string& what);

  // Runs a program inside `h`'s namespaces, waits and returns its exit
  // status; standard output goes to `out` when given.
  int RunIn(const PeerHost& h, const std::vector<std::string>& argv, std::string* out = nullptr);

  // Runs `body` in a forked child that joined the client namespace, with a
  // private mount namespace (tmpfs over the product's system paths and /tmp,
  // the lab's hosts file as /etc/hosts). Its assertion failures fail the test.
  void RunInClient(const std::function<void()>& body, int timeoutSeconds = 300);

  // Kills every process running in `h`'s namespace (its servers, as a crash
  // would end them); a Start... call brings one back.
  void StopHost(const PeerHost& h);

  // Kills every process of the lab, deletes its namespaces and directory.
  void Teardown();
  const std::string& Dir() const { return dir_; }
  // Squid's access log on `h`: one line per request, "<client port> <method>
  // <URL> <status> <user> <Proxy-Authorization value or ->".
  std::string SquidAccessLog(const PeerHost& h) const;
  // The last lines of a server's log, for failure messages.
  std::string LogTail(const std::string& file) const;

 private:
  struct Spawned {
    pid_t pid;
    std::string what;
    std::string log;
  };
  struct SpawnOpts {
    std::string log;
    bool private_run = false;   // tmpfs over /run (sshd's privilege separation directory)
    bool private_users = false;  // the lab's passwd and shadow files
    bool private_pam = false;    // the lab's PAM service for sshd (password module only)
  };
  pid_t Spawn(const PeerHost& h, const std::vector<std::string>& argv, const SpawnOpts& o);
  pid_t SpawnFunction(const PeerHost& h, const std::function<void()>& fn, const std::string& what);
  bool WaitListening(const PeerHost& h, int port, pid_t pid, const std::string& what, const std::string& log);
  void WriteHostsFile();
  // The lab's passwd and shadow files: the system's accounts plus the lab's user.
  void WriteLabUsers();
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string prefix_;  // "zlv<pid>"
  std::string dir_;
  std::string hub_;
  std::deque<PeerHost> hosts_;  // stable references
  std::vector<std::pair<std::string, std::string>> names_;
  std::vector<Spawned> procs_;
  bool created_ = false;
  int next_ = 2;
};

// True when ZLV_REQUIRE_NAMESPACES=1: missing namespaces are then a failure.
bool NamespacesRequired();

}  // namespace zlvtest

// Creates `lab` or skips the test (fails it when namespaces are required).
#define ZLV_PEER_LAB(lab)                                                                            \
  do {                                                                                               \
    std::string zlv_why_;                                                                            \
    if (!(lab).Create(&zlv_why_)) {                                                                  \
      if (::zlvtest::NamespacesRequired()) FAIL() << "network namespaces are required: " << zlv_why_; \
      GTEST_SKIP() << "network namespaces unavailable (" << zlv_why_ << "); run as root to include this test"; \
    }                                                                                                \
  } while (0)

/*
 * Builds a small network out of network namespaces on one machine and runs real proxies, SSH
 * servers and small built-in servers in it. Create() has to come first: it makes the lab's folder,
 * the hub with its bridge and the client host, which the other calls build on. A Start function
 * writes its configuration into the folder, forks the server into its host and waits until it
 * answers. Test code then runs in the client host through RunInClient() or RunIn(). What was
 * started or added is recorded in procs_, hosts_ and names_, from which Teardown() undoes it.
 */
#include "tests/support/peers.h"
#include "tests/support/namespace.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace zlvtest {
namespace {

constexpr const char* kNetnsDir = "/var/run/netns";
constexpr int kStartTimeoutMs = 30000;

// execv does not search PATH, so programs are looked up here. When none of the folders has one,
// the bare name comes back and the later exec normally fails with status 127, which the caller
// sees as a server that exited.
std::string FindProgram(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

const std::string& IpTool() {
  static const std::string p = FindProgram("ip");
  return p;
}

// The pointers lead into the strings of `args`, which must therefore outlive the result and stay
// unchanged. The null at the end is what execv stops at.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> v;
  for (const auto& a : args) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

// Runs a program and waits; its standard output goes to `out` when given,
// standard error to `err` when given (else both are dropped).
int Run(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr) {
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  // Close-on-exec applies to the original descriptors only. The copies that dup2 puts on 1 and 2
  // survive the exec, so the pipes reach their end once the program and its own children have
  // closed those.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return -1;
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    auto v = Argv(args);
    ::execv(v[0], v.data());
    _exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  std::string o, e;
  // Read both pipes until both ends close (small outputs only).
  pollfd p[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  // Both pipes are drained in one loop: read one after the other, a program that fills the second
  // would block while this side still waits for the end of the first.
  int open = 2;
  while (open > 0) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report POLLHUP without POLLIN, and the read that then returns 0 is what
      // retires it. poll skips negative descriptors, so setting fd to -1 takes the entry out while
      // the other one goes on.
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? o : e).append(buf, n);
      } else if (n == 0 || errno != EINTR) {
        ::close(p[i].fd);
        p[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = o;
  if (err) *err = e;
  // A signal is reported as shells do it: 128 plus its number, so SIGKILL gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Runs `ip` with the arguments; on failure appends its message to `why`.
bool Ip(const std::vector<std::string>& args, std::string* why = nullptr) {
  std::vector<std::string> full = {IpTool()};
  full.insert(full.end(), args.begin(), args.end());
  std::string err;
  int rc = Run(full, nullptr, &err);
  if (rc != 0 && why) {
    std::string cmd;
    for (const auto& a : full) cmd += a + " ";
    *why = cmd + "failed: " + err;
    while (!why->empty() && why->back() == '\n') why->pop_back();
  }
  return rc == 0;
}

// Succeeds only if a single write takes the whole text. The mode is set again on the open file
// because open() reduces it by the umask and ignores it for a file that already exists; the files
// with password hashes rely on their 0600.
bool WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, mode);
  ::close(fd);
  return ok;
}

// A file that does not exist reads as an empty string, so a log can be asked for before its server
// has written one.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// lstat makes a symbolic link count as itself: it is unlinked and its target stays. The contents
// go before the folder, as rmdir takes empty folders only.
void RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        RemoveTree(path + "/" + e->d_name);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// Best effort: an unknown user or a refused chown leaves the owner as it was, without a report.
// The empty inner block is there to use up chown's result.
void ChownTo(const std::string& path, const char* user) {
  if (passwd* pw = ::getpwnam(user)) {
    if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    }
  }
}

void KillAllIn(const std::string& ns) {
  // A process may fork between the listing and the kill, so the list is taken up to three times,
  // with a short pause for the killed ones to disappear. An empty list ends it early.
  for (int round = 0; round < 3; ++round) {
    std::string pids;
    Run({IpTool(), "netns", "pids", ns}, &pids);
    if (pids.empty()) break;
    std::istringstream in(pids);
    for (pid_t p; in >> p;) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Kills every process inside a namespace, then deletes it.
void DeleteNamespace(const std::string& ns) {
  KillAllIn(ns);
  Ip({"netns", "del", ns});
}

// Removes the namespaces and directories of lab processes that are gone.
void RemoveStaleLabs() {
  // The owner's pid is read from the name: "zlv4711-hub" with prefix "zlv" gives 4711, and a name
  // without digits followed by '-' is not a lab's. Signal 0 only tests for existence, and just
  // ESRCH counts as gone, so a process that exists but may not be signalled keeps its lab. The
  // caller's own pid exists, so its own lab stays too.
  auto deadOwner = [](const char* name, const char* prefix) -> bool {
    size_t n = std::strlen(prefix);
    if (std::strncmp(name, prefix, n) != 0) return false;
    char* end = nullptr;
    long pid = std::strtol(name + n, &end, 10);
    if (end == name + n || *end != '-' || pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  };
  if (DIR* d = ::opendir(kNetnsDir)) {
    // Names are collected first and removed after closedir, so that the folder does not change
    // while it is being listed.
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d))
      if (deadOwner(e->d_name, "zlv")) stale.push_back(e->d_name);
    ::closedir(d);
    for (const auto& ns : stale) DeleteNamespace(ns);
  }
  if (DIR* d = ::opendir("/tmp")) {
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d))
      if (deadOwner(e->d_name, "zlvlab-")) stale.push_back(std::string("/tmp/") + e->d_name);
    ::closedir(d);
    for (const auto& p : stale) RemoveTree(p);
  }
}

// setns moves the calling thread alone. The forked children can call this directly, while the
// probes in the test process do so on a thread of their own, which ends with its namespace and
// leaves the test's threads where they were.
int EnterNetns(const std::string& ns) {
  int fd = ::open((std::string(kNetnsDir) + "/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  return rc;
}

// In a forked child: the host's network namespace and a private mount
// namespace in which the lab's hosts and resolver files replace the system's.
bool EnterHost(const std::string& ns, const std::string& dir) {
  if (EnterNetns(ns) != 0) return false;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Where the mount tree is shared, the bind mounts below would spread to the machine itself, so
  // the tree is made private first.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // A bind needs an existing source and target. Create() writes both lab files before it adds the
  // first host.
  if (::mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return false;
  if (::mount((dir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return false;
  return true;
}

// ---- the lab's own servers ----

bool SendAll(int fd, const char* p, size_t n) {
  // send may take only a part, so the loop goes on with the rest. MSG_NOSIGNAL turns a closed
  // connection into an error result instead of a SIGPIPE that would end the server process.
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int ListenOn(const std::string& addr, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Allows a server to bind its port again while connections of a former one are still in
  // TIME_WAIT.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  // The servers fork for each connection, which is slow in a sanitizer build
  // under load, and tests open up to hundreds of connections at once. A full
  // accept queue drops the last step of a handshake that the client already
  // counts as done; the server resets that connection later, so the queue
  // holds as many connections as the system allows.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts forever, serving each connection in a forked child.
[[noreturn]] void AcceptLoop(int lfd, void (*serve)(int fd, const std::string& peer)) {
  ::signal(SIGCHLD, SIG_IGN);
  // With SIGCHLD ignored the kernel reaps the ended children by itself, so nothing here has to
  // wait for them.
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) {
      // ECONNABORTED means that the client went away before it was accepted, which must not end
      // the server for the others.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      _exit(1);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(lfd);
      char text[INET_ADDRSTRLEN] = "";
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      serve(c, text);
      // The parent closes its copy of the connection, so the exit of this child is what finally
      // ends it for the client.
      _exit(0);
    }
    ::close(c);
  }
}

// Sends back what arrives, piece by piece, until the client closes its side or the connection
// fails.
void ServeEcho(int fd, const std::string&) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !SendAll(fd, buf, static_cast<size_t>(n))) return;
  }
}

// Reads from a connection through a small buffer.
struct ConnReader {
  int fd;
  std::string buf;
  bool Fill() {
    char tmp[65536];
    for (;;) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(tmp, n);
      return true;
    }
  }
  // Cuts one request head, with its closing blank line, off the front of buf. What was received
  // beyond it stays there for ReadBody() or the next request on the connection. The size is
  // checked before each further read, so a head that never ends stops the connection soon after
  // 65536 bytes.
  bool ReadHead(std::string& head) {
    for (;;) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = buf.substr(0, end + 4);
        buf.erase(0, end + 4);
        return true;
      }
      if (buf.size() > 65536 || !Fill()) return false;
    }
  }
  bool ReadBody(long long n, std::string& body) {
    while (static_cast<long long>(buf.size()) < n)
      if (!Fill()) return false;
    body = buf.substr(0, static_cast<size_t>(n));
    buf.erase(0, static_cast<size_t>(n));
    return true;
  }
};

// The first line is the request line and is skipped. A name matches without regard to case and
// only if the colon follows at once, so "Connection" does not match "Connection-Info:". The first
// match wins, and the spaces in front of the value are dropped.
bool HeaderValue(const std::string& head, const char* name, std::string& value) {
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);
  size_t nlen = std::strlen(name);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > nlen && line[nlen] == ':' && strncasecmp(line.c_str(), name, nlen) == 0) {
      value = line.substr(nlen + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return true;
    }
  }
  return false;
}

// The byte at position i is i % 251, so a receiver can check a download from positions alone.
// Because 251 does not divide block sizes that are powers of two, a lost or repeated block shows:
// 4096 bytes shift the pattern by 4096 % 251 = 80.
const std::string& Pattern() {
  static const std::string p = [] {
    std::string s(251 * 4096, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 251);
    return s;
  }();
  return p;
}

// Answers requests until the connection is not to be kept. "/data/N" returns N bytes of Pattern();
// other paths return a report of the request itself, the peer's address first, with which a test
// can see what a proxy passed on.
void ServeHttp(int fd, const std::string& peer) {
  ConnReader r{fd, {}};
  for (;;) {
    std::string head;
    if (!r.ReadHead(head)) return;
    std::string line = head.substr(0, head.find("\r\n"));
    std::string method = line.substr(0, line.find(' '));
    size_t u1 = line.find(' ');
    // u1 and u2 are the two spaces of the request line. Without a second one the target and
    // version stay empty, and such a request gets the report.
    size_t u2 = u1 == std::string::npos ? std::string::npos : line.find(' ', u1 + 1);
    std::string uri = u2 == std::string::npos ? "" : line.substr(u1 + 1, u2 - u1 - 1);
    std::string version = u2 == std::string::npos ? "" : line.substr(u2 + 1);
    std::string v;
    // HTTP/1.1 keeps the connection by default and other versions close it; a Connection header
    // overrides either.
    bool keep = strcasecmp(version.c_str(), "HTTP/1.1") == 0;
    if (HeaderValue(head, "Connection", v)) {
      if (strcasecmp(v.c_str(), "close") == 0) keep = false;
      if (strcasecmp(v.c_str(), "keep-alive") == 0) keep = true;
    }
    long long length = 0;
    if (HeaderValue(head, "Content-Length", v)) length = std::atoll(v.c_str());
    // The interim answer has to go out before the body is read: a client that asked for it may
    // hold the body back until then, and both sides would wait. 25 is the length of the text, 21
    // characters and two line ends.
    if (HeaderValue(head, "Expect", v) && strcasecmp(v.c_str(), "100-continue") == 0 &&
        !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25))
      return;
    std::string body;
    if (!r.ReadBody(length, body)) return;
    const char* conn = keep ? "keep-alive" : "close";
    // Strip an absolute form down to the path for the routing below.
    std::string path = uri;
    if (path.rfind("http://", 0) == 0) {
      size_t slash = path.find('/', 7);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    if (path.rfind("/data/", 0) == 0) {
      long long n = std::atoll(path.c_str() + 6);
      char h[256];
      int hl = std::snprintf(h, sizeof h, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %lld\r\nConnection: %s\r\n\r\n", n, conn);
      if (!SendAll(fd, h, static_cast<size_t>(hl))) return;
      const std::string& pat = Pattern();
      long long off = 0;
      while (off < n) {
        size_t at = static_cast<size_t>(off % 251);
        // The pattern has 251 * 4096 = 1028096 bytes. Leaving out one period caps a chunk at
        // 1027845, so that even a start at 250 would end at 1028095, inside the string.
        size_t chunk = static_cast<size_t>(std::min<long long>(n - off, static_cast<long long>(pat.size() - 251)));
        if (!SendAll(fd, pat.data() + at, chunk)) return;
        off += static_cast<long long>(chunk);
      }
    } else {
      int status = 200;
      // "/status/407" answers with status 407 and still carries the report.
      if (path.rfind("/status/", 0) == 0) status = std::atoi(path.c_str() + 8);
      // The last two bytes of the head are the blank line; without them the body follows directly
      // on the last header line.
      std::string report = "peer=" + peer + "\n" + head.substr(0, head.size() - 2) + body;
      // Report the head with bare line feeds so that callers can search it easily.
      std::string text;
      for (size_t i = 0; i < report.size(); ++i)
        if (!(report[i] == '\r' && i + 1 < report.size() && report[i + 1] == '\n')) text += report[i];
      char h[256];
      int hl = std::snprintf(h, sizeof h, "HTTP/1.1 %d Lab\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\nX-Peer: %s\r\nConnection: %s\r\n\r\n",
                             status, text.size(), peer.c_str(), conn);
      if (!SendAll(fd, h, static_cast<size_t>(hl))) return;
      // A HEAD request gets the length that the report would have, but not the report.
      if (method != "HEAD" && !SendAll(fd, text.data(), text.size())) return;
    }
    if (!keep) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
  }
}

}  // namespace

bool NamespacesRequired() {
  const char* v = std::getenv("ZLV_REQUIRE_NAMESPACES");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// The pid in the prefix keeps labs of parallel test processes apart and is what RemoveStaleLabs()
// later reads to find out whether the owner still runs. With pid 4711 the client's namespace is
// "zlv4711-client".
PeerLab::PeerLab() : prefix_("zlv" + std::to_string(::getpid())) {}

PeerLab::~PeerLab() { Teardown(); }

// When a step fails, `why` holds the reason and the function returns at once. What exists by then
// is already recorded in the members, so Teardown() or the destructor removes a half-built lab as
// well.
bool PeerLab::Create(std::string* why) {
  if (::geteuid() != 0) {
    *why = "not running as root";
    return false;
  }
  RemoveStaleLabs();
  char tmpl[64];
  std::snprintf(tmpl, sizeof tmpl, "/tmp/zlvlab-%d-XXXXXX", static_cast<int>(::getpid()));
  if (::mkdtemp(tmpl) == nullptr) {
    *why = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  // mkdtemp makes the folder for its owner alone. It is opened to 0755 because squid and tinyproxy
  // give up root and must still reach their own folders inside it.
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  created_ = true;
  WriteFile(Path("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  WriteHostsFile();
  hub_ = prefix_ + "-hub";
  if (!Ip({"netns", "add", hub_}, why)) {
    // Clearing the name keeps Teardown() from deleting a hub that this lab did not make.
    hub_.clear();
    return false;
  }
  if (!Ip({"-n", hub_, "link", "add", "br0", "type", "bridge"}, why) ||
      !Ip({"-n", hub_, "link", "set", "br0", "up"}, why))
    return false;
  if (AddHost("client").addr.empty()) {
    *why = "cannot link the client namespace";
    return false;
  }
  return true;
}

const PeerHost& PeerLab::AddHost(const std::string& label) {
  // The result on failure: a host without an address, which is how Create() recognises one. It is
  // static because the function returns a reference.
  static const PeerHost kNone;
  PeerHost h;
  h.label = label;
  h.ns = prefix_ + "-" + label;
  // The number gives both the hub's link name and the address: 5 makes "h5" and 10.200.0.5. It is
  // used up even when a later step fails, so the next host cannot collide with a half-made one.
  int n = next_++;
  std::string hubEnd = "h" + std::to_string(n);
  std::string why;
  bool ok = Ip({"netns", "add", h.ns}, &why);
  if (ok) hosts_.push_back(h);  // from here on it is torn down with the lab
  // The veth pair is made in the hub with its other end placed straight into the new host as eth0.
  // The hub's end then joins the bridge, through which the hosts reach each other.
  ok = ok && Ip({"-n", hub_, "link", "add", hubEnd, "type", "veth", "peer", "name", "eth0", "netns", h.ns}, &why) &&
       Ip({"-n", hub_, "link", "set", hubEnd, "master", "br0", "up"}, &why) &&
       Ip({"-n", h.ns, "addr", "add", "10.200.0." + std::to_string(n) + "/24", "dev", "eth0"}, &why) &&
       Ip({"-n", h.ns, "link", "set", "eth0", "up"}, &why) && Ip({"-n", h.ns, "link", "set", "lo", "up"}, &why);
  if (!ok) {
    ADD_FAILURE() << "cannot add host " << label << ": " << why;
    return kNone;
  }
  // The address is filled in only after the links work, so a recorded host with an empty address
  // is one that failed.
  hosts_.back().addr = "10.200.0." + std::to_string(n);
  names_.emplace_back(label + ".zlv.test", hosts_.back().addr);
  WriteHostsFile();
  return hosts_.back();
}

void PeerLab::AddName(const std::string& name, const std::string& addr) {
  names_.emplace_back(name, addr);
  WriteHostsFile();
}

// WriteFile() truncates and rewrites the same file, so hosts that have it bound over /etc/hosts
// see names added later. Replacing it by a rename would leave running processes with the old one.
void PeerLab::WriteHostsFile() {
  std::string text = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
  for (const auto& [name, addr] : names_) text += addr + "\t" + name + "\n";
  WriteFile(Path("hosts"), text);
}

// Forks a program into a host. The parent only records the pid and returns at once; the child
// never returns to the caller but execs or exits, with 126 if it cannot enter the host and 127 if
// the exec fails. It leads a process group of its own, so that Teardown() can kill it along with
// its children, and the kernel kills it when its parent dies.
pid_t PeerLab::Spawn(const PeerHost& h, const std::vector<std::string>& argv, const SpawnOpts& o) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid != 0) {
    procs_.push_back({pid, argv[0], o.log});
    return pid;
  }
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The log is attached before the namespaces are entered, so a failure there ends up in the file
  // that WaitListening() prints.
  int logfd = ::open(o.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logfd >= 0) {
    ::dup2(logfd, 1);
    ::dup2(logfd, 2);
  }
  int devnull = ::open("/dev/null", O_RDONLY);
  ::dup2(devnull, 0);
  if (!EnterHost(h.ns, dir_)) {
    std::fprintf(stderr, "cannot enter the namespaces of %s: %s\n", h.label.c_str(), std::strerror(errno));
    _exit(126);
  }
  // These mounts exist in this child's private mount namespace only, so neither the machine nor
  // the other hosts see the replaced files. The files must have been written before the spawn.
  if (o.private_users) {
    ::mount(Path("passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr);
    ::mount(Path("shadow").c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr);
  }
  // Comes after EnterHost(), because the namespace files under /var/run/netns usually live in /run
  // and would be hidden by the empty tmpfs. sshd needs its /run/sshd folder to start.
  if (o.private_run) {
    ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    ::mkdir("/run/sshd", 0755);
  }
  if (o.private_pam) ::mount(Path("pam-sshd").c_str(), "/etc/pam.d/sshd", nullptr, MS_BIND, nullptr);
  auto v = Argv(argv);
  ::execv(v[0], v.data());
  std::fprintf(stderr, "exec %s: %s\n", v[0], std::strerror(errno));
  _exit(127);
}

// Like Spawn(), but the child runs a function of this program instead of another one. It works on
// the copy of memory made by the fork, so what it changes is not seen by the test.
pid_t PeerLab::SpawnFunction(const PeerHost& h, const std::function<void()>& fn, const std::string& what) {
  std::string log = Path(h.label + "-" + what + ".log");
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid != 0) {
    procs_.push_back({pid, what, log});
    return pid;
  }
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logfd >= 0) {
    ::dup2(logfd, 1);
    ::dup2(logfd, 2);
  }
  if (!EnterHost(h.ns, dir_)) _exit(126);
  fn();
  // _exit skips destructors and exit handlers. Otherwise the child's copy of this object could
  // tear down the lab that the parent still uses.
  _exit(0);
}

bool PeerLab::WaitListening(const PeerHost& h, int port, pid_t pid, const std::string& what,
                            const std::string& log) {
  bool listening = false, died = false;
  // The probe must connect from inside the host's network, and a separate thread can enter it
  // without moving the test itself.
  std::thread t([&] {
    if (EnterNetns(h.ns) != 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      // A server that has ended is noticed here and reported at once instead of after the full 30
      // seconds. This also reaps it.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        died = true;
        return;
      }
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, h.addr.c_str(), &sa.sin_addr);
      // The probe is a real connection, closed again at once. The server has therefore seen at
      // least one client before the test's first, which matters when connections or log lines are
      // counted.
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ::close(fd);
      if (ok) {
        listening = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  t.join();
  if (!listening)
    ADD_FAILURE() << what << " on " << h.label << " (" << h.addr << ":" << port << ") "
                  << (died ? "exited" : "did not start listening") << "; log:\n"
                  << LogTail(log);
  return listening;
}

std::string PeerLab::SquidAccessLog(const PeerHost& h) const { return ReadFile(Path(h.label + "-squid/access.log")); }

std::string PeerLab::LogTail(const std::string& file) const {
  std::string text = ReadFile(file);
  // Keeps the last 3000 bytes, as the reason for a failed start is normally at the end.
  if (text.size() > 3000) text = "..." + text.substr(text.size() - 3000);
  return text;
}

void PeerLab::WriteLabUsers() {
  std::string hash;
  // The fixed salt makes the hash the same on each call. Its line end is cut off because the hash
  // becomes a field in the middle of a shadow line.
  Run({FindProgram("openssl"), "passwd", "-6", "-salt", "zlvlabsalt", kPassword}, &hash);
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  // Private user files: the real account list (world-readable anyway) plus
  // the lab's user, and a shadow file holding the lab's user alone.
  WriteFile(Path("passwd"), ReadFile("/etc/passwd") + kUser + ":x:4242:4242::/nonexistent:/usr/sbin/nologin\n");
  WriteFile(Path("shadow"), std::string("root:*:19000:0:99999:7:::\n") + kUser + ":" + hash + ":19000:0:99999:7:::\n",
            0600);
}

bool PeerLab::StartDante(const PeerHost& h, int port, const DanteOptions& o) {
  std::string base = Path(h.label + "-danted");
  // The "username" method checks system accounts, so the lab's user has to exist for this server.
  // The files are written before Spawn(), whose child binds them over the real ones.
  if (o.password) WriteLabUsers();
  std::string conf = "logoutput: " + base + ".out\n"
                     "internal: " + h.addr + " port = " + std::to_string(port) + "\n"
                     "external: " + h.addr + "\n"
                     "clientmethod: none\n"
                     "socksmethod: " + (o.password ? "username" : "none") + "\n"
                     "user.privileged: root\n"
                     "user.unprivileged: nobody\n"
                     "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                     "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
  WriteFile(base + ".conf", conf);
  SpawnOpts so;
  so.log = base + ".log";
  so.private_users = o.password;
  pid_t pid = Spawn(h, {FindProgram("danted"), "-f", base + ".conf", "-p", base + ".pid", "-N", "1"}, so);
  return WaitListening(h, port, pid, "danted", base + ".log");
}

bool PeerLab::StartSquid(const PeerHost& h, int port, const SquidOptions& o) {
  std::string d = Path(h.label + "-squid");
  ::mkdir(d.c_str(), 0755);
  // Squid is started as root and goes on as "proxy", which has to create its logs and pid file in
  // this folder.
  ChownTo(d, "proxy");
  std::string auth;
  switch (o.auth) {
    case SquidOptions::kNone:
      break;
    case SquidOptions::kBasic: {
      std::string hash;
      Run({FindProgram("openssl"), "passwd", "-6", "-salt", "zlvlabsalt", kPassword}, &hash);
      // The hash still has the line end that openssl printed, which ends the entry.
      WriteFile(d + "/passwd", std::string(kUser) + ":" + hash);
      auth = "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d + "/passwd\n"
             "auth_param basic children 2\nauth_param basic realm zlv\n";
      break;
    }
    case SquidOptions::kDigest:
      // Digest needs the plain password, because the expected answer is computed from it; a crypt
      // hash would not do.
      WriteFile(d + "/digest", std::string(kUser) + ":" + kPassword + "\n");
      auth = "auth_param digest program /usr/lib/squid/digest_file_auth " + d + "/digest\n"
             "auth_param digest children 2\nauth_param digest realm zlv\n";
      break;
    // Squid's fake helpers go through the exchange without checking a password, so these cases
    // test the handshake and not wrong credentials.
    case SquidOptions::kNtlm:
      auth = "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\nauth_param ntlm children 2\n"
             "auth_param basic program /usr/lib/squid/basic_fake_auth\nauth_param basic children 1\n";
      break;
  }
  // Squid applies the first http_access rule that matches, so their order counts. The forbidden
  // host is refused before credentials are looked at, then clients without valid ones are asked
  // for them, and what remains is allowed.
  std::string conf = "http_port " + h.addr + ":" + std::to_string(port) + "\n"
                     "pid_filename " + d + "/squid.pid\n"
                     "cache_log " + d + "/cache.log\n"
                     // One line per request: client port (one per connection), method,
                     // URL, status, user and the scheme word of the credentials.
                     "logformat zlv %>p %rm %ru %>Hs %un %{Proxy-Authorization}>h\n"
                     "access_log stdio:" + d + "/access.log zlv\n"
                     "buffered_logs off\n"
                     "cache_store_log none\n"
                     "cache deny all\n"
                     "cache_mem 4 MB\n"
                     "coredump_dir " + d + "\n"
                     "pinger_enable off\n"
                     "shutdown_lifetime 0 seconds\n"
                     "hosts_file /etc/hosts\n"
                     "dns_nameservers 127.0.0.1\n"
                     "visible_hostname zlv-squid\n"
                     "cache_effective_user proxy\n"
                     "via off\n"
                     "forwarded_for delete\n" +
                     auth +
                     "acl forbidden dstdomain " + kForbiddenHost + "\n"
                     "http_access deny forbidden\n" +
                     (o.auth != SquidOptions::kNone ? "acl authed proxy_auth REQUIRED\nhttp_access deny !authed\n" : "") +
                     "http_access allow all\n";
  WriteFile(d + "/squid.conf", conf);
  SpawnOpts so;
  so.log = d + "/stderr.log";
  // Squid accepts only letters and digits in a service name, so others are replaced: "zlv4711"
  // with host "web-1" becomes "zlv4711webx1". The pid keeps parallel labs from sharing a name.
  std::string service = prefix_ + h.label;
  for (char& c : service)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = 'x';
  pid_t pid = Spawn(h, {FindProgram("squid"), "-N", "-f", d + "/squid.conf", "-n", service}, so);
  if (!WaitListening(h, port, pid, "squid", d + "/stderr.log")) {
    // Squid explains a failed start in its own cache.log, so that is shown besides the standard
    // error that WaitListening() has printed.
    ADD_FAILURE() << "squid cache.log:\n" << LogTail(d + "/cache.log");
    return false;
  }
  return true;
}

bool PeerLab::StartTinyproxy(const PeerHost& h, int port, const TinyproxyOptions& o) {
  std::string d = Path(h.label + "-tinyproxy");
  ::mkdir(d.c_str(), 0755);
  // Tinyproxy runs as "nobody" and writes its log and pid file here.
  ChownTo(d, "nobody");
  std::string conf = "User nobody\nGroup nogroup\n"
                     "Port " + std::to_string(port) + "\n"
                     "Listen " + h.addr + "\n"
                     "Timeout 600\n"
                     "DefaultErrorFile \"/usr/share/tinyproxy/default.html\"\n"
                     "LogFile \"" + d + "/tinyproxy.log\"\n"
                     "LogLevel Info\n"
                     "PidFile \"" + d + "/tinyproxy.pid\"\n"
                     "MaxClients 100\n"
                     "DisableViaHeader Yes\n" +
                     (o.basic ? std::string("BasicAuth ") + kUser + " " + kPassword + "\n" : "");
  WriteFile(d + "/tinyproxy.conf", conf);
  SpawnOpts so;
  so.log = d + "/stderr.log";
  pid_t pid = Spawn(h, {FindProgram("tinyproxy"), "-d", "-c", d + "/tinyproxy.conf"}, so);
  return WaitListening(h, port, pid, "tinyproxy", d + "/tinyproxy.log");
}

bool PeerLab::StartSshd(const PeerHost& h, int port) { return StartSshd(h, port, SshdOptions()); }

std::string PeerLab::SshdHostKey(const std::vector<std::string>& keygenArgs) {
  std::string name = "host_key";
  // The file name is made from the arguments that are not options: {"-t", "rsa", "-b", "2048"}
  // gives "host_key_rsa_2048". Servers of one lab that ask for the same arguments thus share one
  // key, which is generated on first use.
  for (const auto& a : keygenArgs) name += a[0] == '-' ? "" : "_" + a;
  std::string file = Path(name);
  if (::access(file.c_str(), R_OK) != 0) {
    std::vector<std::string> args = {FindProgram("ssh-keygen"), "-q", "-N", "", "-f", file};
    args.insert(args.end(), keygenArgs.begin(), keygenArgs.end());
    Run(args);
  }
  return file;
}

bool PeerLab::StartSshd(const PeerHost& h, int port, const SshdOptions& o) {
  // The port is part of the name, so one host can run several servers with separate settings and
  // logs.
  std::string d = Path(h.label + "-sshd-" + std::to_string(port));
  ::mkdir(d.c_str(), 0700);
  // One client key serves the whole lab. It is made by the first sshd that starts, and
  // StartSshSocks() logs in with it, so a server has to be started before that.
  if (::access(Path("client_key").c_str(), R_OK) != 0)
    Run({FindProgram("ssh-keygen"), "-q", "-t", "ed25519", "-N", "", "-C", "zlvlab", "-f", Path("client_key")});
  WriteFile(d + "/authorized_keys", ReadFile(Path("client_key.pub")) + o.authorized_keys, 0600);
  const bool users = o.password || o.kbd_interactive;
  if (users) WriteLabUsers();
  // Keyboard-interactive logins go through PAM. This private service file checks the password with
  // pam_unix and lets the account and session steps pass, so the machine's own PAM rules play no
  // part.
  if (o.kbd_interactive)
    WriteFile(Path("pam-sshd"), "auth required pam_unix.so\naccount required pam_permit.so\n"
                                "session required pam_permit.so\npassword required pam_deny.so\n");
  // StrictModes is off because sshd would otherwise refuse an authorized_keys file below a folder
  // that others can write to, as /tmp is.
  std::string conf = "Port " + std::to_string(port) + "\n"
                     "ListenAddress " + h.addr + "\n"
                     "PidFile " + d + "/sshd.pid\n"
                     "PermitRootLogin prohibit-password\n"
                     "PubkeyAuthentication yes\n"
                     "PasswordAuthentication " + (o.password ? "yes" : "no") + "\n"
                     "KbdInteractiveAuthentication " + (o.kbd_interactive ? "yes" : "no") + "\n"
                     "UsePAM " + (o.kbd_interactive ? "yes" : "no") + "\n"
                     "AuthorizedKeysFile " + d + "/authorized_keys\n"
                     "StrictModes no\n"
                     "AllowTcpForwarding yes\n"
                     "MaxStartups 100\n"
                     "LogLevel VERBOSE\n";
  for (const auto& k : o.host_keys) conf += "HostKey " + SshdHostKey(k) + "\n";
  // sshd keeps the first value it finds for most keywords, so extra_config can add settings but
  // normally not override the ones above.
  conf += o.extra_config;
  WriteFile(d + "/sshd_config", conf);
  SpawnOpts so;
  so.log = d + "/sshd.log";
  so.private_run = true;
  so.private_users = users;
  so.private_pam = o.kbd_interactive;
  pid_t pid = Spawn(h, {FindProgram("sshd"), "-D", "-e", "-f", d + "/sshd_config"}, so);
  return WaitListening(h, port, pid, "sshd", so.log);
}

std::string PeerLab::SshdLog(const PeerHost& h, int port) const {
  return ReadFile(Path(h.label + "-sshd-" + std::to_string(port) + "/sshd.log"));
}

bool PeerLab::StartSsh1Server(const PeerHost& h, int port, const Ssh1ServerOptions& o) {
  const std::string base = Path(h.label + "-ssh1-" + std::to_string(port));
  std::vector<std::string> argv = {FindProgram("python3"), ZLV_TEST_SUPPORT_DIR "/ssh1_server.py",
                                   "--listen", h.addr + ":" + std::to_string(port),
                                   "--version", o.version,
                                   "--ciphers", o.ciphers,
                                   "--extra-cipher-mask", std::to_string(o.extra_cipher_mask),
                                   "--server-key-bits", std::to_string(o.server_key_bits),
                                   "--host-key-out", base + ".hostkey"};
  if (o.password) argv.insert(argv.end(), {"--password", kPassword});
  if (o.no_auth) argv.push_back("--no-auth");
  if (!o.authorized_keys.empty()) {
    WriteFile(base + ".keys", o.authorized_keys, 0600);
    argv.insert(argv.end(), {"--authorized", base + ".keys"});
  }
  if (!o.fault.empty()) argv.insert(argv.end(), {"--fault", o.fault});
  // This name makes the log "<label>-ssh1-<port>.log", the file that Ssh1ServerLog() reads; the
  // two must change together.
  return StartServer(h, port, argv, "ssh1-" + std::to_string(port));
}

std::string PeerLab::Ssh1ServerLog(const PeerHost& h, int port) const {
  return ReadFile(Path(h.label + "-ssh1-" + std::to_string(port) + ".log"));
}

std::vector<unsigned char> PeerLab::Ssh1ServerHostKey(const PeerHost& h, int port) const {
  const std::string hex = ReadFile(Path(h.label + "-ssh1-" + std::to_string(port) + ".hostkey"));
  std::vector<unsigned char> out;
  // Two hexadecimal digits make one byte, and a single character left over is ignored: "0a1b" with
  // a line end gives 0x0A and 0x1B. A missing file gives an empty key.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

bool PeerLab::StartSshSocks(const PeerHost& h, int port, const PeerHost& server, int sshPort,
                            const std::vector<std::string>& options, pid_t* pidOut) {
  SpawnOpts so;
  so.log = Path(h.label + "-ssh.log");
  // The null config and known-hosts files keep the settings of the account running the tests out,
  // and BatchMode prevents a prompt that nobody would answer. With ExitOnForwardFailure ssh quits
  // when it cannot open the SOCKS port, which WaitListening() then reports as an exit.
  std::vector<std::string> argv = {FindProgram("ssh"), "-N", "-F", "/dev/null", "-i", Path("client_key"), "-o",
                                   "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                   "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR", "-D",
                                   h.addr + ":" + std::to_string(port), "-p", std::to_string(sshPort)};
  // Options have to precede the destination, since ssh takes what follows it as a command to run
  // there.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("root@" + server.addr);
  pid_t pid = Spawn(h, argv, so);
  // Handed out before the wait, so the caller has the pid even when the start fails.
  if (pidOut != nullptr) *pidOut = pid;
  return WaitListening(h, port, pid, "ssh -D", so.log);
}

bool PeerLab::StartHttpTarget(const PeerHost& h, int port) {
  std::string addr = h.addr;
  pid_t pid = SpawnFunction(
      h,
      [addr, port] {
        // The socket is opened in the child, after it has entered the host, because the address
        // exists only there. If that fails, the exit shows up in WaitListening().
        int lfd = ListenOn(addr, port);
        if (lfd < 0) _exit(1);
        AcceptLoop(lfd, &ServeHttp);
      },
      "http");
  return WaitListening(h, port, pid, "HTTP target", Path(h.label + "-http.log"));
}

bool PeerLab::StartEchoServer(const PeerHost& h, int port) {
  std::string addr = h.addr;
  pid_t pid = SpawnFunction(
      h,
      [addr, port] {
        int lfd = ListenOn(addr, port);
        if (lfd < 0) _exit(1);
        AcceptLoop(lfd, &ServeEcho);
      },
      "echo");
  return WaitListening(h, port, pid, "echo server", Path(h.label + "-echo.log"));
}

bool PeerLab::StartUdpEchoServer(const PeerHost& h, int port, bool reportPeer) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // A bad address is refused before the fork, as the child and the probe below both use the parsed
  // form.
  if (::inet_pton(AF_INET, h.addr.c_str(), &sa.sin_addr) != 1) return false;
  // One socket, no child per sender: every datagram is answered in turn.
  pid_t pid = SpawnFunction(
      h,
      [sa, port, reportPeer] {
        int fd = -1;
        if (reportPeer) {
          sockaddr_in6 any{};
          any.sin6_family = AF_INET6;
          any.sin6_port = htons(static_cast<uint16_t>(port));
          int zero = 0;
          fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          if (fd < 0 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0 ||
              ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
            _exit(1);
        } else {
          fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) _exit(1);
        }
        char buf[65536];
        for (;;) {
          sockaddr_storage from{};
          socklen_t len = sizeof from;
          ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) continue;
          if (reportPeer) {
            const auto* f6 = reinterpret_cast<const sockaddr_in6*>(&from);
            char text[INET6_ADDRSTRLEN];
            ::inet_ntop(AF_INET6, &f6->sin6_addr, text, sizeof text);
            // The report overwrites the received datagram, whose content is not sent back in this
            // mode.
            n = std::snprintf(buf, sizeof buf, "peer %s %u\n", text, ntohs(f6->sin6_port));
          }
          ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      },
      "udp-echo");
  if (pid < 0) return false;
  bool answered = false;
  // UDP has no connection whose success would show that the server is up, so the probe sends
  // datagrams until one is answered.
  std::thread t([&] {
    if (EnterNetns(h.ns) != 0) return;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      char buf[128];
      pollfd p{fd, POLLIN, 0};
      // Each round sends anew and waits up to 100 ms, because a datagram sent before the server is
      // bound is lost. The refusal that may come back for it makes send or recv fail, which counts
      // as no answer yet.
      answered = ::send(fd, "up?", 3, 0) == 3 && ::poll(&p, 1, 100) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0;
    }
    ::close(fd);
  });
  t.join();
  if (!answered)
    ADD_FAILURE() << "UDP echo server on " << h.label << " (" << h.addr << ":" << port << ") did not answer; log:\n"
                  << LogTail(Path(h.label + "-udp-echo.log"));
  return answered;
}

pid_t PeerLab::StartProcess(const PeerHost& h, const std::vector<std::string>& argv, const std::string& logName) {
  SpawnOpts so;
  so.log = Path(h.label + "-" + logName + ".log");
  return Spawn(h, argv, so);
}

bool PeerLab::StartServer(const PeerHost& h, int port, const std::vector<std::string>& argv,
                          const std::string& logName) {
  // StartProcess() only launches; the wait follows here, so programs that open no TCP port should
  // use StartProcess() directly.
  pid_t pid = StartProcess(h, argv, logName);
  return WaitListening(h, port, pid, argv.empty() ? logName : argv[0], Path(h.label + "-" + logName + ".log"));
}

bool PeerLab::StartFunctionServer(const PeerHost& h, int port, const std::function<void()>& fn,
                                  const std::string& what) {
  // `fn` has to listen on the host's address itself and cope with the probe connection, which
  // sends nothing.
  pid_t pid = SpawnFunction(h, fn, what);
  return WaitListening(h, port, pid, what, Path(h.label + "-" + what + ".log"));
}

// Runs a program in a host and waits for it without a time limit. Only its standard output is
// collected; standard error goes where the test's own goes. The result is the exit status, or 126
// if the host could not be entered.
int PeerLab::RunIn(const PeerHost& h, const std::vector<std::string>& argv, std::string* out) {
  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return -1;
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(outPipe[1], 1);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (!EnterHost(h.ns, dir_)) _exit(126);
    auto v = Argv(argv);
    ::execv(v[0], v.data());
    _exit(127);
  }
  ::close(outPipe[1]);
  std::string o;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(outPipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The output is read even when nobody wants it, as the program would otherwise block on a full
    // pipe.
    if (out) o.append(buf, n);
  }
  ::close(outPipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = o;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

void PeerLab::RunInClient(const std::function<void()>& body, int timeoutSeconds) {
  // Without the flush, text still buffered here would be copied by the fork and printed a second
  // time when the child flushes.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!EnterHost(Client().ns, dir_)) {
      std::fprintf(stderr, "cannot enter the client namespace: %s\n", std::strerror(errno));
      _exit(2);
    }
    // Has to follow EnterHost(): it needs the private mount namespace made there, and it covers
    // /run, where the namespace files usually are.
    if (const char* why = MakeSystemPathsPrivate()) {
      std::fprintf(stderr, "cannot make the client's system paths private: %s\n", why);
      _exit(2);
    }
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    // The child's test results live in its own memory, so only this exit status brings a failure
    // to the parent. Failures recorded before the fork are part of the copy and count too.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;
    // The child is polled rather than waited for, so that a hanging body can be killed and reaped
    // and the test fails instead of blocking the run.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the client part did not finish within " << timeoutSeconds << " seconds";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status)) << "client part died by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(0, WEXITSTATUS(status)) << "assertions failed in the client namespace (see above)";
}

void PeerLab::StopHost(const PeerHost& h) {
  // Only the processes end. The namespace, its address and its name remain, so new servers can be
  // started on the same host.
  KillAllIn(h.ns);
  // Reap the servers this process started there.
  for (const Spawned& p : procs_) {
    int status;
    ::waitpid(p.pid, &status, WNOHANG);
  }
}

void PeerLab::Teardown() {
  // The negative pid reaches the whole process group. The second kill covers a child that has not
  // yet got round to making its own.
  for (const Spawned& p : procs_) {
    ::kill(-p.pid, SIGKILL);
    ::kill(p.pid, SIGKILL);
  }
  for (const Spawned& p : procs_) {
    int status;
    // Waiting until the servers are gone keeps them from writing into the folder while it is
    // removed. A pid that was reaped earlier gives ECHILD, which ends the loop at once.
    while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  procs_.clear();
  for (const PeerHost& h : hosts_) DeleteNamespace(h.ns);
  hosts_.clear();
  if (!hub_.empty()) DeleteNamespace(hub_);
  hub_.clear();
  if (created_ && !dir_.empty()) RemoveTree(dir_);
  created_ = false;
  names_.clear();
  // The members are back to an empty lab, so a second call, such as the destructor's, finds
  // nothing to do, and a new Create() numbers its hosts from 10.200.0.2.
  next_ = 2;
}

}  // namespace zlvtest

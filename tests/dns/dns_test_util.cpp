/*
 * Builds DNS messages byte by byte, puts files of a test's own making over system files, and runs
 * a dnsmasq process to query. A dotted name becomes wire bytes inside a Msg, and the finished
 * bytes go out in one UDP datagram, either as a start-up probe or as a full A query whose reply is
 * taken apart by offset. Starting the server forks it and repeats the probe until a datagram comes
 * back; the object then owns the child process until its destructor has stopped and reaped it.
 */
#include "tests/dns/dns_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace dnstest {

Msg& Msg::Name(const std::string& dotted) { return Raw(WireName(dotted)); }

// Each label is written as a length byte and its characters, so "a.bc" gives 1 'a' 2 'b' 'c' 0. An
// empty string gives just the final zero, and a trailing dot adds no further label because the
// loop ends there.
Bytes WireName(const std::string& dotted) {
  Bytes out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<unsigned char>(dot - start));
    out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

Bytes Query(const std::string& name, uint32_t type, uint32_t id) {
  return Msg().Header(id, 0x0100, 1, 0, 0, 0).Question(name, type).b;
}

Bytes V4Bytes(const char* text) {
  Bytes b(4);
  inet_pton(AF_INET, text, b.data());
  return b;
}

Bytes V6Bytes(const char* text) {
  Bytes b(16);
  inet_pton(AF_INET6, text, b.data());
  return b;
}

void RewriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The backing file is named after the last path component: "/etc/hosts" uses /tmp/system_hosts, so
// targets with equal last components share one file. It is written before the mount because a bind
// mount needs an existing source. An empty string reports a failed mount.
std::string ReplaceSystemFile(const char* target, const std::string& content) {
  const char* base = std::strrchr(target, '/');
  std::string path = std::string("/tmp/system_") + (base != nullptr ? base + 1 : target);
  RewriteFile(path, content);
  if (::mount(path.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
    std::perror("bind mount");
    return {};
  }
  return path;
}

namespace {

// Whether something answers a DNS query on `server` port 53 within ~200 ms.
bool Answers(const std::string& server) {
  sockaddr_storage ss{};
  socklen_t len;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, server.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(53);
    len = sizeof *s4;
  } else if (inet_pton(AF_INET6, server.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(53);
    len = sizeof *s6;
  } else {
    return false;
  }
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  Bytes q = Query("probe.invalid", 1, 0x4242);
  bool ok = false;
  // Any datagram counts as an answer, whatever its response code. The socket is unconnected, so a
  // port nobody listens on yet shows up as a timeout and not as an error.
  if (::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) > 0) {
    pollfd p{fd, POLLIN, 0};
    ok = ::poll(&p, 1, 200) == 1 && (p.revents & POLLIN);
  }
  ::close(fd);
  return ok;
}

}  // namespace

Reply AskA(const std::string& server, const std::string& name, bool edns, int timeoutMs) {
  Msg q;
  q.Header(0x4242, 0x0100, 1, 0, 0, edns ? 1 : 0).Question(name, 1);
  // The reply echoes the question, so its first record starts where the question ended, before any
  // OPT is added. For "remote.test" that is 12 + 13 + 4 = 29.
  const size_t questionEnd = q.b.size();
  // Root owner, type 41, a UDP payload size of 0x1000 = 4096 in the class field, then zero TTL and
  // zero data length.
  if (edns) q.Raw({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
  Reply r;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, server.c_str(), &to.sin_addr);
  const auto start = std::chrono::steady_clock::now();
  ::sendto(fd, q.b.data(), q.b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  unsigned char buf[1500];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  // A timeout leaves n at -1, so the caller gets came == false with the time waited still filled
  // in.
  ssize_t n = ::poll(&p, 1, timeoutMs) == 1
                  ? ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)
                  : -1;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  if (n < 12) return r;
  char text[INET_ADDRSTRLEN];
  r.came = true;
  r.from = std::string(inet_ntop(AF_INET, &from.sin_addr, text, sizeof text)) + ":" + std::to_string(ntohs(from.sin_port));
  r.rcode = buf[3] & 0x0F;
  r.opt = (buf[10] << 8 | buf[11]) != 0;
  // The question echoed, then the first record: pointer, type, class, TTL,
  // length and data.
  const size_t at = questionEnd;
  // Pointer, type, class, TTL and length take 2 + 2 + 2 + 4 + 2 = 12 bytes, so the address lies at
  // at + 12 and the reply must reach at + 16. If the first record is of another type, such as a
  // CNAME, r.a stays empty.
  if ((buf[6] << 8 | buf[7]) >= 1 && static_cast<size_t>(n) >= at + 16 && buf[at + 3] == 1)
    r.a = inet_ntop(AF_INET, buf + at + 12, text, sizeof text);
  return r;
}

bool Dnsmasq::Start(const std::string& listen, const std::vector<std::string>& options) {
  // The empty configuration, --no-resolv and --no-hosts leave the options passed in as the only
  // source of answers, even when a test has replaced /etc/hosts.
  std::vector<std::string> args = {"/usr/sbin/dnsmasq",  "--keep-in-foreground", "--conf-file=/dev/null",
                                   "--no-resolv",        "--no-hosts",           "--bind-interfaces",
                                   "--listen-address=" + listen, "--port=53",   "--pid-file=",
                                   "--user=root",        "--log-facility=/dev/null"};
  args.insert(args.end(), options.begin(), options.end());
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::execv(argv[0], argv.data());
    // _exit keeps the child from running the exit handlers and flushing the stdio buffers it
    // inherited from the test process.
    _exit(127);
  }
  // A silent probe lasts 200 ms and is the loop's only pause, so 50 of them allow about 10
  // seconds.
  for (int i = 0; i < 50; ++i) {
    if (Answers(listen)) return true;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped here; clearing pid_ keeps the destructor from signalling a
      // number the system may have reused. After a plain timeout pid_ stays set, and the
      // destructor stops the child.
      pid_ = -1;
      return false;
    }
  }
  return false;
}

Dnsmasq::~Dnsmasq() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  ::waitpid(pid_, &status, 0);
}

}  // namespace dnstest

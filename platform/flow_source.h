// The flow source: how the operating system hands the service the outbound
// connections of programs. It takes every new TCP connection and every UDP
// datagram of the machine (except loopback traffic and the service's own,
// marked sockets) and passes them to a handler together with the destination
// the program asked for. std and POSIX types only, so the provider above it
// stays free of any one system.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct zlv_class;  // platform/flow_class.h

namespace zlv::platform {

// A socket address of either family.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  int Family() const { return ss.ss_family; }
  // Numeric host text ("10.0.0.1", "2001:db8::1"), empty when unset.
  std::string Host() const;
  int Port() const;
  // "host:port" ("[v6]:port" for IPv6), used as a key of endpoints.
  std::string Key() const;
  static bool FromText(const std::string& host, int port, SockAddr* out);
  bool operator==(const SockAddr& o) const;
};

// A program's TCP connection as the flow source took it over.
struct TcpFlow {
  int fd = -1;       // owned by whoever holds the flow; connected to the program
  SockAddr program;  // the program's own endpoint
  SockAddr remote;   // the destination the program asked for
};

// A UDP datagram a program sent.
struct UdpDatagram {
  SockAddr program;  // the program's socket: one UDP flow per program socket
  SockAddr remote;   // where the program sent it
  std::span<const unsigned char> data;
};

class FlowHandler {
 public:
  // A new TCP flow; the handler owns `flow.fd` from here on. Called on the
  // flow source's thread: it must not block.
  virtual void HandleNewFlow(TcpFlow flow) = 0;
  // A datagram of a program socket; called on the flow source's thread, in
  // the order the program sent them. The data is valid during the call only.
  virtual void HandleDatagram(const UdpDatagram& d) = 0;

 protected:
  ~FlowHandler() = default;
};

// What deciding flows in the kernel needs of the service: the state of its
// rules and the compiled class of a program. Called on one thread of the
// flow source at a time.
class FlowClassifier {
 public:
  // A value that changes with every publication of the rules (0: none is
  // published), and whether proxying is switched off. Later ClassOf calls
  // compile from the rules this call saw.
  virtual void RulesState(uint64_t* version, bool* disabled) = 0;
  // The class of the program at `path`; false sends every flow of the
  // program to the service.
  virtual bool ClassOf(const std::string& path, ::zlv_class* out) = 0;

 protected:
  ~FlowClassifier() = default;
};

class FlowSource {
 public:
  virtual ~FlowSource() = default;
  // Before Start: lets the system decide at connect() the flows that the
  // classifier's rules leave alone or refuse, so that only the others are
  // handed over. Where the system cannot, every flow is handed over.
  virtual void SetClassifier(FlowClassifier* classifier) { (void)classifier; }
  // DNS answers gave names for this address (16 bytes, IPv4 as IPv4-mapped):
  // host-name rules may apply to flows to it for the next `seconds`, the
  // longest the service keeps a learned name.
  virtual void AddressLearned(const unsigned char* addr16, uint32_t seconds) {
    (void)addr16;
    (void)seconds;
  }
  // Installs the interception and starts handing flows to `handler`.
  // False with a reason; nothing is left installed then.
  virtual bool Start(FlowHandler* handler, std::string* errText) = 0;
  // Stops handing flows over; new connections are refused from now on.
  // Flows already handed over stay with their owners.
  virtual void Stop() = 0;
  // Removes the interception. Called once the flows handed over have ended,
  // so that their last packets still find their way back to the programs.
  virtual void Remove() = 0;
  // The executable path of the program that owns the socket at `program`
  // talking to `remote`; empty when it cannot be found.
  virtual std::string ProgramPath(const SockAddr& program, const SockAddr& remote, bool tcp) = 0;
  // The user id that owns the socket at `program` talking to `remote` (one
  // exact socket lookup, no walk of the processes); kNoUser when not found.
  static constexpr uint32_t kNoUser = 0xFFFFFFFFu;
  virtual uint32_t ProgramUser(const SockAddr& program, const SockAddr& remote, bool tcp) = 0;
  // Sends a datagram to the program socket `program` so that it arrives from
  // `from` (the endpoint the program asked). False when it cannot be sent.
  virtual bool SendToProgram(const SockAddr& program, const SockAddr& from, std::span<const unsigned char> data) = 0;
};

// The flow source of this system.
std::unique_ptr<FlowSource> CreateSystemFlowSource();

// The firewall mark of the service's own sockets: the flow source lets their
// traffic pass untouched. Every outbound socket of the service is marked.
constexpr uint32_t kOwnSocketMark = 0x5A4C0001;
// Marks a socket of the service; false when the system refuses.
bool MarkOwnSocket(int fd);
// Turns marking on for the rest of the process (the service does at start;
// the other programs never do).
void EnableOwnSocketMark();

// Closes a connection so that the peer sees it reset.
void ResetAndClose(int fd);

// Descriptors kept free for the flows already taken: 64 flows are decided
// at a time, and each may need six more before it is carried (a control
// connection and its server side, a tunnel endpoint, the connection to it and
// its accepted side, the connection onward); the service needs some of its own.
constexpr int kDescriptorHeadroom = 512;
// Whether fewer than kDescriptorHeadroom descriptors are free below the
// open-file limit; `fd` is any open descriptor (its duplicate finds the
// lowest free one). A new flow is then refused.
bool NearOpenFileLimit(int fd);

}  // namespace zlv::platform

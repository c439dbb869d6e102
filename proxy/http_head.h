// Heads of HTTP/1.x messages: the request or status line and the header
// fields. Parsed from the raw head (as read up to the empty line, unfolded
// first), edited field by field and written back out. Bodies are not handled.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One header field: the name as received, the value trimmed.
struct SMimeHeader {
  std::string name;
  std::string value;
};

// The fields of a head in message order; names may repeat and every lookup
// ignores letter case.
using CMimeHeaderList = std::vector<SMimeHeader>;

class CMimeHead {
 public:
  // Joins folded header lines: CR LF SP becomes SP, CR LF HT becomes HT.
  static void UnfoldHeaders(std::string& text);
  // Fills `out` with the fields whose lines begin at `start`, one per line up
  // to the empty line; a line without a colon is dropped. Returns true.
  static bool ParseHeaders(const std::string& text, size_t start, CMimeHeaderList& out);
  static bool GetHeader(const CMimeHeaderList& list, const char* name, std::string& value);
  static void AddHeader(CMimeHeaderList& list, const char* name, const char* value);
  static void RemoveHeader(CMimeHeaderList& list, const char* name);
};

class CHtHead {
 public:
  CHtHead() = default;
  virtual ~CHtHead() = default;

  virtual bool ParseFirstLine(const char* line) = 0;
  virtual void AssembleFirstLine(std::string& out) = 0;

  // Parses a whole head; false when its first line does not parse.
  bool ConstructFromRaw(const std::string& head);
  // Writes the first line, the fields and the closing empty line into `out`.
  void AssembleHeaders(std::string& out);

  bool GetHeader(const char* name, std::string& value) const { return CMimeHead::GetHeader(headers, name, value); }
  void AddHeader(const char* name, const char* value) { CMimeHead::AddHeader(headers, name, value); }
  void RemoveHeader(const char* name) { CMimeHead::RemoveHeader(headers, name); }

  CMimeHeaderList headers;
};

class CHtReqHead : public CHtHead {
 public:
  bool ParseFirstLine(const char* line) override;
  void AssembleFirstLine(std::string& out) override;
  void Construct(const char* method, const char* uri, const char* version);

  std::string uri;
  std::string method;
  std::string version;
};

class CHtRespHead : public CHtHead {
 public:
  bool ParseFirstLine(const char* line) override;
  void AssembleFirstLine(std::string& out) override;

  int Major() const { return static_cast<int>(version >> 16); }
  int Minor() const { return static_cast<int>(version & 0xFFFF); }

  unsigned version = 0;  // major * 65536 + minor
  int status = 0;
  std::string reason;
};

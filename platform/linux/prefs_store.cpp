// The preferences store on Linux: one XML property list per domain, re-read on
// every get and rewritten through a temporary file and rename under an
// exclusive flock on a lock file beside it, so concurrent writers lose nothing.
// The lock file is its owner's alone (any reader could hold a flock), and a
// writer waits for the lock a bounded time only.
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "platform/linux/fd_io.h"
#include "platform/paths.h"
#include "platform/prefs_store.h"

namespace zlv::platform {
namespace {

constexpr size_t kMaxFile = 4 << 20;
// How long a writer waits for the lock before it gives up, and how often it
// tries meanwhile.
constexpr int kLockWaitMs = 3000;
constexpr int kLockRetryMs = 10;

using Dict = std::map<std::string, PrefValue>;

struct XmlDocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// The <data> payload is base64, as the property list format has it.
std::string EncodeData(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Whitespace is ignored and the padding may be left out; false on any other
// character or a length no base64 text has.
bool DecodeData(const std::string& text, std::vector<unsigned char>* out) {
  std::string s;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') s += c;
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  size_t pad = (4 - s.size() % 4) % 4;
  if (pad == 3) return false;
  s.append(pad, '=');
  out->assign(s.size() / 4 * 3, 0);
  int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return false;
  out->resize(static_cast<size_t>(n) - pad);
  return true;
}

std::string NodeText(xmlNode* n) {
  xmlChar* t = xmlNodeGetContent(n);
  std::string s = t ? reinterpret_cast<char*>(t) : "";
  xmlFree(t);
  return s;
}

bool ParseValue(xmlNode* n, PrefValue* v) {
  std::string name = reinterpret_cast<const char*>(n->name);
  if (name == "true" || name == "false") {
    v->type = PrefValue::Type::Bool;
    v->b = name == "true";
  } else if (name == "integer") {
    v->type = PrefValue::Type::Integer;
    v->i = std::strtoll(NodeText(n).c_str(), nullptr, 10);
  } else if (name == "real") {
    v->type = PrefValue::Type::Real;
    v->r = std::strtod(NodeText(n).c_str(), nullptr);
  } else if (name == "string") {
    v->type = PrefValue::Type::String;
    v->s = NodeText(n);
  } else if (name == "data") {
    v->type = PrefValue::Type::Data;
    if (!DecodeData(NodeText(n), &v->data)) return false;
  } else {
    return false;
  }
  return true;
}

// Reads the whole domain; a missing or unreadable file is an empty domain.
Dict ReadDict(const std::string& path) {
  Dict dict;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return dict;
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, n);
    if (content.size() > kMaxFile) {
      content.clear();
      break;
    }
  }
  ::close(fd);
  if (content.empty()) return dict;
  std::unique_ptr<xmlDoc, XmlDocFree> doc(xmlReadMemory(content.data(), static_cast<int>(content.size()), path.c_str(),
                                                         nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS |
                                                                      XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) return dict;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || xmlStrcmp(root->name, BAD_CAST "plist") != 0) return dict;
  xmlNode* d = root->children;
  while (d != nullptr && d->type != XML_ELEMENT_NODE) d = d->next;
  if (d == nullptr || xmlStrcmp(d->name, BAD_CAST "dict") != 0) return dict;
  std::string key;
  bool haveKey = false;
  for (xmlNode* n = d->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (xmlStrcmp(n->name, BAD_CAST "key") == 0) {
      key = NodeText(n);
      haveKey = true;
      continue;
    }
    if (!haveKey) continue;
    PrefValue v;
    if (ParseValue(n, &v)) dict[key] = std::move(v);
    haveKey = false;
  }
  return dict;
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Serialize(const Dict& dict) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [k, v] : dict) {
    out += "\t<key>" + Escape(k) + "</key>\n\t";
    switch (v.type) {
      case PrefValue::Type::Bool: out += v.b ? "<true/>" : "<false/>"; break;
      case PrefValue::Type::Integer: out += "<integer>" + std::to_string(v.i) + "</integer>"; break;
      case PrefValue::Type::Real: {
        char b[64];
        std::snprintf(b, sizeof b, "%.17g", v.r);
        out += std::string("<real>") + b + "</real>";
        break;
      }
      case PrefValue::Type::String: out += "<string>" + Escape(v.s) + "</string>"; break;
      case PrefValue::Type::Data: {
        out += "<data>" + EncodeData(v.data) + "</data>";
        break;
      }
    }
    out += "\n";
  }
  out += "</dict>\n</plist>\n";
  return out;
}

// Makes the folders leading to `dir` (0755) and `dir` itself, which holds
// nothing for others to see (0700).
void MakeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size()) ::mkdir(dir.c_str(), 0700);
    else if (dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
  }
}

// Takes the exclusive lock on `fd`, waiting at most kLockWaitMs.
bool LockBounded(int fd) {
  for (int waited = 0;; waited += kLockRetryMs) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (waited >= kLockWaitMs) return false;
    ::usleep(kLockRetryMs * 1000);
  }
}

}  // namespace

std::string PrefPath(const std::string& appId, bool anyUser) {
  // The machine's preferences live with the service's state; a user's own in
  // that user's configuration folder.
  std::string dir = std::string(zlv::paths::kStateDir) + "/";
  if (!anyUser) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const passwd* pw = getpwuid(getuid());
    if (xdg != nullptr && xdg[0] == '/') dir = std::string(xdg) + "/zelvane/";
    else dir = std::string(pw && pw->pw_dir ? pw->pw_dir : "/nonexistent") + "/.config/zelvane/";
  }
  return dir + appId + ".plist";
}

bool PrefGet(const std::string& appId, bool anyUser, const std::string& key, PrefValue* out) {
  Dict d = ReadDict(PrefPath(appId, anyUser));
  auto it = d.find(key);
  if (it == d.end()) return false;
  *out = it->second;
  return true;
}

bool PrefSet(const std::string& appId, bool anyUser, const std::string& key, const PrefValue& value) {
  std::string path = PrefPath(appId, anyUser);
  std::string dir = path.substr(0, path.rfind('/'));
  MakeDirs(dir);
  std::string lockPath = dir + "/." + appId + ".plist.lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return false;
  // A lock file left readable by an earlier version is closed to others now.
  struct stat st;
  if (::fstat(lock, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(lock, 0600);
  if (!LockBounded(lock)) {
    ::close(lock);
    return false;
  }
  Dict d = ReadDict(path);
  d[key] = value;
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  bool ok = fd >= 0;
  if (ok) {
    ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, Serialize(d));
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return ok;
}

}  // namespace zlv::platform

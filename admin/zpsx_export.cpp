/*
 * Builds an XML document from a rule set with libxml2 and serialises it to a UTF-8 string.
 * ExportZpsx hands the rule set to a CZpsxWriter, whose Write fills the tree in the order proxies,
 * chains, rules, DNS, and values reach the tree through Prop, which vets the text first. Secrets
 * are packed by CZpsxSecrets, encrypted when a passphrase is set, and then stored as base64. A
 * failure is thrown as a std::string holding the message, prefixed from where_, and ExportZpsx
 * turns it into a false result.
 */
#include "admin/zpsx_export.h"

#include <libxml/tree.h>
#include <openssl/crypto.h>

#include <memory>

#include "admin/zpsx_import.h"
#include "foundation/bsd_sockets.h"
#include "foundation/codecs.h"
#include "foundation/str_ext.h"

namespace {

// Lets a unique_ptr own the tree, so it is freed even when a failed check throws halfway through
// writing.
struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// True when `s` is UTF-8 made only of characters an XML document may hold.
bool IsXmlText(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    // The lead byte fixes both the sequence length and its payload bits: 0xC3 matches 110xxxxx, so
    // n is 2 and cp starts as 3.
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the
    // string is refused instead of read past.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. The bytes C0
    // 80 decode to 0, below 0x80, and are refused.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n]) return false;  // overlong form
    // Leaves out surrogates, most control characters, 0xFFFE and 0xFFFF. NUL is out as well, which
    // matters because Prop passes the value on as a C string.
    bool ok = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
              (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!ok) return false;
    i += n;
  }
  return true;
}

std::string JoinNames(const CAddresses& list) {
  std::string out;
  list.NamesToString(out);
  return out;
}

// Writes a range as "from-to" and a subnet as "address/prefix". The prefix is dropped when it
// covers the full address: an IPv4 address with prefix 8 ends in "/8", while prefix 32 gives the
// bare address, which the importer reads back as 32.
std::string AddressText(const ADDR_RANGE& a) {
  std::string x, y;
  if (a.type == ADDR_RANGE::kRange) {
    CBsdSockets::InetNtoa(&a.from, &x);
    CBsdSockets::InetNtoa(&a.to, &y);
    return x + "-" + y;
  }
  CBsdSockets::InetNtoa(&a.ip, &x);
  if (a.prefix_len != (a.ip.is_v4 ? 32u : 128u)) x += "/" + std::to_string(a.prefix_len);
  return x;
}

// Writes one rule set. The cipher key and the where_ prefix are shared by the Write methods, so
// the key must be derived before any proxy is written.
class CZpsxWriter {
 public:
  explicit CZpsxWriter(const char* passphrase) : passphrase_(passphrase) {}

  void Write(const CRset& rs, std::string& out) {
    DocPtr doc(xmlNewDoc(X("1.0")));
    if (!doc) Fail("Unknown error.");
    xmlNodePtr root = xmlNewDocNode(doc.get(), nullptr, X("ZPSX"), nullptr);
    xmlDocSetRootElement(doc.get(), root);
    where_ = "ZPSX";
    Prop(root, "version", "1.1");
    // A non-null passphrase switches encryption on, even if it is an empty string. The key is
    // derived here because WritePassword and WriteKey use it later.
    if (passphrase_ != nullptr) {
      if (!cipher_.Derive(passphrase_)) Fail("Crypto key preparation error.");
      Prop(root, "passwordsEncrypted", "true");
    }

    // Empty lists are left out; the importer treats a missing list as empty.
    if (!rs.proxies.empty()) {
      xmlNodePtr list = Child(root, "proxies");
      // The default proxy is recognised by pointer identity with rs.default_proxy, not by name.
      // Items are numbered from 1 so messages match the importer's numbering.
      for (size_t i = 0; i < rs.proxies.size(); ++i)
        WriteProxy(Child(list, "proxy"), *rs.proxies[i], rs.proxies[i].get() == rs.default_proxy,
                   static_cast<int>(i + 1));
    }
    if (!rs.chains.empty()) {
      xmlNodePtr list = Child(root, "chains");
      for (size_t i = 0; i < rs.chains.size(); ++i)
        WriteChain(Child(list, "chain"), *rs.chains[i], static_cast<int>(i + 1));
    }
    if (!rs.rules.empty()) {
      xmlNodePtr list = Child(root, "rules");
      for (size_t i = 0; i < rs.rules.size(); ++i) WriteRule(Child(list, "rule"), rs.rules[i], static_cast<int>(i + 1));
    }

    // Written even when all the DNS lists are empty, because the importer refuses a document
    // without this element.
    xmlNodePtr dns = Child(root, "DNS");
    where_ = "/ZPSX/DNS";
    Prop(dns, "value", Name(kDnsModeNames, rs.dns_mode));
    // The importer rejects these list attributes when they are present but empty, so an empty list
    // must produce no attribute at all.
    if (!rs.dns_local_names.empty()) Prop(dns, "namesToResolveLocally", JoinNames(rs.dns_local_names));
    if (!rs.dns_remote_names.empty()) Prop(dns, "namesToResolveRemotely", JoinNames(rs.dns_remote_names));
    if (!rs.spoofed_ips.empty()) {
      std::string v;
      for (const ADDR_RANGE& a : rs.spoofed_ips) {
        if (!v.empty()) v += ", ";
        v += AddressText(a);
      }
      Prop(dns, "spoofedIPAddresses", v);
    }

    // libxml2 allocates the buffer, so it has to be released with xmlFree. A pointer that is still
    // null means the dump failed.
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc.get(), &mem, &size, "UTF-8", 1);
    if (mem == nullptr) Fail("Unknown error.");
    out.assign(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
    xmlFree(mem);
  }

 private:
  [[noreturn]] static void Fail(const std::string& msg) { throw msg; }

  // Turns an enum value into its text, with the table size deduced from the array. A value past
  // the end of the table fails the export instead of reading outside it.
  template <size_t N>
  const char* Name(const char* const (&names)[N], uint32_t v) {
    if (v >= N) Fail(where_ + ": a value is out of range.");
    return names[v];
  }

  xmlNodePtr Child(xmlNodePtr parent, const char* name) { return xmlNewChild(parent, nullptr, X(name), nullptr); }

  // Attribute values are vetted before they enter the tree. xmlNewProp takes them as plain text,
  // and markup characters such as & are escaped when the document is serialised.
  void Prop(xmlNodePtr el, const char* name, const std::string& value) {
    if (!IsXmlText(value)) Fail(where_ + ": '" + name + "' cannot be written as XML text.");
    xmlNewProp(el, X(name), X(value.c_str()));
  }

  // Encrypts a container for the document: filled to whole blocks with its
  // own digest, then AES-128-CBC under the passphrase key.
  std::string Seal(std::string container, int i) {
    // The cipher runs with its own padding switched off, so the container must already be a
    // multiple of 16 bytes.
    CZpsxSecrets::PadForCipher(container);
    std::string sealed;
    CZpsxCipher::Result r =
        cipher_.Encrypt(reinterpret_cast<const unsigned char*>(container.data()), container.size(), sealed);
    // Wiped before the result is examined, so the clear container is also erased on the paths that
    // throw.
    OPENSSL_cleanse(container.data(), container.size());
    if (r == CZpsxCipher::kInitFailed)
      Fail("proxy " + std::to_string(i) + "/password: failed to initialize encryption cipher.");
    if (r != CZpsxCipher::kOk) Fail("Unknown error.");
    return sealed;
  }

  // Allocates the size EncodeLen reports, then cuts the string to the length Encode says it wrote.
  static std::string Base64(const std::string& bytes) {
    std::string text(static_cast<size_t>(CBase64::EncodeLen(static_cast<int>(bytes.size()))), '\0');
    int n = CBase64::Encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                            text.data());
    text.resize(static_cast<size_t>(n));
    return text;
  }

  // Which attributes appear depends on the proxy type, mirroring what ReadProxy in the importer
  // expects for the same type.
  void WriteProxy(xmlNodePtr el, const PROXY_SERVER& p, bool isDefault, int i) {
    where_ = "proxy " + std::to_string(i);
    const bool ssh = p.type == PROXY_SERVER::kSsh1 || p.type == PROXY_SERVER::kSsh2;
    Prop(el, "name", p.name);
    if (!p.comment.empty()) Prop(el, "comment", p.comment);
    Prop(el, "type", Name(kProxyTypeNames, p.type));
    Prop(el, "host", p.host);
    Prop(el, "port", std::to_string(p.port));

    // SOCKS4 has no authentication list here; it carries at most a user name, and socks4_user_set
    // decides whether one is written.
    if (p.type == PROXY_SERVER::kSocks4) {
      if (p.socks4_user_set) Prop(el, "username", p.username);
    } else {
      bool password = false;
      bool key = false;
      std::string methods;
      for (uint32_t m : p.auth_methods) {
        if (!methods.empty()) methods += ",";
        methods += Name(kAuthMethodNames, m);
        password |= m == PROXY_SERVER::kAuthPassword;
        key |= m == PROXY_SERVER::kAuthKey;
      }
      // SSH needs a user name whatever the method, other types only for password or key. The
      // importer requires it under the same condition.
      if (ssh || password || key) Prop(el, "username", p.username);
      if (!methods.empty()) Prop(el, "authentication", methods);
      if (password) WritePassword(el, p, i);
      if (key) WriteKey(el, p, i);
    }

    if (p.type == PROXY_SERVER::kSsh2) {
      if (!p.preferred_cipher.empty()) Prop(el, "preferredCipher", p.preferred_cipher);
      if (p.enable_compression) Prop(el, "enableCompression", "true");
    }
    // A host key holds no private part, so it is stored as plain base64 even when a passphrase is
    // set.
    if (ssh && p.host_key.type != SSH_KEY_BLOB::kNone) {
      std::string c;
      CZpsxSecrets::MakeHostKey(p.host_key, c);
      Prop(el, "hostKey", Base64(c));
    }
    if (isDefault) Prop(el, "isDefault", "true");
  }

  void WritePassword(xmlNodePtr el, const PROXY_SERVER& p, int i) {
    if (p.password_encrypted) Fail(where_ + ": 'password' is encrypted.");
    // Without a passphrase the password is the attribute text itself, not a container, and the
    // importer reads it untrimmed so that outer spaces survive.
    if (passphrase_ == nullptr) {
      Prop(el, "password", p.password);
      return;
    }
    std::string c;
    CZpsxSecrets::MakePassword(p.password, c);
    Prop(el, "password", Base64(Seal(std::move(c), i)));
  }

  // Unlike a password, a key is binary and goes through a container and base64 in both modes; the
  // passphrase only adds the Seal step between them. Both the container and its base64 text are
  // wiped.
  void WriteKey(xmlNodePtr el, const PROXY_SERVER& p, int i) {
    if (p.key.private_encrypted) Fail(where_ + ": 'key' is encrypted.");
    std::string c;
    CZpsxSecrets::MakeKey(p.key, c);
    if (passphrase_ != nullptr) c = Seal(std::move(c), i);
    std::string text = Base64(c);
    OPENSSL_cleanse(c.data(), c.size());
    Prop(el, "key", text);
    OPENSSL_cleanse(text.data(), text.size());
  }

  void WriteChain(xmlNodePtr el, const PROXY_CHAIN& c, int i) {
    where_ = "chain " + std::to_string(i);
    Prop(el, "name", c.name);
    if (!c.comment.empty()) Prop(el, "comment", c.comment);
    // A null hop stands for the default proxy and is written under its reserved name, which
    // ReadChain maps back to null.
    for (const PROXY_SERVER* hop : c.proxies) Prop(Child(el, "proxy"), "name", hop ? hop->name : kDefaultProxyName);
  }

  void WriteRule(xmlNodePtr el, const ROUTING_RULE& r, int i) {
    where_ = "rule " + std::to_string(i);
    Prop(el, "name", r.name);
    if (!r.comment.empty()) Prop(el, "comment", r.comment);
    Prop(el, "action", Name(kRuleActionNames, r.action));
    if (r.disabled) Prop(el, "isDisabled", "true");
    // Only a tunnel rule has a route. A null proxy pointer means the default proxy and is valid,
    // whereas a chain route needs a real chain; everything else fails.
    if (r.action == ROUTING_RULE::kTunnel) {
      std::string route;
      if (r.via.type == VIA::kChain && r.via.chain != nullptr)
        route = r.via.chain->name;
      else if (r.via.type == VIA::kProxy)
        route = r.via.proxy ? r.via.proxy->name : kDefaultProxyName;
      else
        Fail(where_ + ": 'proxyOrChain' must be defined.");
      Prop(Child(el, "proxyOrChain"), "name", route);
    }
    // This list and the two below are written only when they have items, since the importer
    // rejects a list element without any.
    if (!r.programs.empty()) {
      xmlNodePtr list = Child(el, "programs");
      for (const RULE_PROGRAM& prog : r.programs) {
        xmlNodePtr item = Child(list, "program");
        Prop(item, "type", Name(kRuleProgramTypeNames, prog.type));
        Prop(item, "value", prog.value);
        if (!prog.comment.empty()) Prop(item, "comment", prog.comment);
      }
    }
    if (!r.ports.empty()) {
      xmlNodePtr list = Child(el, "targetPorts");
      for (const RULE_PORT& port : r.ports) {
        xmlNodePtr item = Child(list, "portOrRange");
        // isRange tells the importer how to parse the value: ports 8000 to 8080 become "8000-8080"
        // with isRange true, a single port just "8000" with false.
        Prop(item, "isRange", port.is_range ? "true" : "false");
        Prop(item, "value",
             port.is_range ? std::to_string(port.from) + "-" + std::to_string(port.to) : std::to_string(port.port));
        if (!port.comment.empty()) Prop(item, "comment", port.comment);
      }
    }
    if (!r.targets.empty()) {
      // Indexed by ADDR_RANGE::type, so the order must stay equal to that of kTargetTypeNames in
      // the importer.
      static const char* const kTargetTypes[] = {"IPAddressOrSubnet", "IPAddressRange", "hostname"};
      xmlNodePtr list = Child(el, "targetHosts");
      for (const ADDR_RANGE& t : r.targets) {
        xmlNodePtr item = Child(list, "addressRange");
        Prop(item, "type", Name(kTargetTypes, t.type));
        Prop(item, "value", t.type == ADDR_RANGE::kHostname ? t.hostname : AddressText(t));
        if (!t.comment.empty()) Prop(item, "comment", t.comment);
      }
    }
  }

  // Borrowed from the caller and must outlive the writer; null means secrets are written in clear.
  const char* passphrase_;
  CZpsxCipher cipher_;
  // Prefix of error messages, such as "proxy 2". Each Write method sets it before its first Prop
  // or Name call.
  std::string where_;
};

}  // namespace

// Returns true with the document in out, or false with out empty and the reason in errText. A null
// rule set and running out of memory both report the generic message.
bool ExportZpsx(const CRset* rset, const char* passphrase, std::string& out, std::string& errText) {
  out.clear();
  errText.clear();
  if (rset == nullptr) {
    errText = "Unknown error.";
    return false;
  }
  try {
    CZpsxWriter(passphrase).Write(*rset, out);
    return true;
  } catch (std::string& e) {
    out.clear();
    errText = std::move(e);
  } catch (const std::bad_alloc&) {
    out.clear();
    errText = "Unknown error.";
  }
  return false;
}

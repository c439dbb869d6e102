// Runs every settings document of zpsx_cases/: each NAME.zpsx is imported and
// must give the message on the first line of NAME.expected (an empty line
// means the import succeeds). A line "passphrase: TEXT" gives the passphrase;
// without it there is neither passphrase nor prompt. The encrypted values of
// the cases were made by a separate implementation of the passphrase cipher
// (passphrase "correct horse" unless a case says "other").
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "admin/zpsx_import.h"

namespace {

namespace fs = std::filesystem;

// One settings document with the result it must give. LoadCases fills it from a pair of files with
// the same stem, and both tests below read it without changing it.
struct ZpsxCase {
  std::string name;
  std::string xml;
  std::string expected;
  // Kept apart from the text so that a line "passphrase: " with nothing after it still counts as
  // an empty passphrase, while no such line makes the test pass a null pointer.
  bool hasPassphrase = false;
  std::string passphrase;
};

// Binary mode hands the importer the exact bytes of the document, line ends included. A file that
// cannot be opened gives an empty string and no error, so a case without its .expected file is
// treated as one that must succeed.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only the folder itself is scanned, not its subfolders, and a missing folder makes
// directory_iterator throw. Each "@CASES@" in a document becomes the folder's path. The search
// restarts at the beginning after every replacement, so that path must not contain the token
// itself or the loop would not end. The path goes into the XML unescaped.
std::vector<ZpsxCase> LoadCases() {
  std::vector<ZpsxCase> cases;
  for (const auto& entry : fs::directory_iterator(ZLV_ZPSX_CASES)) {
    // The .expected files and any key files share the folder and must not become cases of their
    // own.
    if (entry.path().extension() != ".zpsx") continue;
    ZpsxCase c;
    c.name = entry.path().stem().string();
    c.xml = ReadAll(entry.path());
    // Files a case names (key files) are found beside it.
    for (size_t at; (at = c.xml.find("@CASES@")) != std::string::npos;) c.xml.replace(at, 7, ZLV_ZPSX_CASES);
    fs::path expected = entry.path();
    expected.replace_extension(".expected");
    std::istringstream lines(ReadAll(expected));
    // Takes the message line first, so a passphrase line is only recognised from the second line
    // on. Just the newline is stripped: with CRLF line ends on a platform that reads them raw, as
    // binary mode does, the '\r' would stay in the expected message.
    std::getline(lines, c.expected);
    for (std::string line; std::getline(lines, line);) {
      // rfind with position 0 can match only at the start of the line, which makes it a prefix
      // test. The prefix is 12 characters long, so "passphrase: correct horse" yields "correct
      // horse". Lines of another form are ignored, and the last passphrase line wins.
      if (line.rfind("passphrase: ", 0) == 0) {
        c.hasPassphrase = true;
        c.passphrase = line.substr(12);
      }
    }
    cases.push_back(std::move(c));
  }
  // directory_iterator promises no order; sorting keeps the order of the tests the same on every
  // machine. Names cannot tie, since they are stems of files with one extension in one folder.
  std::sort(cases.begin(), cases.end(), [](const ZpsxCase& a, const ZpsxCase& b) { return a.name < b.name; });
  return cases;
}

// The folder is read on the first call and the list then kept, so the parameterised test and the
// coverage test work on the same cases.
const std::vector<ZpsxCase>& Cases() {
  static const std::vector<ZpsxCase> cases = LoadCases();
  return cases;
}

// Found by GoogleTest through the namespace of ZpsxCase. Without it a failure would dump the raw
// bytes of the struct instead of the case name.
void PrintTo(const ZpsxCase& c, std::ostream* os) { *os << c.name; }

class ZpsxCases : public testing::TestWithParam<ZpsxCase> {};

TEST_P(ZpsxCases, GivesItsMessage) {
  const ZpsxCase& c = GetParam();
  // Starts non-empty so that a successful import passes only if the importer clears the string.
  std::string err = "stale";
  // The document goes in as pointer and length, so its size does not depend on a terminating zero.
  // The returned object belongs to the caller and is deleted at the end of the test.
  std::unique_ptr<CRset> rs(ImportZpsx(c.xml.data(), static_cast<int>(c.xml.size()),
                                       c.hasPassphrase ? c.passphrase.c_str() : nullptr, nullptr, &err));
  EXPECT_EQ(err, c.expected);
  // Result and message must agree: an object exactly when no message is expected, null otherwise.
  EXPECT_EQ(rs != nullptr, c.expected.empty());
}

// The file stem becomes the last part of the test name, so stems may hold only letters, digits and
// underscores; GoogleTest rejects other characters.
INSTANTIATE_TEST_SUITE_P(Folder, ZpsxCases, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<ZpsxCase>& info) { return info.param.name; });

// Every message the importer can give for a document is shown by a case.
// The cipher set-up messages and "Unknown error." cannot be caused by a
// document; the importer tests reach them by other means.
TEST(ZpsxCasesCover, EveryMessage) {
  // Kept by hand, with %d and %s as the only placeholders the loop below understands. A new
  // importer message is demanded of the cases only once it is added here.
  static const char* const kMessages[] = {
      "'ZPSX' is missing.",
      "ZPSX: 'version' is missing.",
      "ZPSX: 'version' is invalid.",
      "ZPSX: unsupported 'version'.",
      "ZPSX: 'passwordsEncrypted' is invalid.",
      "ZPSX: 'proxies' is redefined.",
      "proxy %d: 'name' is missing.",
      "proxy %d: 'name' is too long.",
      "proxy %d: 'name' must not be empty.",
      "proxy %d: 'name' must be unique.",
      "proxy %d: The specified 'name' is reserved.",
      "proxy %d: 'comment' is too long.",
      "proxy %d: 'type' is missing.",
      "proxy %d: 'type' is invalid.",
      "proxy %d: 'host' is missing.",
      "proxy %d: 'host' must not be empty.",
      "proxy %d: 'host' is too long.",
      "proxy %d: 'port' is missing.",
      "proxy %d: 'port' is invalid.",
      "proxy %d: 'username' is missing.",
      "proxy %d: 'username' must not be empty.",
      "proxy %d: 'username' is too long.",
      "proxy %d: 'authentication' is invalid.",
      "proxy %d: authentication method '%s' is invalid.",
      "proxy %d: multiple authentication methods are not supported for this proxy server type.",
      "proxy %d: authentication method '%s' is not supported on macOS.",
      "proxy %d: 'password' is missing.",
      "proxy %d: 'password' must not be empty.",
      "proxy %d: 'password' is too long.",
      "proxy %d: 'password' is invalid.",
      "proxy %d: 'password' is encrypted.",
      "proxy %d: 'password' decryption error.",
      "proxy %d: 'key' is missing.",
      "proxy %d: 'key' is invalid.",
      "proxy %d: 'key' decryption error.",
      "proxy %d: 'key' is not SSH1 compatible.",
      "proxy %d: 'key' is not SSH2 compatible.",
      "proxy %d: 'key' and 'privateKeyFile' exclude each other.",
      "proxy %d: 'privateKeyFile' is not SSH1 compatible.",
      "proxy %d: 'privateKeyFile' cannot be read.",
      "proxy %d: 'privateKeyFile': %s.",
      "proxy %d: 'preferredCipher' is invalid.",
      "proxy %d: 'enableCompression' is invalid.",
      "proxy %d: 'hostKey' is invalid.",
      "proxy %d: 'hostKey' is not SSH1 compatible.",
      "proxy %d: 'hostKey' is not SSH2 compatible.",
      "proxy %d: 'isDefault' is invalid.",
      "proxy %d: Default proxy is redefined.",
      "proxies: No default proxy specified.",
      "ZPSX: 'chains' is redefined.",
      "chain %d: 'name' is missing.",
      "chain %d: 'name' is too long.",
      "chain %d: 'name' must not be empty.",
      "chain %d: 'name' must be unique.",
      "chain %d: The specified 'name' is reserved.",
      "chain %d: 'comment' is too long.",
      "chain %d/proxy %d: 'name' is missing.",
      "chain %d/proxy %d: 'name' is not defined.",
      "chain %d: 'proxy' must be defined.",
      "chain %d: A proxy chain must contain at least 2 proxies.",
      "chain %d: A proxy chain cannot contain more than 1 HTTP proxy.",
      "chain %d/proxy %d: A HTTP proxy must be the last in the chain.",
      "ZPSX: 'rules' is redefined.",
      "rule %d: 'name' is missing.",
      "rule %d: 'name' is too long.",
      "rule %d: 'name' must not be empty.",
      "rule %d: 'name' must be unique.",
      "rule %d: 'comment' is too long.",
      "rule %d: 'action' is missing.",
      "rule %d: 'action' is invalid.",
      "rule %d: 'isDisabled' is invalid.",
      "rule %d: 'proxyOrChain' is redefined.",
      "rule %d: 'proxyOrChain' must be defined.",
      "rule %d/proxyOrChain: 'name' is missing.",
      "rule %d/proxyOrChain: 'name' is not defined.",
      "rule %d: 'programs' is redefined.",
      "rule %d/programs: 'program' must be defined.",
      "rule %d/programs/program %d: 'type' is missing.",
      "rule %d/programs/program %d: 'type' is invalid.",
      "rule %d/programs/program %d: 'value' is missing.",
      "rule %d/programs/program %d: 'value' must not be empty.",
      "rule %d/programs/program %d: 'value' is too long.",
      "rule %d/programs/program %d: 'comment' is too long.",
      "rule %d: 'targetPorts' is redefined.",
      "rule %d/targetPorts: 'portOrRange' must be defined.",
      "rule %d/targetPorts/portOrRange %d: 'isRange' is missing.",
      "rule %d/targetPorts/portOrRange %d: 'isRange' is invalid.",
      "rule %d/targetPorts/portOrRange %d: 'value' is missing.",
      "rule %d/targetPorts/portOrRange %d: 'value' must not be empty.",
      "rule %d/targetPorts/portOrRange %d: port is invalid.",
      "rule %d/targetPorts/portOrRange %d: port range is invalid.",
      "rule %d/targetPorts/portOrRange %d: 'comment' is too long.",
      "rule %d: 'targetHosts' is redefined.",
      "rule %d/targetHosts: 'addressRange' is missing.",
      "rule %d/targetHosts/addressRange %d: 'type' is missing.",
      "rule %d/targetHosts/addressRange %d: 'type' is invalid.",
      "rule %d/targetHosts/addressRange %d: 'value' is missing.",
      "rule %d/targetHosts/addressRange %d: 'value' must not be empty.",
      "rule %d/targetHosts/addressRange %d/value: IP address is invalid.",
      "rule %d/targetHosts/addressRange %d/value: Mask must not be empty.",
      "rule %d/targetHosts/addressRange %d/value: Mask is invalid.",
      "rule %d/targetHosts/addressRange %d/value: IP address range is invalid.",
      "rule %d/targetHosts/addressRange %d/value: IP addresses must be of the same IP address family.",
      "rule %d/targetHosts/addressRange %d/value: Hostname is invalid.",
      "rule %d/targetHosts/addressRange %d: 'comment' is too long.",
      "ZPSX: 'DNS' is redefined.",
      "ZPSX: 'DNS' is missing.",
      "/ZPSX/DNS: 'value' is missing.",
      "/ZPSX/DNS: 'value' is invalid.",
      "/ZPSX/DNS: 'exceptions' must not be empty.",
      "/ZPSX/DNS/exceptions: Hostname '%s' is invalid.",
      "/ZPSX/DNS: 'namesToResolveLocally' must not be empty.",
      "/ZPSX/DNS/namesToResolveLocally: Hostname '%s' is invalid.",
      "/ZPSX/DNS: 'namesToResolveRemotely' must not be empty.",
      "/ZPSX/DNS/namesToResolveRemotely: Hostname '%s' is invalid.",
      "/ZPSX/DNS: 'spoofedIPAddresses' must not be empty.",
      "/ZPSX/DNS/spoofedIPAddresses: IP address '%s' is invalid.",
      "/ZPSX/DNS/spoofedIPAddresses: subnet expression '%s' is invalid.",
      "/ZPSX/DNS/spoofedIPAddresses: Mask '%s' is invalid.",
      "/ZPSX/DNS/spoofedIPAddresses: IP address range '%s' is invalid.",
      "/ZPSX/DNS/spoofedIPAddresses: IP addresses must be of the same IP address family: '%s'.",
      "Line %d: %s",
  };
  // Holds the expected texts, not what the importer returned; GivesItsMessage ties the two
  // together. Successful cases add an empty string, which matches no pattern.
  std::set<std::string> given;
  for (const ZpsxCase& c : Cases()) given.insert(c.expected);
  for (const char* m : kMessages) {
    std::string re;
    // Turns the format into a regular expression: "chain %d/proxy %d: 'name' is missing." becomes
    // "chain [0-9]+\/proxy [0-9]+: 'name' is missing\.".
    for (const char* p = m; *p; ++p) {
      if (p[0] == '%' && p[1] == 'd') {
        re += "[0-9]+";
        // Skips the placeholder's letter; the loop's own increment steps past the other character.
        ++p;
      } else if (p[0] == '%' && p[1] == 's') {
        re += ".+";
        ++p;
      } else {
        // Escapes characters special to a regex, so that the full stop ending a message matches
        // only a full stop.
        if (std::string("\\^$.|?*+()[]{}/").find(*p) != std::string::npos) re += '\\';
        re += *p;
      }
    }
    std::regex pattern(re);
    // regex_match needs the whole text to fit. A mere search would let "chain 1/proxy 2: 'name' is
    // missing." count for "proxy %d: 'name' is missing." as well.
    bool found =
        std::any_of(given.begin(), given.end(), [&](const std::string& g) { return std::regex_match(g, pattern); });
    // EXPECT rather than ASSERT, so one run lists every message that lacks a case.
    EXPECT_TRUE(found) << "no case gives: " << m;
  }
}

}  // namespace

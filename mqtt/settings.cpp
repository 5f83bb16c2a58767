// Reading and checking the bridge's settings: see settings.h.
#include "mqtt/settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

// Turns the command line and an optional config file into one Settings record, then checks it as a
// whole. read_settings first collects the flags, then loads the file they name, then applies the
// flags on top; both sources go through store, so they share one set of keys and refusals.
// check_settings has to run after it, because it derives tls, host, port and password from the
// collected strings. Mistakes are appended to a shared error list and the remaining settings are
// still examined, so one run can report several.
const char kUsage[] =
    "usage: lanternboard-mqtt [--config FILE] [--broker URI] [--screen ID] [--group ID]...\n"
    "         [--prefix PREFIX] [--ca FILE] [--cert FILE] [--key FILE] [--username NAME]\n"
    "         [--password-file FILE] [--lanternboard PROGRAM]\n";

namespace {

// Trims spaces and tabs at both ends.
std::string trimmed(const std::string& text) {
  // The carriage return is in the set because getline strips only the line feed, so a file with
  // CRLF line ends would otherwise keep one on each value.
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r");
  // For "  a b " first is 2 and last is 4, so three characters are kept, the inner space among
  // them.
  return text.substr(first, last - first + 1);
}

// Stores one setting. `where` names its origin for the error line ("FILE:LINE" or "--key").
// Groups from one origin add up; read_settings drops the file's when flags name groups.
bool store(Settings* s, const std::string& key, const std::string& value, const std::string& where,
           std::vector<std::string>* errors) {
  std::string* field = nullptr;
  if (key == "broker") field = &s->broker;
  if (key == "screen") field = &s->screen;
  if (key == "prefix") field = &s->prefix;
  if (key == "ca") field = &s->ca;
  if (key == "cert") field = &s->cert;
  if (key == "key") field = &s->key;
  if (key == "username") field = &s->username;
  if (key == "password-file") field = &s->password_file;
  if (key == "lanternboard") field = &s->lanternboard;
  // A group is appended while the other settings are overwritten, so a repeated "group" adds up
  // and any other repeated key keeps its last value.
  if (key == "group") {
    s->groups.push_back(value);
    return true;
  }
  // The error names only the origin, never the value, so the password does not reach the output.
  if (key == "password") {
    errors->push_back(where + ": no password here (it would show in process lists and logs); "
                      "put it in a file and name it with password-file");
    return false;
  }
  // This test has to follow the group and password branches, since those keys also leave field
  // null.
  if (field == nullptr) {
    errors->push_back(where + ": unknown setting '" + key + "'");
    return false;
  }
  *field = value;
  return true;
}

// A faulty line costs only itself: it is reported with its number and reading goes on with the
// next.
void read_config(const std::string& path, Settings* s, std::vector<std::string>* errors) {
  std::ifstream in(path);
  if (!in) {
    errors->push_back("cannot read config file '" + path + "': " + std::strerror(errno));
    return;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before blank lines and comments are skipped, so the number matches what an editor
    // shows.
    ++number;
    const std::string where = path + ":" + std::to_string(number);
    const std::string text = trimmed(line);
    // A '#' opens a comment only as the first visible character; in "username = a#b" it belongs to
    // the value.
    if (text.empty() || text[0] == '#') continue;
    // The first '=' divides the line, so "username = a=b" gives the value "a=b".
    const size_t equals = text.find('=');
    if (equals == std::string::npos) {
      errors->push_back(where + ": expected 'key = value'");
      continue;
    }
    const std::string key = trimmed(text.substr(0, equals));
    const std::string value = trimmed(text.substr(equals + 1));
    if (value.empty()) {
      errors->push_back(where + ": '" + key + "' has no value");
      continue;
    }
    store(s, key, value, where, errors);
  }
}

// The reason comes from errno, so nothing may run between access and the message that could change
// it.
bool readable(const std::string& path, const char* what, std::vector<std::string>* errors) {
  if (access(path.c_str(), R_OK) == 0) return true;
  errors->push_back(std::string(what) + " '" + path + "': " + std::strerror(errno));
  return false;
}

// mqtt://host[:port] or mqtts://host[:port]; an IPv6 address goes in brackets.
void check_broker(Settings* s, std::vector<std::string>* errors) {
  std::string rest;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  if (s->broker.rfind("mqtt://", 0) == 0) {
    rest = s->broker.substr(7);
  } else if (s->broker.rfind("mqtts://", 0) == 0) {
    // check_settings relies on this flag later to decide whether ca, cert and key make sense.
    s->tls = true;
    rest = s->broker.substr(8);
  } else {
    errors->push_back("broker '" + s->broker + "': expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    return;
  }
  // One closing slash is tolerated; with two, the remaining one ends up in the host or port and is
  // refused there.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string port;
  // Brackets keep the colons of an IPv6 address apart from the port's colon. For "[::1]:1884"
  // close is 4, the host is "::1" and the port text starts at index 6.
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) {
      errors->push_back("broker '" + s->broker + "': an IPv6 address needs its closing ']'");
      return;
    }
    s->host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') {
        errors->push_back("broker '" + s->broker + "': expected ':PORT' after the address");
        return;
      }
      port = rest.substr(close + 2);
    }
  } else {
    // An IPv6 address without brackets fails further down: "fe80::1" splits into host "fe80" and
    // port ":1", which is not a number.
    const size_t colon = rest.find(':');
    s->host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  if (s->host.empty() || s->host.find_first_of("/?#@ ") != std::string::npos) {
    errors->push_back("broker '" + s->broker + "': no host, or a path, user or query in it");
    return;
  }
  // The customary MQTT ports, with and without TLS, stand unless the address names another.
  s->port = s->tls ? 8883 : 1883;
  if (!port.empty()) {
    // The limit of five digits keeps std::stoi from throwing on a huge number. Malformed text
    // becomes 0, which the range check refuses along with a real 0; "65536" passes here and fails
    // there.
    const bool digits = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    const int value = digits ? std::stoi(port) : 0;
    if (value < 1 || value > 65535) {
      errors->push_back("broker '" + s->broker + "': the port must be a number from 1 to 65535");
      return;
    }
    s->port = value;
  }
}

}  // namespace

bool valid_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    // Explicit ranges do not depend on the locale, and the bytes of a non-ASCII character match
    // none of them.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Checks one level per turn. "site/a" yields "site", then "a"; "", "/a", "a//b" and "a/" each
// produce an empty level, which valid_id refuses.
bool valid_prefix(const std::string& prefix) {
  size_t start = 0;
  for (;;) {
    const size_t slash = prefix.find('/', start);
    const std::string level = prefix.substr(start, slash == std::string::npos ? slash : slash - start);
    if (!valid_id(level)) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

void read_settings(int argc, char** argv, Settings* settings, std::vector<std::string>* errors,
                   bool* help, bool* version) {
  *help = false;
  *version = false;
  // Flags first, into their own record, so that they override the file wherever they stand.
  Settings flags;
  flags.prefix.clear();
  std::string config;
  std::vector<std::pair<std::string, std::string>> given;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Help and version return at once, before the config file is opened or any setting is stored.
    if (arg == "--help" || arg == "-h") {
      *help = true;
      return;
    }
    if (arg == "--version") {
      *version = true;
      return;
    }
    if (arg.rfind("--", 0) != 0) {
      errors->push_back("unexpected argument '" + arg + "'");
      continue;
    }
    std::string key = arg.substr(2);
    std::string value;
    const size_t equals = key.find('=');
    if (equals != std::string::npos) {
      value = key.substr(equals + 1);
      key = key.substr(0, equals);
    } else if (key == "password") {
      // Whatever follows is the password itself: skipped, and never echoed in an error.
      if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) ++i;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      errors->push_back("--" + key + " needs a value");
      continue;
    }
    // The file's path is not a Settings field, so it is kept aside; store would call it unknown.
    // The last --config wins.
    if (key == "config") {
      config = value;
      continue;
    }
    given.emplace_back(key, value);
  }
  // The file must be read before the loop below, because whatever store writes later wins.
  if (!config.empty()) read_config(config, settings, errors);
  bool flag_groups = false;
  for (const auto& [key, value] : given) {
    // With groups a and b in the file, "--group c --group d" leaves c and d: only the first group
    // flag clears the list.
    if (key == "group" && !flag_groups) {
      settings->groups.clear();  // groups on the command line replace the file's
      flag_groups = true;
    }
    // An empty password flag is let through so that store answers it with its own refusal.
    if (value.empty() && key != "password") {
      errors->push_back("--" + key + " has an empty value");
      continue;
    }
    store(settings, key, value, "--" + key, errors);
  }
}

void check_settings(Settings* s, const std::string& self_dir, std::vector<std::string>* errors) {
  if (s->broker.empty()) {
    errors->push_back("no broker given (broker = mqtt://HOST:PORT or mqtts://HOST:PORT)");
  } else {
    // Must come before the certificate check below, which depends on the tls flag set in there.
    check_broker(s, errors);
  }
  if (s->screen.empty()) {
    errors->push_back("no screen id given (screen = ID)");
  } else if (!valid_id(s->screen)) {
    errors->push_back("screen '" + s->screen +
                      "': an id is 1 to 64 of A-Z a-z 0-9 . _ - (no '/', '+', '#' or spaces)");
  }
  for (const std::string& group : s->groups) {
    if (!valid_id(group)) {
      errors->push_back("group '" + group +
                        "': an id is 1 to 64 of A-Z a-z 0-9 . _ - (no '/', '+', '#' or spaces)");
    }
  }
  if (!valid_prefix(s->prefix)) {
    errors->push_back("prefix '" + s->prefix +
                      "': levels of A-Z a-z 0-9 . _ - joined by '/', none empty, no '+' or '#'");
  }
  // Without a broker the missing address is already reported and tls says nothing, so this
  // complaint is held back.
  if (!s->tls && (!s->ca.empty() || !s->cert.empty() || !s->key.empty()) && !s->broker.empty()) {
    errors->push_back("ca, cert and key are for a TLS broker (mqtts://), not " + s->broker);
  }
  if (!s->ca.empty()) readable(s->ca, "ca", errors);
  // The two tests differ exactly when one of the pair is given and the other is not.
  if (s->cert.empty() != s->key.empty()) {
    errors->push_back("cert and key go together: give both or neither");
  }
  if (!s->cert.empty()) readable(s->cert, "cert", errors);
  if (!s->key.empty()) readable(s->key, "key", errors);
  if (!s->password_file.empty()) {
    if (s->username.empty()) errors->push_back("password-file given without a username");
    std::ifstream in(s->password_file);
    if (!in) {
      errors->push_back("password-file '" + s->password_file + "': " + std::strerror(errno));
    } else {
      // Only the first line counts, and spaces in it are kept, unlike the values of the config
      // file.
      std::getline(in, s->password);
      if (!s->password.empty() && s->password.back() == '\r') s->password.pop_back();
      if (s->password.empty()) {
        errors->push_back("password-file '" + s->password_file + "': its first line is empty");
      }
    }
  }
  // Filled in before the access check, so the default program is tested just like a named one.
  if (s->lanternboard.empty()) s->lanternboard = self_dir + "/lanternboard";
  if (access(s->lanternboard.c_str(), X_OK) != 0) {
    errors->push_back("lanternboard '" + s->lanternboard + "': " + std::strerror(errno) +
                      " (set lanternboard = PROGRAM)");
  }
}

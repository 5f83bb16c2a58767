// The bridge's settings: read from a config file of `key = value` lines and from flags of
// the same names, which override it, then checked together before anything starts.
#pragma once

#include <string>
#include <vector>

struct Settings {
  std::string broker;  // as given: mqtt://host[:port] or mqtts://host[:port]
  std::string screen;
  std::vector<std::string> groups;
  std::string prefix = "lanternboard";
  std::string ca;
  std::string cert;
  std::string key;
  std::string username;
  std::string password_file;
  std::string lanternboard;  // the program to start; empty: the one beside this program

  // Derived by check_settings from `broker` and `password_file`.
  bool tls = false;
  std::string host;
  int port = 0;
  std::string password;  // never printed
};

// Reads the command line (argv[1..]) and the config file it names into *settings. Each
// mistake found is appended to *errors as one line without the program's name. Sets *help
// for --help and *version for --version.
void read_settings(int argc, char** argv, Settings* settings, std::vector<std::string>* errors,
                   bool* help, bool* version);

// Checks the settings and fills in the derived fields (reads the password file). Appends
// one line per mistake to *errors. `self_dir` is the folder of this program, where the
// default lanternboard lives.
void check_settings(Settings* settings, const std::string& self_dir,
                    std::vector<std::string>* errors);

// Whether `id` may be a screen or group id: 1 to 64 characters of A-Z a-z 0-9 . _ -, so
// that it is always exactly one topic level and never a wildcard.
bool valid_id(const std::string& id);
// Whether `prefix` is one or more levels of valid_id joined by '/'.
bool valid_prefix(const std::string& prefix);

extern const char kUsage[];

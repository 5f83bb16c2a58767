// The bridge's settings as a user meets them: a config file and flags, each mistake one
// line on standard error and exit status 2, before anything starts.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/mqtt/fleet.h"

namespace {

// Runs the real bridge program through a shell and judges it by its exit status and what it prints
// on standard error. The test writes password and config files into a temporary folder, then goes
// through a table of argument strings, each with the texts its errors must contain, in order. A
// last run has settings that are all good and has to be stopped by the shell, since the bridge
// goes on trying to connect.
struct BridgeRun {
  int status;
  std::string err;
};

// Runs the bridge with `args` (shell words) and collects its standard error.
BridgeRun run_bridge(const std::string& args) {
  // The braces make the redirections cover everything in args, which may hold several commands.
  // Their order matters: standard error is pointed at the pipe first, and only then is standard
  // output thrown away; the other way round, both would be lost.
  const std::string command = "{ '" + std::string(LB_BRIDGE_PATH) + "' " + args + "; } 2>&1 >/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  BridgeRun run{-1, ""};
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.err.append(buffer, n);
  // Closing the pipe waits for the shell, whose status is that of its last command. For a table
  // row, that is the bridge itself.
  const int status = pclose(pipe);
  // A shell ended by a signal has no exit status and gives -1, as does a pipe that could not be
  // opened, so neither can pass for the expected 2.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(Settings, EachMistakeIsOneLineAndExitStatusTwo) {
  TempDir dir;
  const std::string d = dir.path;
  write_file(d + "/empty.password", "\n");
  write_file(d + "/good.password", "secret\n");
  write_file(d + "/good.conf",
             "# a screen in the lobby\n"
             "broker = mqtt://127.0.0.1:1883\n"
             "screen = lobby-1\n"
             "group = all\n"
             "username = lobby-1\n"
             "password-file = " + d + "/good.password\n"
             "lanternboard = " + std::string(LANTERNBOARD_PATH) + "\n");
  write_file(d + "/bad.conf",
             "broker = mqtt://127.0.0.1:1883\n"
             "brokr = mqtt://x\n"
             "screen\n"
             "password = hunter2\n");
  const std::string lb = std::string(" --lanternboard '") + LANTERNBOARD_PATH + "'";
  // These arguments have no mistake of their own, so a row that adds a flag to them tests that
  // flag alone.
  const std::string ok = " --broker mqtt://127.0.0.1:1 --screen s1" + lb;
  struct Case {
    const char* name;
    std::string args;
    std::vector<std::string> lines;  // what the lines say, in order; one line each
  };
  // The args go to the shell as they stand, so values such as '+' and 'fleet/#' carry their own
  // quotes. In the last row the file's screen, lobby-1, is valid; the complaint about 'bad id'
  // shows that the flag won.
  const Case table[] = {
      {"nothing given", "--lanternboard " + std::string(LANTERNBOARD_PATH),
       {"no broker given", "no screen id given"}},
      {"a broker of another scheme", "--broker http://h:1 --screen s1" + lb, {"expected mqtt://"}},
      {"a port out of range", "--broker mqtt://h:70000 --screen s1" + lb, {"1 to 65535"}},
      {"a screen id with a level", "--broker mqtt://h --screen a/b" + lb, {"screen 'a/b'"}},
      {"a wildcard group", ok + " --group '+'", {"group '+'"}},
      {"a wildcard in the prefix", ok + " --prefix 'fleet/#'", {"prefix 'fleet/#'"}},
      {"an empty prefix level", ok + " --prefix 'fleet//x'", {"prefix 'fleet//x'"}},
      {"a password on the command line", ok + " --password hunter2", {"no password here"}},
      {"an empty password file", ok + " --username u --password-file " + d + "/empty.password",
       {"its first line is empty"}},
      {"a password file without a username", ok + " --password-file " + d + "/good.password",
       {"without a username"}},
      {"TLS files for a plain broker", ok + " --ca " + d + "/good.password", {"for a TLS broker"}},
      {"a cert without its key", "--broker mqtts://h --screen s1 --cert " + d + "/good.password" + lb,
       {"cert and key go together"}},
      {"a missing lanternboard", "--broker mqtt://h --screen s1 --lanternboard " + d + "/none",
       {"lanternboard '"}},
      {"an unknown flag", ok + " --colour red", {"unknown setting 'colour'"}},
      {"a config file's mistakes, with their lines", "--config " + d + "/bad.conf --screen s1" + lb,
       {"bad.conf:2: unknown setting 'brokr'", "bad.conf:3: expected 'key = value'",
        "bad.conf:4: no password here"}},
      {"an unreadable config file", "--config " + d + "/none.conf" + ok, {"cannot read config file"}},
      {"a flag overrides the file", "--config " + d + "/good.conf --screen 'bad id'", {"screen 'bad id'"}},
  };
  for (const Case& c : table) {
    const BridgeRun run = run_bridge(c.args);
    EXPECT_EQ(run.status, 2) << c.name << ": " << run.err;
    size_t at = 0;
    for (const std::string& want : c.lines) {
      // Searching on from the previous match requires the messages to come in the order listed.
      const size_t found = run.err.find(want, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": no '" << want << "' in\n" << run.err;
      // Without a match there is no line to look at: rfind would start from the end of the text
      // and test some other line.
      if (found == std::string::npos) break;
      // Each mistake is its own line, naming the program.
      const size_t line_start = run.err.rfind('\n', found);
      // The 19 is the length of "lanternboard-mqtt: " with its space. When no newline comes before
      // the match, it is on the first line, which starts at 0.
      EXPECT_EQ(run.err.compare(line_start == std::string::npos ? 0 : line_start + 1, 19,
                                "lanternboard-mqtt: "),
                0)
          << c.name;
      at = found;
    }
    // Two rows contain this password, one as a flag and one in bad.conf. The complaint about it
    // must not repeat its value.
    EXPECT_EQ(run.err.find("hunter2"), std::string::npos) << c.name << ": the password was echoed";
  }
  // A good file starts the bridge, which then looks for the broker the file names (port 1,
  // from the flag that overrides it, where nothing listens) and keeps trying until stopped.
  const BridgeRun good = run_bridge("--config " + d + "/good.conf --broker mqtt://127.0.0.1:1 & pid=$!; "
                                    "sleep 1; kill $pid; wait $pid; echo status $?");
  EXPECT_NE(good.err.find("cannot reach the broker at mqtt://127.0.0.1:1: "), std::string::npos) << good.err;
  EXPECT_EQ(good.err.find("usage"), std::string::npos) << good.err;
}

}  // namespace

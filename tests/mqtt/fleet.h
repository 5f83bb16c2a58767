// What the bridge's tests and its bench share: a private mosquitto broker (password file,
// ACL, a TLS listener with a test CA, persistence in its own folder), an MQTT client for
// the test's side, and bridges as child processes. No test framework here.
#pragma once

#include <mosquitto.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/process.h"

using SteadyClock = std::chrono::steady_clock;

// A folder of its own under the temporary folder, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
};

struct Account {
  std::string user;
  std::string password;
  std::vector<std::string> groups;  // a screen's groups: it may read their pictures
};

struct Broker {
  std::string dir;
  int port = 0;      // plain listener on 127.0.0.1
  int tls_port = 0;  // TLS listener on 127.0.0.1, its certificate made by the test CA
  int mtls_port = 0;  // TLS listener that also wants a client certificate from the test CA
  std::string client_cert;  // such a certificate, and its key
  std::string client_key;
  Child process;
  std::string ca_file;
  std::string log_file;
};

// The account that publishes pictures and reads every state (the fleet's controller).
extern const char kControllerUser[];
extern const char kControllerPassword[];

// Writes the broker's config, password file, ACL and certificates into dir. A screen may
// read only its own picture topic and its groups', and write only its own state and online.
bool broker_prepare(Broker* broker, const std::string& dir, const std::vector<Account>& screens,
                    std::string* error);
// Starts mosquitto and waits until both listeners accept connections.
bool broker_start(Broker* broker, std::string* error);
void broker_kill(Broker* broker);  // SIGKILL: no saving on the way out
void broker_stop(Broker* broker);

// Writes a file (a password file, a config); false when it cannot.
bool write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);
// Runs a command through /bin/sh; whether it exited with status 0.
bool run_shell(const std::string& command);

// The test's own MQTT 5 client on libmosquitto's thread: remembers the last payload and
// the arrival time of each topic it gets, and counts messages per topic.
struct TestClient {
  struct mosquitto* mosq = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  int connack = -1;  // the broker's answer to the last connect (MQTT 5 reason code)
  bool connected = false;
  std::vector<std::string> filters;  // subscribed again at every connect
  std::map<std::string, std::string> last;
  std::map<std::string, SteadyClock::time_point> arrived;
  std::map<std::string, int> count;
  std::map<int, int> acked;  // message id -> PUBACK reason code
  // Every message in the order of arrival, for waits that look at each one once.
  struct Arrival {
    std::string topic;
    std::string payload;
    SteadyClock::time_point at;
  };
  std::vector<Arrival> arrivals;
  ~TestClient();
};
// Connects (plain, or TLS with `ca`) and waits for the broker's answer; false on no answer.
bool client_connect(TestClient* client, int port, const std::string& user,
                    const std::string& password, const std::string& ca = "", int timeout_ms = 10000);
bool client_subscribe(TestClient* client, const std::string& filter);
// Publishes at QoS 1 and waits for the PUBACK; its reason code (0: taken, 135: not
// authorised), or -1 when none came.
int client_publish(TestClient* client, const std::string& topic, const std::string& payload,
                   bool retain);
std::string client_last(TestClient* client, const std::string& topic);
int client_count(TestClient* client, const std::string& topic);
// Waits until `condition` (called with the client's mutex held) holds.
template <typename Condition>
bool client_wait(TestClient* client, int timeout_ms, Condition condition) {
  std::unique_lock<std::mutex> lock(client->mutex);
  return client->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), condition);
}

// One bridge as a child process, its standard error in log_file.
struct BridgeProcess {
  Child process;
  std::string screen;
  std::string log_file;
};
// Starts the bridge with `args` and DISPLAY and WAYLAND_DISPLAY unset, plus `env`
// ("NAME=value") if given.
bool bridge_start(BridgeProcess* bridge, const std::string& program,
                  const std::vector<std::string>& args, const std::vector<std::string>& env = {});
// The arguments for a bridge of `screen` on the broker's plain listener, its password in
// a file under the broker's folder.
std::vector<std::string> bridge_args(const Broker& broker, const Account& screen,
                                     const std::string& lanternboard);

// The bridge's child process (its one child), or -1.
pid_t child_of(pid_t pid);
// Whether the process has a file under /dev/dri open.
bool holds_dri(pid_t pid);
// Resident memory in KiB from /proc/PID/status; -1 when it cannot be read.
long resident_kib(pid_t pid);

// What a screen's state says it shows: the parsed "picture" as a compact JSON text, or ""
// when the state has none.
std::string state_picture(const std::string& state);

// The lanternboard to give the bridges so that it draws headless: `real` itself, or, where
// this machine has DRM cards, a wrapper in `dir` that runs it with /dev/dri hidden in a
// mount namespace of its own (so that test screens never take a real display).
std::string headless_lanternboard(const std::string& dir, const std::string& real);

// A broker, `screens` bridges s000, s001, ... (each in group "all" and with its own
// lanternboard), and the controller subscribed to every state and online topic.
struct Fleet {
  TempDir dir;
  Broker broker;
  std::vector<Account> accounts;
  std::vector<BridgeProcess> bridges;
  TestClient controller;
  std::string bridge_program;
  std::string lanternboard;
};
bool fleet_start(Fleet* fleet, int screens, const std::string& bridge_program,
                 const std::string& lanternboard, std::string* error);
// Starts bridge i again (after it was stopped or killed).
bool fleet_start_bridge(Fleet* fleet, size_t i);
// Waits until every screen's online topic says `online`.
bool fleet_wait_online(Fleet* fleet, bool online, int timeout_ms);
// Waits until every screen's state has said it shows `picture` (compact JSON); on return
// *shown_at holds, per screen that did, when its state first said so. Each message is looked
// at once, so a thousand screens cost a thousand looks, and the client's thread is never
// held up by the wait (its arrival times stay true).
bool fleet_wait_shown(Fleet* fleet, const std::string& picture, int timeout_ms,
                      std::vector<SteadyClock::time_point>* shown_at);
std::string state_topic(const std::string& screen);
std::string online_topic(const std::string& screen);
void fleet_stop(Fleet* fleet);

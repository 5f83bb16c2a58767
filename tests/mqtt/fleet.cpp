// A private broker, the test's MQTT client and bridges as child processes: see fleet.h.
#include "tests/mqtt/fleet.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

// Runs a private mosquitto, a controller client and a set of bridge processes out of one temporary
// folder, so that a test can publish a picture and learn which screens report it. fleet_start
// works in a fixed order: accounts, broker files, broker, controller with its subscriptions, then
// the bridges, and it returns true once each bridge has said it is online. The controller's
// callbacks record messages under its mutex and signal `changed`; the fleet_wait functions read
// those records and do not ask the bridges. fleet_stop takes the bridges down before the broker.
extern char** environ;

// The access list in broker_prepare spells this name out in its "user controller" line, so the two
// must change together.
const char kControllerUser[] = "controller";
const char kControllerPassword[] = "controller-test-password";

// mkdtemp writes the final name over the X's in place. The path is set only on success;
// fleet_start takes an empty one as failure.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lanternboard-mqtt-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) path = pattern;
}

// The error_code overload reports a failed removal without throwing from the destructor.
TempDir::~TempDir() {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// A missing file gives "", the same as an empty one. The /proc readers count on this, since a
// process can vanish between listing and reading.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True only for a normal exit with status 0: a shell that could not be started (-1) or was ended
// by a signal counts as failure.
bool run_shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// Binding with the port left at 0 makes the kernel pick a free loopback port, which getsockname
// then reads back. A result of 0 means that no port was had.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Makes a real TCP connection and drops it without a word of MQTT, so it tells that something
// listens, not that logins work.
bool port_open(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool open = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return open;
}

// The environment with DISPLAY and WAYLAND_DISPLAY left out, so that lanternboard draws
// headless, plus `extra`.
std::vector<std::string> headless_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The "=" is part of the match, so a variable whose name merely begins with DISPLAY is kept.
    if (std::strncmp(*e, "DISPLAY=", 8) == 0 || std::strncmp(*e, "WAYLAND_DISPLAY=", 16) == 0) continue;
    env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Returns the new process's id, or -1. The program must be a path, since posix_spawn does not
// search PATH, and `args` leaves out the program's own name, which is added here as argv[0].
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& log_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps the earlier output when a broker or bridge is started again with the same log
  // file.
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must come after descriptor 1 is opened, because it copies it. The broker logs to stderr, so
  // its log arrives through this copy.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The arrays hold bare pointers into the caller's strings, which outlive the call; both arrays
  // must end with a null pointer.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawnattr_t attributes;
  init_spawn_attributes(&attributes);
  pid_t pid = -1;
  // posix_spawn returns its error rather than setting errno, and may leave `pid` unspecified on
  // failure, hence the reset to -1.
  if (posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

}  // namespace

// Chooses the ports and writes the certificates, accounts and configuration, but starts nothing.
// The broker gets three listeners: plain, TLS, and TLS that demands a client certificate.
bool broker_prepare(Broker* broker, const std::string& dir, const std::vector<Account>& screens,
                    std::string* error) {
  broker->dir = dir;
  broker->port = free_port();
  broker->tls_port = free_port();
  broker->mtls_port = free_port();
  broker->client_cert = dir + "/client.crt";
  broker->client_key = dir + "/client.key";
  broker->ca_file = dir + "/ca.crt";
  broker->log_file = dir + "/broker.log";
  // A test CA and a server certificate for 127.0.0.1 signed by it.
  const std::string certificates =
      "cd '" + dir + "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=lanternboard-test-ca -keyout ca.key -out ca.crt && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-subj /CN=127.0.0.1 -keyout server.key -out server.csr && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > server.ext && "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile server.ext -out server.crt && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-subj /CN=test-client -keyout client.key -out client.csr && "
      "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
      "-out client.crt";
  // The parentheses put the whole chain under one redirection; without them it would apply to the
  // last openssl command alone.
  if (!run_shell("(" + certificates + ") >/dev/null 2>&1")) {
    *error = "openssl could not make the test certificates";
    return false;
  }
  std::string passwords = std::string(kControllerUser) + ":" + kControllerPassword + "\n";
  // mosquitto puts the login name in place of %u, so a screen's user name has to be its name in
  // the topics too; bridge_args passes the same string for both. A "topic" line belongs to the
  // "user" line above it, while "pattern" lines apply to each login.
  std::string acl =
      "# Each screen: its own picture to read, its own state and online to write.\n"
      "pattern read lanternboard/screen/%u/picture\n"
      "pattern write lanternboard/screen/%u/state\n"
      "pattern write lanternboard/screen/%u/online\n"
      "user controller\n"
      "topic write lanternboard/screen/+/picture\n"
      "topic write lanternboard/group/+/picture\n"
      "topic read lanternboard/screen/+/state\n"
      "topic read lanternboard/screen/+/online\n";
  for (const Account& a : screens) {
    // The password goes to two places: the broker's list, hashed further down, and a file in clear
    // text that the bridge gets through --password-file.
    passwords += a.user + ":" + a.password + "\n";
    if (!write_file(dir + "/" + a.user + ".password", a.password + "\n")) {
      *error = "cannot write a password file";
      return false;
    }
    if (a.groups.empty()) continue;
    // Group topics are not covered by the patterns, so each is granted by name: s000 in group
    // "all" gets "user s000" and "topic read lanternboard/group/all/picture".
    acl += "user " + a.user + "\n";
    for (const std::string& g : a.groups) acl += "topic read lanternboard/group/" + g + "/picture\n";
  }
  // Started as root, mosquitto switches to the account named by `user`. Naming the account that
  // runs the test keeps the folder within reach, as mkdtemp opens it to its owner only.
  const passwd* me = getpwuid(geteuid());
  // One password file and access list serve all three listeners because per_listener_settings is
  // false. The autosave interval of 1 second is what lets retained messages outlive broker_kill.
  // Certificate lines belong to the listener line above them, so their order matters.
  const std::string conf =
      std::string("user ") + (me != nullptr ? me->pw_name : "root") + "\n" +
      "per_listener_settings false\n"
      "allow_anonymous false\n"
      "password_file " + dir + "/passwd\n"
      "acl_file " + dir + "/acl\n"
      "persistence true\n"
      "persistence_location " + dir + "/\n"
      "autosave_interval 1\n"
      "set_tcp_nodelay true\n"
      "log_dest stderr\n"
      "log_type error\nlog_type warning\nlog_type notice\n"
      "listener " + std::to_string(broker->port) + " 127.0.0.1\n"
      "listener " + std::to_string(broker->tls_port) + " 127.0.0.1\n"
      "cafile " + dir + "/ca.crt\n"
      "certfile " + dir + "/server.crt\n"
      "keyfile " + dir + "/server.key\n"
      "listener " + std::to_string(broker->mtls_port) + " 127.0.0.1\n"
      "cafile " + dir + "/ca.crt\n"
      "certfile " + dir + "/server.crt\n"
      "keyfile " + dir + "/server.key\n"
      "require_certificate true\n";
  if (!write_file(dir + "/passwd", passwords) || !write_file(dir + "/acl", acl) ||
      !write_file(dir + "/mosquitto.conf", conf)) {
    *error = "cannot write the broker's files";
    return false;
  }
  // Replaces the clear passwords in the file with hashes, in place, so it has to run after the
  // file is written and before the broker reads it.
  if (!run_shell("mosquitto_passwd -U '" + dir + "/passwd' >/dev/null 2>&1")) {
    *error = "mosquitto_passwd could not hash the password file";
    return false;
  }
  return true;
}

// Can be called again after broker_kill: the ports, configuration and store folder are unchanged,
// so clients find the broker at the same address with its saved messages.
bool broker_start(Broker* broker, std::string* error) {
  broker->process.pid = spawn("/usr/sbin/mosquitto", {"-c", broker->dir + "/mosquitto.conf"},
                              headless_environment({}), broker->log_file);
  if (broker->process.pid <= 0) {
    *error = "cannot start mosquitto";
    return false;
  }
  // A running process is not yet a listening one; the broker counts as up when all three ports
  // accept a connection.
  const bool up = eventually(
      [&] { return port_open(broker->port) && port_open(broker->tls_port) && port_open(broker->mtls_port); },
      10000);
  if (!up) *error = "mosquitto did not listen: " + read_file(broker->log_file);
  return up;
}

// SIGKILL leaves mosquitto no chance to save on exit, so what comes back later is what the last
// autosave wrote. waitpid reaps the process, and the id of -1 makes a second call do nothing.
void broker_kill(Broker* broker) {
  if (broker->process.pid <= 0) return;
  kill(broker->process.pid, SIGKILL);
  waitpid(broker->process.pid, nullptr, 0);
  broker->process.pid = -1;
}

void broker_stop(Broker* broker) { stop_child(&broker->process); }

namespace {

// Runs on mosquitto's thread at each connection, the later ones included. The client asks for a
// clean session, so the broker forgets its subscriptions and they are renewed here from `filters`.
// The list is copied under the lock and used after its release. A refusal is recorded in `connack`
// too, which ends the wait in client_connect.
void on_connect(struct mosquitto* mosq, void* data, int rc, int, const mosquitto_property*) {
  auto* client = static_cast<TestClient*>(data);
  std::vector<std::string> filters;
  {
    std::lock_guard<std::mutex> lock(client->mutex);
    client->connack = rc;
    client->connected = rc == 0;
    filters = client->filters;
  }
  if (rc == 0) {
    for (const std::string& f : filters) mosquitto_subscribe(mosq, nullptr, f.c_str(), 1);
  }
  client->changed.notify_all();
}

void on_disconnect(struct mosquitto*, void* data, int) {
  auto* client = static_cast<TestClient*>(data);
  std::lock_guard<std::mutex> lock(client->mutex);
  client->connected = false;
}

// Records the broker's answer under the message id, where client_publish waits for it.
void on_publish(struct mosquitto*, void* data, int mid, int reason, const mosquitto_property*) {
  auto* client = static_cast<TestClient*>(data);
  {
    std::lock_guard<std::mutex> lock(client->mutex);
    client->acked[mid] = reason;
  }
  client->changed.notify_all();
}

void on_message(struct mosquitto*, void* data, const struct mosquitto_message* message) {
  auto* client = static_cast<TestClient*>(data);
  // Taken before the lock, so that time spent waiting for the mutex does not count as delivery
  // time.
  const auto now = SteadyClock::now();
  {
    std::lock_guard<std::mutex> lock(client->mutex);
    const std::string topic = message->topic;
    // The payload is raw bytes with a length, not a C string, so the length has to be passed.
    client->last[topic] =
        std::string(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    client->arrived[topic] = now;
    ++client->count[topic];
    // `last` keeps just the newest message of a topic, while `arrivals` keeps each one in order.
    // fleet_wait_shown needs the latter, to see a picture that another state has since replaced.
    client->arrivals.push_back({topic, client->last[topic], now});
  }
  client->changed.notify_all();
}

// Together with the process id this makes client ids differ; a broker drops the older of two
// clients that share an id.
std::atomic<int> client_number{0};

}  // namespace

// The network thread must have ended before the object goes, since the callbacks write to this
// client's members through a plain pointer.
TestClient::~TestClient() {
  if (mosq == nullptr) return;
  mosquitto_disconnect(mosq);
  mosquitto_loop_stop(mosq, true);
  mosquitto_destroy(mosq);
}

// True only if the broker accepts the login within the time limit. A `connack` of -1 means no
// answer yet, so a refusal returns false at once instead of using up the timeout.
bool client_connect(TestClient* client, int port, const std::string& user, const std::string& password,
                    const std::string& ca, int timeout_ms) {
  mosquitto_lib_init();
  const std::string id = "test-" + std::to_string(getpid()) + "-" + std::to_string(client_number++);
  // `client` becomes the `data` argument of the callbacks, so it must stay at the same address
  // while the connection lives.
  client->mosq = mosquitto_new(id.c_str(), true, client);
  mosquitto_int_option(client->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(client->mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_username_pw_set(client->mosq, user.c_str(), password.c_str());
  if (!ca.empty()) mosquitto_tls_set(client->mosq, ca.c_str(), nullptr, nullptr, nullptr, nullptr);
  mosquitto_connect_v5_callback_set(client->mosq, on_connect);
  mosquitto_disconnect_callback_set(client->mosq, on_disconnect);
  mosquitto_publish_v5_callback_set(client->mosq, on_publish);
  mosquitto_message_callback_set(client->mosq, on_message);
  // Retries stay between 1 and 2 seconds apart, so the client is soon back after a broker restart.
  mosquitto_reconnect_delay_set(client->mosq, 1, 2, false);
  if (mosquitto_connect_async(client->mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
    // The loop keeps trying; the wait below tells whether an answer ever came.
  }
  mosquitto_loop_start(client->mosq);
  return client_wait(client, timeout_ms, [&] { return client->connack != -1; }) && client->connack == 0;
}

// The filter is stored before the request is sent, so a reconnect in between subscribes to it as
// well. True means that the request was handed over, not that the broker granted it.
bool client_subscribe(TestClient* client, const std::string& filter) {
  {
    std::lock_guard<std::mutex> lock(client->mutex);
    client->filters.push_back(filter);
  }
  return mosquitto_subscribe(client->mosq, nullptr, filter.c_str(), 1) == MOSQ_ERR_SUCCESS;
}

// Sends at QoS 1 and blocks until the broker acknowledges. Returns 0 on success, the broker's
// reason code if it answered otherwise, or -1 if nothing was sent or no answer came within 10
// seconds.
int client_publish(TestClient* client, const std::string& topic, const std::string& payload, bool retain) {
  int mid = 0;
  // on_publish needs this mutex too, so it cannot record the answer until wait_for lets go of it.
  std::unique_lock<std::mutex> lock(client->mutex);
  if (mosquitto_publish(client->mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), 1, retain) != MOSQ_ERR_SUCCESS) {
    return -1;
  }
  if (!client->changed.wait_for(lock, std::chrono::seconds(10), [&] { return client->acked.count(mid) > 0; })) {
    return -1;
  }
  // 16, "no matching subscribers", is the broker taking the message all the same.
  return client->acked[mid] == 16 ? 0 : client->acked[mid];
}

// A topic that has had no message gives "", and find, unlike [], adds no entry for it.
std::string client_last(TestClient* client, const std::string& topic) {
  std::lock_guard<std::mutex> lock(client->mutex);
  const auto it = client->last.find(topic);
  return it == client->last.end() ? "" : it->second;
}

int client_count(TestClient* client, const std::string& topic) {
  std::lock_guard<std::mutex> lock(client->mutex);
  const auto it = client->count.find(topic);
  return it == client->count.end() ? 0 : it->second;
}

// True says that the process exists, not that it has connected; fleet_wait_online tells that.
// `log_file` must be set beforehand.
bool bridge_start(BridgeProcess* bridge, const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env) {
  bridge->process.pid = spawn(program, args, headless_environment(env), bridge->log_file);
  return bridge->process.pid > 0;
}

// For s000 in group "all" this gives --screen s000, --username s000, the s000.password file that
// broker_prepare wrote, and --group all at the end.
std::vector<std::string> bridge_args(const Broker& broker, const Account& screen,
                                     const std::string& lanternboard) {
  std::vector<std::string> args = {"--broker", "mqtt://127.0.0.1:" + std::to_string(broker.port),
                                   "--screen", screen.user,
                                   "--username", screen.user,
                                   "--password-file", broker.dir + "/" + screen.user + ".password",
                                   "--lanternboard", lanternboard};
  for (const std::string& g : screen.groups) {
    args.push_back("--group");
    args.push_back(g);
  }
  return args;
}

// Finds the first live child in /proc's order, or -1. Zombies are passed over, so a killed
// lanternboard that its bridge has not reaped yet is not taken for a running one.
pid_t child_of(pid_t pid) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* entry = readdir(proc)) {
    // Entries that are not processes, such as "self", turn into 0 and are skipped.
    const pid_t candidate = static_cast<pid_t>(std::atoi(entry->d_name));
    if (candidate <= 0) continue;
    const std::string stat = read_file("/proc/" + std::string(entry->d_name) + "/stat");
    // The parent id is the second field after the command name's closing parenthesis.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    // A command name may itself hold spaces or parentheses, so reading starts after the last one:
    // "123 (a) b) S 45" gives state S and parent 45.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid &&
        state != 'Z') {
      found = candidate;
      break;
    }
  }
  closedir(proc);
  return found;
}

// Looks at where the process's open descriptors point. It also gives false when they cannot be
// listed, for instance because the process is gone.
bool holds_dri(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(fds)) {
    char target[256] = {};
    const std::string link = dir + "/" + entry->d_name;
    // readlink adds no terminating zero; the zeroed buffer with one byte held back supplies it.
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "/dev/dri/", 9) == 0) {
      found = true;
    }
  }
  closedir(fds);
  return found;
}

long resident_kib(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // atol skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Returns the picture as compact JSON with its keys sorted, which is why expected strings must
// have "clock" before "emergency" and no spaces. Text that does not parse, or a missing or null
// picture, gives "" rather than an exception.
std::string state_picture(const std::string& state) {
  const nlohmann::json j = nlohmann::json::parse(state, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("picture") || j["picture"].is_null()) return "";
  return j["picture"].dump();
}

// Returns `real` unchanged on a machine without a card; otherwise writes a wrapper script into
// `dir` and returns its path.
std::string headless_lanternboard(const std::string& dir, const std::string& real) {
  bool cards = false;
  if (DIR* dri = opendir("/dev/dri")) {
    while (dirent* entry = readdir(dri)) cards = cards || std::strncmp(entry->d_name, "card", 4) == 0;
    closedir(dri);
  }
  if (!cards) return real;
  const std::string wrapper = dir + "/headless-lanternboard";
  // The new user namespace lets an ordinary user mount an empty tmpfs over /dev/dri, seen by this
  // process alone. `real` reaches the inner shell as $0. Each step uses exec, so lanternboard
  // keeps the process id that the bridge started, and child_of and signals meet lanternboard
  // itself rather than a shell.
  write_file(wrapper,
             "#!/bin/sh\n"
             "# lanternboard with /dev/dri hidden: test screens must not take a real display.\n"
             "exec unshare --mount --map-root-user sh -c "
             "'mount -t tmpfs tmpfs /dev/dri && exec \"$0\"' '" + real + "'\n");
  chmod(wrapper.c_str(), 0755);
  return wrapper;
}

std::string state_topic(const std::string& screen) { return "lanternboard/screen/" + screen + "/state"; }
std::string online_topic(const std::string& screen) { return "lanternboard/screen/" + screen + "/online"; }

// Account i belongs to bridge i. Tests call this again to restart a stopped bridge with the same
// arguments and log file.
bool fleet_start_bridge(Fleet* fleet, size_t i) {
  return bridge_start(&fleet->bridges[i], fleet->bridge_program,
                      bridge_args(fleet->broker, fleet->accounts[i], fleet->lanternboard));
}

// On failure it returns at once with *error set; whatever was already started stays recorded in
// `fleet` for fleet_stop.
bool fleet_start(Fleet* fleet, int screens, const std::string& bridge_program,
                 const std::string& lanternboard, std::string* error) {
  if (fleet->dir.path.empty()) {
    *error = "cannot make a temporary folder";
    return false;
  }
  for (int i = 0; i < screens; ++i) {
    char name[16];
    // Numbers are padded to three digits: s000, s001, up to s099 for 100 screens.
    std::snprintf(name, sizeof name, "s%03d", i);
    fleet->accounts.push_back({name, std::string("pw-") + name, {"all"}});
  }
  if (!broker_prepare(&fleet->broker, fleet->dir.path, fleet->accounts, error)) return false;
  if (!broker_start(&fleet->broker, error)) return false;
  if (!client_connect(&fleet->controller, fleet->broker.port, kControllerUser, kControllerPassword)) {
    *error = "the controller could not connect";
    return false;
  }
  // Subscribing before the bridges start lets the controller see their first messages as they are
  // sent.
  client_subscribe(&fleet->controller, "lanternboard/screen/+/state");
  client_subscribe(&fleet->controller, "lanternboard/screen/+/online");
  fleet->bridge_program = bridge_program;
  fleet->lanternboard = headless_lanternboard(fleet->dir.path, lanternboard);
  fleet->bridges.resize(static_cast<size_t>(screens));
  for (size_t i = 0; i < fleet->bridges.size(); ++i) {
    fleet->bridges[i].screen = fleet->accounts[i].user;
    fleet->bridges[i].log_file = fleet->dir.path + "/" + fleet->accounts[i].user + ".log";
    if (!fleet_start_bridge(fleet, i)) {
      *error = "cannot start a bridge";
      return false;
    }
  }
  if (!fleet_wait_online(fleet, true, 20000)) {
    *error = "not every bridge said it was online within 20 s; the first log: " +
             read_file(fleet->bridges[0].log_file);
    return false;
  }
  return true;
}

// Judges by the last value recorded for each screen, whenever it came, so a value received before
// the call counts. A screen that has said nothing counts as not ready for either value.
bool fleet_wait_online(Fleet* fleet, bool online, int timeout_ms) {
  const std::string want = online ? "true" : "false";
  return client_wait(&fleet->controller, timeout_ms, [&] {
    for (const BridgeProcess& b : fleet->bridges) {
      const auto it = fleet->controller.last.find(online_topic(b.screen));
      if (it == fleet->controller.last.end() || it->second != want) return false;
    }
    return true;
  });
}

// Reads the arrivals from the beginning, so a matching state from before the call counts too: to
// prove a new message got through, wait for a picture not shown earlier. `shown_at` gets the first
// matching arrival per bridge, and a default time_point for a screen that never matched.
bool fleet_wait_shown(Fleet* fleet, const std::string& picture, int timeout_ms,
                      std::vector<SteadyClock::time_point>* shown_at) {
  TestClient* c = &fleet->controller;
  shown_at->assign(fleet->bridges.size(), SteadyClock::time_point{});
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < fleet->bridges.size(); ++i) index[state_topic(fleet->bridges[i].screen)] = i;
  size_t missing = fleet->bridges.size();
  size_t cursor = 0;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  while (missing > 0 && SteadyClock::now() < deadline) {
    std::vector<TestClient::Arrival> batch;
    {
      std::unique_lock<std::mutex> lock(c->mutex);
      // Wakes for messages beyond the cursor or at the deadline; in the latter case the batch may
      // be empty and the outer loop ends.
      c->changed.wait_until(lock, deadline, [&] { return c->arrivals.size() > cursor; });
      batch.assign(c->arrivals.begin() + static_cast<std::ptrdiff_t>(cursor), c->arrivals.end());
      cursor = c->arrivals.size();
    }
    // Parsed outside the lock, so the client's thread goes on taking messages meanwhile.
    for (const TestClient::Arrival& a : batch) {
      const auto it = index.find(a.topic);
      // Drops online messages and screens already counted before the costlier JSON parsing, and so
      // keeps the first time and lowers `missing` once per screen.
      if (it == index.end() || (*shown_at)[it->second] != SteadyClock::time_point{}) continue;
      if (state_picture(a.payload) != picture) continue;
      (*shown_at)[it->second] = a.at;
      --missing;
    }
  }
  return missing == 0;
}

// The first pass signals the bridges together, so that they shut down side by side instead of in
// turn. The broker goes last, so it is still there while they leave.
void fleet_stop(Fleet* fleet) {
  for (BridgeProcess& b : fleet->bridges) {
    // The check matters: kill with -1 would signal every process this user may signal, and with 0
    // the test's own process group.
    if (b.process.pid > 0) kill(b.process.pid, SIGTERM);
  }
  for (BridgeProcess& b : fleet->bridges) stop_child(&b.process);
  broker_stop(&fleet->broker);
}

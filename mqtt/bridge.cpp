// lanternboard-mqtt: the controller of one screen of a fleet. It starts lanternboard as its
// child, takes pictures from a broker's screen and group topics, sends the newest one as a
// protocol line that lanternboard's own parser accepted first, and publishes what it shows.
//
// Two threads: the network thread owns the broker connection (connect, the packet loop,
// reconnecting with back-off) and handles messages in its callbacks; the main thread
// owns the child (restarts it, reads what it says) and the signals. What the screen shows
// is shared between them under one mutex.
#include <limits.h>
#include <mosquitto.h>
#include <signal.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/child.h"
#include "mqtt/picture.h"
#include "mqtt/settings.h"

namespace {

using nlohmann::json;

Settings settings;
std::string state_topic;
std::string online_topic;
std::vector<std::string> picture_topics;  // the screen's own first, then each group's

std::atomic<bool> stopping{false};
std::atomic<bool> connected{false};

// What the screen shows and what lanternboard was last sent; guarded by `shown_mutex`.
std::mutex shown_mutex;
struct Shown {
  bool any = false;           // whether a message has been taken yet
  int64_t newest_ms = 0;      // the rank of the newest message taken (see message_rank)
  std::string picture_line;   // the last command that draws a picture ("" before the first)
  json drawn = nullptr;       // that command's picture
  bool off = false;           // whether the last switch was 80
  json picture = nullptr;     // the state's "picture"
  std::string topic;          // the state's "topic"
  json at = nullptr;          // the shown message's "at", or null
  json error = nullptr;       // the state's "error"
};
Shown shown;
ChildProcess child;  // written under shown_mutex; started and reaped by the main thread
struct mosquitto* mosq = nullptr;

// The last error line libmosquitto gave (see on_log).
std::mutex log_mutex;
std::string last_log;

void say(const std::string& line) { std::fprintf(stderr, "lanternboard-mqtt: %s\n", line.c_str()); }

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Publishes the state as it is now; the caller holds shown_mutex. Nothing is queued while
// the broker is away: the connect callback publishes the state then.
void publish_state_locked() {
  if (!connected) return;
  json state = {{"picture", shown.picture}, {"topic", shown.topic.empty() ? json(nullptr) : json(shown.topic)},
                {"at", shown.at}, {"error", shown.error}};
  const std::string text = state.dump();
  mosquitto_publish(mosq, nullptr, state_topic.c_str(), static_cast<int>(text.size()), text.data(), 1,
                    true);
}

// Sends the command to lanternboard; a failure is said, and the command goes again when the
// child is restarted.
void send_locked(const std::string& line) {
  std::string error;
  if (!child_write(&child, line, 1000, &error)) say("cannot send to lanternboard: " + error);
}

void refuse_locked(const std::string& topic, const Refusal& refusal) {
  // The key as docs/pictures.md names it: "" for the message as a whole.
  shown.error = {{"reason", refusal.reason},
                 {"key", refusal.key},
                 {"code", refusal.has_code ? json(refusal.code) : json(nullptr)},
                 {"topic", topic}};
  say("refused the message on " + topic + ": " + refusal.reason);
  publish_state_locked();
}

// Which message is the newest: the one that carries the latest "at"; one without "at"
// counts as sent when it arrives. Between live messages the broker's order is the order
// they were sent in, and that is what this gives when none carries "at"; but the retained
// messages a (re)subscription brings arrive in no defined order between topics, and only
// a time the publisher set tells which of them is the newest. Equal ranks: the later one.
// One without "at" is never older than the one shown, even if this machine's clock was set
// back since (a Pi's clock corrected by NTP after boot).
int64_t message_rank(const Message& m, int64_t received_ms) {
  if (m.has_at) return m.at_ms;
  return shown.any ? std::max(received_ms, shown.newest_ms) : received_ms;
}

void on_message(struct mosquitto*, void*, const struct mosquitto_message* message) {
  const int64_t received = wall_ms();
  const std::string topic = message->topic;
  const Message m = read_message(message->payload, static_cast<size_t>(message->payloadlen));
  std::lock_guard<std::mutex> lock(shown_mutex);
  if (!m.translation.ok) {
    refuse_locked(topic, m.translation.refusal);
    return;
  }
  const int64_t rank = message_rank(m, received);  // under shown_mutex: it reads shown
  if (shown.any && rank < shown.newest_ms) {
    // A retained message met again on subscribing is the past, not news: no error for it.
    if (!message->retain) {
      refuse_locked(topic, Refusal{"at", "older than the picture shown (its \"at\" is before " +
                                             std::to_string(shown.newest_ms) + ")",
                                   false, 0});
    }
    return;
  }
  shown.any = true;
  shown.newest_ms = rank;
  const std::string& line = m.translation.line;
  if (line == "80" || line == "81") {
    const bool off = line == "80";
    if (off != shown.off) send_locked(line);
    shown.off = off;
    // Switched on, lanternboard shows the last picture it was given again (nothing before
    // the first), and that is what the state says it shows.
    shown.picture = off ? m.translation.picture : shown.drawn.is_null() ? json::object() : shown.drawn;
  } else {
    // The same picture again (a retained message after a reconnect) is not re-sent: it
    // would start the ticker's text over.
    if (line != shown.picture_line || shown.off) send_locked(line);
    shown.picture_line = line;
    shown.drawn = m.translation.picture;
    shown.off = false;
    shown.picture = m.translation.picture;
  }
  shown.topic = topic;
  shown.at = m.has_at ? json(m.at_ms) : json(nullptr);
  shown.error = nullptr;
  publish_state_locked();
}

void on_connect(struct mosquitto*, void*, int rc) {
  if (rc != 0) {
    say(std::string("the broker refused the connection: ") + mosquitto_connack_string(rc) +
        (rc == 4 || rc == 5 ? " (check username and password-file)" : ""));
    return;
  }
  say("connected to " + settings.broker);
  connected = true;
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    last_log.clear();
  }
  std::vector<char*> topics;
  for (std::string& t : picture_topics) topics.push_back(t.data());
  mosquitto_subscribe_multiple(mosq, nullptr, static_cast<int>(topics.size()), topics.data(), 1, 0,
                               nullptr);
  mosquitto_publish(mosq, nullptr, online_topic.c_str(), 4, "true", 1, true);
  std::lock_guard<std::mutex> lock(shown_mutex);
  if (!shown.picture.is_null() || !shown.error.is_null()) publish_state_locked();
}

// libmosquitto's own errors say what a bare result code cannot (which certificate check
// failed, for one); its other levels are left out, and an error repeated at every attempt
// is said once until a connection succeeds.
void on_log(struct mosquitto*, void*, int level, const char* text) {
  if (level != MOSQ_LOG_ERR) return;
  std::lock_guard<std::mutex> lock(log_mutex);
  if (last_log == text) return;
  last_log = text;
  say(std::string("broker connection: ") + text);
}

void on_disconnect(struct mosquitto*, void*, int rc) {
  const bool was = connected.exchange(false);
  if (was && !stopping) say(std::string("lost the broker: ") + mosquitto_strerror(rc));
}

// The network thread: connect, run the packet loop until the connection ends, wait, and
// connect again. The wait doubles from 1 s up to 60 s, with a random part of up to a
// quarter so that a fleet does not come back all in the same instant, and starts over
// after a connection the broker accepted. libmosquitto's own reconnecting loop gives up
// for good on some errors (a name that does not resolve yet, a TLS failure), which a
// screen that boots before its network must outlive.
void network_loop() {
  std::mt19937 random(static_cast<unsigned>(wall_ms()) ^ static_cast<unsigned>(getpid()));
  int delay_ms = 1000;
  bool first = true;
  std::string last_failure;
  while (!stopping) {
    const int rc = first ? mosquitto_connect(mosq, settings.host.c_str(), settings.port, 30)
                         : mosquitto_reconnect(mosq);
    first = false;
    bool accepted = false;
    int failed_rc = rc;
    if (rc == MOSQ_ERR_SUCCESS) {
      int loop_rc = MOSQ_ERR_SUCCESS;
      while (!stopping && loop_rc == MOSQ_ERR_SUCCESS) {
        // A long wait: anything to send wakes it (threaded mode), the keepalive is 30 s,
        // and a stop comes with the last online message, which wakes it too.
        loop_rc = mosquitto_loop(mosq, 5000, 1);
        accepted = accepted || connected;
      }
      if (stopping) break;
      connected = false;
      failed_rc = loop_rc;
    }
    // A connection that ended before the broker accepted it (a TLS handshake that failed,
    // a refused CONNECT) is a failure to reach it, said once until something changes.
    if (!accepted) {
      const std::string failure =
          std::string("cannot reach the broker at ") + settings.broker + ": " +
          (failed_rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(failed_rc));
      if (failure != last_failure) say(failure + " (trying again)");
      last_failure = failure;
    }
    if (accepted) {
      delay_ms = 1000;
      last_failure.clear();
    }
    const int wait_ms = delay_ms + static_cast<int>(random() % static_cast<unsigned>(delay_ms / 4 + 1));
    for (int waited = 0; waited < wait_ms && !stopping; waited += 50) {
      const timespec fifty_ms{0, 50 * 1000 * 1000};
      nanosleep(&fifty_ms, nullptr);
    }
    delay_ms = std::min(delay_ms * 2, 60000);
  }
  if (connected) {
    // Going away on purpose: the main thread has published "false" on the online topic,
    // since a clean disconnect does not send the last will; it goes out before the
    // disconnect.
    for (int i = 0; i < 20 && mosquitto_want_write(mosq); ++i) mosquitto_loop(mosq, 50, 1);
    mosquitto_loop(mosq, 50, 1);
    mosquitto_disconnect(mosq);
    mosquitto_loop(mosq, 50, 1);
  }
}

std::string self_dir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string self(path, static_cast<size_t>(n));
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

// Starts lanternboard and shows it the current picture. The caller holds shown_mutex.
bool start_child_locked() {
  std::string error;
  if (!child_start(settings.lanternboard, &child, &error)) {
    say("cannot start lanternboard '" + settings.lanternboard + "': " + error);
    return false;
  }
  if (!shown.picture_line.empty()) send_locked(shown.picture_line);
  if (shown.off) send_locked("80");
  return true;
}

// What lanternboard writes on standard error is passed on. A refusal means its parser and
// the bridge's check disagree, which must not pass silently: it goes into the state too.
void take_child_errors(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    std::fprintf(stderr, "lanternboard: %s\n", line.c_str());
    const std::string refused = "Failed to parse input: ";
    if (line.rfind(refused, 0) == 0) {
      std::lock_guard<std::mutex> lock(shown_mutex);
      shown.error = {{"reason", "lanternboard refused a line the bridge had checked"},
                     {"key", ""},
                     {"code", std::atoi(line.c_str() + refused.size())},
                     {"topic", shown.topic}};
      say("lanternboard refused a line the bridge had checked: its parser and this program's disagree");
      publish_state_locked();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> errors;
  bool help = false;
  bool version = false;
  read_settings(argc, argv, &settings, &errors, &help, &version);
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (version) {
    std::printf("lanternboard-mqtt %s\n", LB_VERSION);
    return 0;
  }
  check_settings(&settings, self_dir(), &errors);
  if (!errors.empty()) {
    for (const std::string& e : errors) say(e);
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string base = settings.prefix + "/screen/" + settings.screen;
  state_topic = base + "/state";
  online_topic = base + "/online";
  picture_topics.push_back(base + "/picture");
  for (const std::string& g : settings.groups) {
    picture_topics.push_back(settings.prefix + "/group/" + g + "/picture");
  }

  // Signals are taken by the main thread's wait alone: blocked here, before any thread
  // starts, so that every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&signals, s);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  signal(SIGPIPE, SIG_IGN);

  mosquitto_lib_init();
  const std::string client_id = settings.prefix + "/" + settings.screen;
  // A clean session: every connect subscribes anew, and the retained messages give the
  // current pictures; a screen that is away leaves no queue growing on the broker.
  mosq = mosquitto_new(client_id.c_str(), true, nullptr);
  if (mosq == nullptr) {
    say("cannot make the MQTT client");
    return 1;
  }
  mosquitto_threaded_set(mosq, true);
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // A state is a small packet that should leave at once, not wait for Nagle's timer.
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  if (!settings.username.empty()) {
    mosquitto_username_pw_set(mosq, settings.username.c_str(),
                              settings.password.empty() ? nullptr : settings.password.c_str());
  }
  if (settings.tls) {
    const int rc = mosquitto_tls_set(mosq, settings.ca.empty() ? nullptr : settings.ca.c_str(),
                                     settings.ca.empty() ? "/etc/ssl/certs" : nullptr,
                                     settings.cert.empty() ? nullptr : settings.cert.c_str(),
                                     settings.key.empty() ? nullptr : settings.key.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      say(std::string("cannot set up TLS: ") + mosquitto_strerror(rc));
      return 2;
    }
  }
  mosquitto_will_set(mosq, online_topic.c_str(), 5, "false", 1, true);
  mosquitto_connect_callback_set(mosq, on_connect);
  mosquitto_disconnect_callback_set(mosq, on_disconnect);
  mosquitto_message_callback_set(mosq, on_message);
  mosquitto_log_callback_set(mosq, on_log);

  {
    std::lock_guard<std::mutex> lock(shown_mutex);
    start_child_locked();
  }
  std::thread network(network_loop);

  // Child restarts: 0.5 s after a death, doubling up to 30 s while it keeps dying within
  // 10 s of its start, and back to 0.5 s after it has run longer.
  int restart_delay_ms = 500;
  int64_t started_ms = wall_ms();
  int64_t restart_at_ms = -1;
  while (!stopping) {
    pollfd fds[3] = {{signal_fd, POLLIN, 0}, {child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    int timeout = -1;  // a signal or the child wakes it
    if (restart_at_ms >= 0) timeout = static_cast<int>(std::max<int64_t>(0, restart_at_ms - wall_ms()));
    poll(fds, 3, timeout);
    signalfd_siginfo info;
    while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo != SIGCHLD) stopping = true;
    }
    std::vector<std::string> lines;
    std::vector<std::string> ignored;
    // A stream that has ended is closed here, so that the wait does not wake for it again.
    if (!child_read_lines(child.err, &child.err_partial, &lines) && child.err >= 0) {
      close(child.err);
      child.err = -1;
    }
    // Its standard output says only "Started the lanternboard process".
    if (!child_read_lines(child.out, &child.out_partial, &ignored) && child.out >= 0) {
      close(child.out);
      child.out = -1;
    }
    take_child_errors(lines);
    std::string how;
    if (child_exited(&child, &how)) {
      std::lock_guard<std::mutex> lock(shown_mutex);
      child_close(&child);
      const int64_t ran_ms = wall_ms() - started_ms;
      if (ran_ms > 10000) restart_delay_ms = 500;
      say("lanternboard " + how + "; starting it again in " + std::to_string(restart_delay_ms) + " ms");
      restart_at_ms = wall_ms() + restart_delay_ms;
      restart_delay_ms = std::min(restart_delay_ms * 2, 30000);
    }
    if (restart_at_ms >= 0 && wall_ms() >= restart_at_ms && !stopping) {
      std::lock_guard<std::mutex> lock(shown_mutex);
      restart_at_ms = -1;
      started_ms = wall_ms();
      if (!start_child_locked()) restart_at_ms = wall_ms() + restart_delay_ms;
    }
  }
  // Says "offline" (see network_loop) and so wakes the network thread's wait.
  if (connected) mosquitto_publish(mosq, nullptr, online_topic.c_str(), 5, "false", 1, true);
  network.join();
  {
    std::lock_guard<std::mutex> lock(shown_mutex);
    child_stop(&child);
  }
  mosquitto_destroy(mosq);
  mosquitto_lib_cleanup();
  return 0;
}

// How long one group message takes to reach a fleet's screens through a private mosquitto,
// and what the screens cost. Each round publishes a new picture to the group "all" and
// times, per screen, the moment its state says it shows it; the yardstick is the same
// broker's own delivery of that message to one plain subscriber of the group topic, in the
// same round. Then the CPU and memory of the screens (bridge plus lanternboard each) and of
// the broker, over the rounds and over a quiet stretch.
// Usage: bench_mqtt_fanout [SCREENS (default 100)] [ROUNDS (default 20)] [PROGRAM]
// PROGRAM stands in for lanternboard (/bin/cat takes the lines and draws nothing), to see
// how the broker and the bridges alone carry more screens than this machine can draw.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/mqtt/fleet.h"

namespace {

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// CPU time of all the process's threads, in seconds, from the scheduler's nanosecond
// counts (/proc/PID/task/*/schedstat): a bridge spends well under the 10 ms clock tick
// that /proc/PID/stat counts in on one message.
double cpu_seconds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (tasks == nullptr) return 0;
  double total = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string stat = read_file(dir + "/" + entry->d_name + "/schedstat");
    total += std::atof(stat.c_str()) / 1e9;
  }
  closedir(tasks);
  return total;
}

// Proportional memory (/proc/PID/smaps_rollup Pss): shared libraries counted once over the
// processes that share them, which resident memory counts in every one.
long proportional_kib(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  const size_t at = text.find("\nPss:");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 5);
}

struct Cost {
  double cpu_s = 0;
  long rss_kib = 0;
  long bridge_rss_kib = 0;  // the bridges alone
};

Cost screens_cost(Fleet* fleet) {
  Cost c;
  for (const BridgeProcess& b : fleet->bridges) {
    for (const pid_t pid : {b.process.pid, child_of(b.process.pid)}) {
      if (pid <= 0) continue;
      c.cpu_s += cpu_seconds(pid);
      c.rss_kib += proportional_kib(pid);
      if (pid == b.process.pid) c.bridge_rss_kib += proportional_kib(pid);
    }
  }
  return c;
}

double ms_between(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int screens = argc > 1 ? std::atoi(argv[1]) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::string program = argc > 3 ? argv[3] : LANTERNBOARD_PATH;
  Fleet fleet;
  std::string error;
  if (!fleet_start(&fleet, screens, LB_BRIDGE_PATH, program, &error)) {
    std::fprintf(stderr, "bench_mqtt_fanout: %s\n", error.c_str());
    return 1;
  }
  TestClient plain;
  if (!client_connect(&plain, fleet.broker.port, kControllerUser, kControllerPassword)) {
    std::fprintf(stderr, "bench_mqtt_fanout: the yardstick's client could not connect\n");
    return 1;
  }
  const std::string group_topic = "lanternboard/group/all/picture";
  // The controller may read states only; the yardstick reads the group topic under an
  // account of the fleet's, which may read it.
  TestClient reader;
  if (!client_connect(&reader, fleet.broker.port, fleet.accounts[0].user, fleet.accounts[0].password)) {
    std::fprintf(stderr, "bench_mqtt_fanout: the group reader could not connect\n");
    return 1;
  }
  client_subscribe(&reader, group_topic);
  sleep(1);

  const Cost before = screens_cost(&fleet);
  const double broker_before = cpu_seconds(fleet.broker.process.pid);
  std::vector<double> state_ms;
  std::vector<double> last_ms;
  std::vector<double> direct_ms;
  for (int r = 0; r < rounds; ++r) {
    const std::string text = "Round " + std::to_string(r) + ": évacuez";
    const std::string payload = R"({"emergency": {"text": ")" + text + R"("}})";
    const std::string shown = R"({"emergency":{"h":"centre","text":")" + text + R"(","v":"middle"}})";
    const int direct_before = client_count(&reader, group_topic);
    const auto published = SteadyClock::now();
    client_publish(&fleet.controller, group_topic, payload, true);
    std::vector<SteadyClock::time_point> at;
    if (!fleet_wait_shown(&fleet, shown, 20000, &at)) {
      std::fprintf(stderr, "bench_mqtt_fanout: round %d did not reach every screen in 20 s\n", r);
      return 1;
    }
    client_wait(&reader, 5000, [&] { return reader.count[group_topic] > direct_before; });
    direct_ms.push_back(ms_between(published, reader.arrived[group_topic]));
    double last = 0;
    for (const auto& t : at) {
      state_ms.push_back(ms_between(published, t));
      last = std::max(last, state_ms.back());
    }
    last_ms.push_back(last);
  }
  const Cost busy = screens_cost(&fleet);
  const double broker_busy = cpu_seconds(fleet.broker.process.pid);
  const int quiet_s = 5;
  sleep(quiet_s);
  const Cost quiet = screens_cost(&fleet);
  const double broker_quiet = cpu_seconds(fleet.broker.process.pid);

  const double yard = percentile(direct_ms, 0.5);
  std::printf("%d screens (%s), %d group messages\n", screens, program.c_str(), rounds);
  std::printf("publish -> a screen's state: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              percentile(state_ms, 0.5), percentile(state_ms, 0.99), percentile(state_ms, 1.0));
  std::printf("publish -> the last screen's state: p50 %.1f ms, max %.1f ms\n", percentile(last_ms, 0.5),
              percentile(last_ms, 1.0));
  std::printf("yardstick, publish -> one plain subscriber: p50 %.2f ms (state p50 is %.1fx, p99 %.1fx)\n",
              yard, percentile(state_ms, 0.5) / yard, percentile(state_ms, 0.99) / yard);
  std::printf("screens' CPU per group message: %.2f ms per screen (bridge + lanternboard)\n",
              (busy.cpu_s - before.cpu_s) * 1000.0 / rounds / screens);
  std::printf("broker's CPU per group message: %.2f ms (%.3f ms per screen)\n",
              (broker_busy - broker_before) * 1000.0 / rounds,
              (broker_busy - broker_before) * 1000.0 / rounds / screens);
  std::printf("quiet for %d s: screens %.2f%% of one core together, broker %.3f%%\n", quiet_s,
              (quiet.cpu_s - busy.cpu_s) * 100.0 / quiet_s, (broker_quiet - broker_busy) * 100.0 / quiet_s);
  std::printf("memory (proportional): screens %.1f MiB together (%.1f MiB each, of which the bridge "
              "%.1f), broker %.1f MiB\n",
              static_cast<double>(quiet.rss_kib) / 1024.0, static_cast<double>(quiet.rss_kib) / 1024.0 / screens,
              static_cast<double>(quiet.bridge_rss_kib) / 1024.0 / screens,
              static_cast<double>(proportional_kib(fleet.broker.process.pid)) / 1024.0);
  fleet_stop(&fleet);
  return 0;
}

// What a fleet meets in the field, on real lanternboards: the broker dies and comes back
// (its retained store on disk), a bridge is killed and started again, a bridge's
// lanternboard is killed. The screens keep or get back their picture each time.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/mqtt/fleet.h"

namespace {

constexpr int kScreens = 3;

// Bytes the process has read so far (/proc/PID/io rchar), or -1.
long long bytes_read(pid_t pid) {
  const std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
  const size_t at = io.find("rchar:");
  return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 6);
}

class ComesBack : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(fleet_start(&fleet, kScreens, LB_BRIDGE_PATH, LANTERNBOARD_PATH, &error)) << error;
    ASSERT_EQ(client_publish(&fleet.controller, "lanternboard/group/all/picture", picture, true), 0);
    std::vector<SteadyClock::time_point> at;
    ASSERT_TRUE(fleet_wait_shown(&fleet, shown, 10000, &at));
  }
  void TearDown() override { fleet_stop(&fleet); }

  Fleet fleet;
  const std::string picture = R"({"emergency": {"text": "Stay inside"}, "at": 1700000000000})";
  const std::string shown = R"({"emergency":{"h":"centre","text":"Stay inside","v":"middle"}})";
};

TEST_F(ComesBack, BrokerKilledAndRestarted) {
  std::vector<pid_t> children;
  for (const BridgeProcess& b : fleet.bridges) children.push_back(child_of(b.process.pid));
  // The store is saved every second; give it one.
  sleep(2);
  broker_kill(&fleet.broker);
  sleep(2);
  std::string error;
  ASSERT_TRUE(broker_start(&fleet.broker, &error)) << error;
  // The retained store came back from disk, and the screens kept their lanternboards (and
  // so their picture) all along.
  // Each bridge connects again by itself.
  ASSERT_TRUE(eventually([&] {
    for (const BridgeProcess& b : fleet.bridges) {
      const std::string log = read_file(b.log_file);
      const size_t first = log.find("connected to ");
      if (first == std::string::npos || log.find("connected to ", first + 1) == std::string::npos) return false;
    }
    return true;
  }, 15000));
  ASSERT_TRUE(client_wait(&fleet.controller, 10000, [&] { return fleet.controller.connected; }));
  ASSERT_TRUE(fleet_wait_online(&fleet, true, 10000));
  for (size_t i = 0; i < fleet.bridges.size(); ++i) {
    EXPECT_EQ(child_of(fleet.bridges[i].process.pid), children[i]) << fleet.bridges[i].screen;
    EXPECT_EQ(state_picture(client_last(&fleet.controller, state_topic(fleet.bridges[i].screen))), shown);
  }
  // Every bridge is subscribed again: a new message reaches them all.
  ASSERT_EQ(client_publish(&fleet.controller, "lanternboard/group/all/picture",
                           R"({"clock": {"hours": 12}})", true),
            0);
  std::vector<SteadyClock::time_point> at;
  EXPECT_TRUE(fleet_wait_shown(&fleet, R"({"clock":{"corner":"top-right","hours":12}})", 20000, &at));
  for (const BridgeProcess& b : fleet.bridges) {
    EXPECT_NE(read_file(b.log_file).find("lost the broker"), std::string::npos) << b.screen;
  }
}

TEST_F(ComesBack, BridgeKilledGoesOfflineAndShowsTheRetainedPictureAgain) {
  BridgeProcess& b = fleet.bridges[0];
  const pid_t old_child = child_of(b.process.pid);
  ASSERT_GT(old_child, 0);
  kill(b.process.pid, SIGKILL);
  wait_child_exit(&b.process, 5000);
  // The broker says so by the bridge's last will, and its lanternboard does not outlive it.
  EXPECT_TRUE(client_wait(&fleet.controller, 10000,
                          [&] { return fleet.controller.last[online_topic(b.screen)] == "false"; }));
  EXPECT_TRUE(eventually([&] { return kill(old_child, 0) != 0; }, 5000)) << "lanternboard outlived its bridge";

  const int states_before = client_count(&fleet.controller, state_topic(b.screen));
  ASSERT_TRUE(fleet_start_bridge(&fleet, 0));
  // No new message: the new bridge takes the retained one and says so in a state of its own.
  EXPECT_TRUE(client_wait(&fleet.controller, 10000, [&] {
    return fleet.controller.last[online_topic(b.screen)] == "true" &&
           fleet.controller.count[state_topic(b.screen)] > states_before;
  }));
  EXPECT_EQ(state_picture(client_last(&fleet.controller, state_topic(b.screen))), shown);
  EXPECT_GT(child_of(b.process.pid), 0);
}

TEST_F(ComesBack, LanternboardKilledIsStartedAgainWithThePicture) {
  BridgeProcess& b = fleet.bridges[1];
  // A long text, so that what the new lanternboard reads stands out from its own start-up.
  const std::string text(6000, 'L');
  ASSERT_EQ(client_publish(&fleet.controller, "lanternboard/screen/" + b.screen + "/picture",
                           R"({"ticker": {"text": ")" + text + R"("}, "at": 1800000000000})", true),
            0);
  ASSERT_TRUE(client_wait(&fleet.controller, 10000, [&] {
    return state_picture(fleet.controller.last[state_topic(b.screen)]).find(text) != std::string::npos;
  }));
  const pid_t old_child = child_of(b.process.pid);
  ASSERT_GT(old_child, 0);
  kill(old_child, SIGKILL);
  pid_t new_child = -1;
  ASSERT_TRUE(eventually([&] {
    new_child = child_of(b.process.pid);
    return new_child > 0 && new_child != old_child;
  }, 10000));
  // What a lanternboard reads by itself at start-up (its own files; a sanitizer's maps),
  // from one that is sent nothing.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  Program idle;
  ASSERT_TRUE(start_program(fleet.lanternboard.c_str(), &idle));
  std::string started;
  ASSERT_TRUE(drain_until_line(idle.out, &started, 10000));
  usleep(500 * 1000);
  const long long own_reads = bytes_read(idle.process.pid);
  stop_program(&idle);
  // The new one read the picture besides: the text's bytes at least, give or take the
  // few bytes by which start-up reads vary between two runs.
  const auto text_bytes = static_cast<long long>(text.size());
  EXPECT_TRUE(eventually([&] { return bytes_read(new_child) - own_reads >= text_bytes - 500; }, 5000))
      << bytes_read(new_child) << " bytes read; one sent nothing read " << own_reads;
  EXPECT_NE(read_file(b.log_file).find("starting it again"), std::string::npos);
  EXPECT_EQ(kill(b.process.pid, 0), 0) << "the bridge died with its lanternboard";
}

}  // namespace

namespace {

// After a restart the retained messages of the screen's topic and its group's arrive in no
// order the bridge can rely on: the newer "at" wins either way round.
TEST_F(ComesBack, RetainedMessagesAfterARestartAreOrderedByTheirTime) {
  BridgeProcess& b = fleet.bridges[2];
  const std::string own = "lanternboard/screen/" + b.screen + "/picture";
  const std::string group = "lanternboard/group/all/picture";
  struct Step {
    const char* name;
    std::string topic;
    std::string payload;
    std::string shown;
  };
  // The group's picture from SetUp has "at" 1700000000000.
  const Step steps[] = {
      {"the screen's own, newer than the group's", own, R"({"clock": {}, "at": 1800000000000})",
       R"({"clock":{"corner":"top-right","hours":24}})"},
      {"the group's, newer than the screen's own", group, R"({"clock": {"hours": 12}, "at": 1900000000000})",
       R"({"clock":{"corner":"top-right","hours":12}})"},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(client_publish(&fleet.controller, s.topic, s.payload, true), 0) << s.name;
    ASSERT_TRUE(client_wait(&fleet.controller, 10000, [&] {
      return state_picture(fleet.controller.last[state_topic(b.screen)]) == s.shown;
    })) << s.name;
    stop_child(&b.process);
    ASSERT_TRUE(client_wait(&fleet.controller, 10000,
                            [&] { return fleet.controller.last[online_topic(b.screen)] == "false"; }));
    const int states_before = client_count(&fleet.controller, state_topic(b.screen));
    ASSERT_TRUE(fleet_start_bridge(&fleet, 2));
    ASSERT_TRUE(client_wait(&fleet.controller, 10000, [&] {
      return fleet.controller.count[state_topic(b.screen)] > states_before;
    })) << s.name;
    // Both retained messages have come by the time the bridge is online and has said what it
    // shows; give a late one a moment, then the state must name the newer.
    usleep(300 * 1000);
    const std::string state = client_last(&fleet.controller, state_topic(b.screen));
    EXPECT_EQ(state_picture(state), s.shown) << s.name << ": " << state;
    EXPECT_NE(state.find(s.topic), std::string::npos) << s.name << ": " << state;
  }
}

}  // namespace

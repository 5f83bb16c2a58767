// One group message to 100 screens, each a bridge with its own headless lanternboard, on a
// private mosquitto: every screen's state must say it shows the picture. The times are
// printed for reading, not judged (bench/mqtt measures them with a yardstick).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tests/mqtt/fleet.h"

namespace {

constexpr int kScreens = 100;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[i];
}

TEST(Fanout, OneGroupMessageReachesEveryScreen) {
  Fleet fleet;
  std::string error;
  ASSERT_TRUE(fleet_start(&fleet, kScreens, LB_BRIDGE_PATH, LANTERNBOARD_PATH, &error)) << error;

  // Multi-byte text, so that the line's character count is part of what reaches them all.
  const std::string payload = R"({"emergency": {"text": "Évacuez — 緊急避難", "v": "top"}, "clock": {}})";
  const std::string shown =
      R"({"clock":{"corner":"top-right","hours":24},"emergency":{"h":"centre","text":"Évacuez — 緊急避難","v":"top"}})";
  const auto published = SteadyClock::now();
  ASSERT_EQ(client_publish(&fleet.controller, "lanternboard/group/all/picture", payload, true), 0);
  std::vector<SteadyClock::time_point> shown_at;
  const bool all = fleet_wait_shown(&fleet, shown, 20000, &shown_at);
  int count = 0;
  std::vector<double> ms;
  for (const auto& t : shown_at) {
    if (t == SteadyClock::time_point{}) continue;
    ++count;
    ms.push_back(std::chrono::duration<double, std::milli>(t - published).count());
  }
  EXPECT_TRUE(all) << count << " of " << kScreens << " screens show the picture after 20 s";
  if (!ms.empty()) {
    std::printf("fan-out to %d screens: publish to state p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                count, percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0));
  }

  // Each bridge has its lanternboard, drawing headless, not on a card of this machine.
  for (const BridgeProcess& b : fleet.bridges) {
    const pid_t child = child_of(b.process.pid);
    EXPECT_GT(child, 0) << b.screen << " has no lanternboard";
    if (child > 0) {
      EXPECT_FALSE(holds_dri(child)) << b.screen << "'s lanternboard opened /dev/dri";
    }
  }
  fleet_stop(&fleet);
}

}  // namespace

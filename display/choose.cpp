// Picks the output this machine offers, anew at every open, from one ordered table: the
// first candidate that is offered (its variable set, its device present) and opens is the
// one; headless when none does.
//
// display_choose() returns one output whose open makes the choice and whose present and
// close go to the output it opened. Choosing inside open (rather than probing first and
// letting the caller open what was probed) means each server is asked once, and an open
// that fails for any reason still ends in a working surface further down the table instead
// of a surface that cannot be opened. Each offered candidate that fails writes one line:
// its cause, then what comes next (but a candidate's line is not written again while it
// stays the same and the candidate has not opened since, so a display that keeps failing
// does not flood the log). A
// successful open prints nothing, except when the record itself asked for it (below) and it
// reached another output than the one drawn on before ("Now drawing on X11"). After open,
// the record's name is the chosen output's.
//
// The record also follows the display while it is open:
// - Loss: when the chosen output goes away (its present fails, its service says Lost) the
//   record moves to headless at the same size by itself; the caller sees a repaint.
// - Arrival: the sources in arrivals.cpp announce outputs that may have appeared. When one
//   ranks above the open output and its socket takes connections, service says Reopen, and
//   the caller's open makes the choice again.
// - Retry: an attempt that follows an arrival or a loss (for the outputs a source
//   announces) and does not reach the better output is tried again after 100 ms, then after twice as long each time up to 5 s, at
//   most kRetries times, and again whenever a new arrival comes. An output that is lost
//   within 10 s of its open counts as a failed attempt too, so a server in a crash loop is
//   reconnected to less and less often, never in a tight loop.
// - Another DRM master: while KMS ranks above the open output and its last open failed
//   because another program held the display (the kernel says nothing when it lets go),
//   the choice is made again about once a second.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/arrivals.h"
#include "display/display.h"
#include "display/kms.h"
#include "display/output_support.h"
#include "display/wayland.h"
#include "display/x11.h"

namespace {

struct Candidate {
  const char* label;  // how the fall-back line names it: "trying <label> next"
  // Whether the machine offers it at all; a candidate not offered is passed over silently.
  bool (*offered)();
  // Opens it; on failure writes the one-line cause (no line feed) into `reason`.
  bool (*open_with_reason)(int32_t* width, int32_t* height, char* reason, size_t reason_size);
  const DisplayOutput* (*output)();
};

bool variable_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

bool wayland_offered() { return variable_set("WAYLAND_DISPLAY"); }
bool x11_offered() { return variable_set("DISPLAY"); }

// The order in which outputs are tried (the arrival sources use the same ranks). Headless,
// the last resort, is not in the table: its rank is kCandidates.
const Candidate kOrder[] = {
    {"Wayland", wayland_offered, wayland_open_with_reason, display_wayland},
    {"X11", x11_offered, x11_open_with_reason, display_x11},
    {"KMS", kms_offered, kms_open_with_reason, display_kms},
};
constexpr int32_t kCandidates = static_cast<int32_t>(sizeof kOrder / sizeof kOrder[0]);
constexpr int32_t kKmsRank = 2;
constexpr int32_t kHeadlessRank = kCandidates;

constexpr int64_t kFirstRetryNanos = 100 * kDisplayNanosPerMilli;
constexpr int64_t kLongestRetryNanos = 5000 * kDisplayNanosPerMilli;
constexpr int64_t kShortLifeNanos = 10 * kDisplayNanosPerSecond;
constexpr int64_t kBusyRetryNanos = kDisplayNanosPerSecond;
constexpr int32_t kRetries = 8;

struct Choice {
  const DisplayOutput* chosen = nullptr;  // null while closed
  int32_t rank = kHeadlessRank;           // of the chosen output
  int32_t drawn_rank = -1;                // where the last open drew; -1 before the first
  int32_t width = 0;                      // the open surface's size
  int32_t height = 0;
  int64_t opened_nanos = 0;
  // Retrying a better output: wanted after an arrival or a loss, not before not_before.
  bool retry_wanted = false;
  bool attempting = false;  // the open now under way was asked for by service
  int32_t retries_left = 0;
  int32_t strikes = 0;  // failed or short-lived attempts in a row
  int64_t not_before_nanos = 0;
  int64_t busy_retry_nanos = 0;  // the next try of a KMS held by another master
  // Each candidate's last failure line, for the repeat check; emptied when it opens.
  char last_failure[kCandidates][320] = {};
};

Choice g;

bool chosen_open(int32_t* width, int32_t* height);
bool chosen_present(const uint32_t* pixels, int32_t width, int32_t height,
                    const DisplayRect* damage, int32_t damage_count);
void chosen_close();
int32_t chosen_watches(DisplayWatch* watches, int32_t max);
DisplayEvent chosen_service();
int32_t chosen_wait_millis();
bool chosen_resize(int32_t* width, int32_t* height);

DisplayOutput choice{"chosen",       chosen_open,    chosen_present,     chosen_close,
                     chosen_watches, chosen_service, chosen_wait_millis, chosen_resize};

int64_t retry_delay(int32_t strikes) {
  if (strikes <= 0) return 0;
  int64_t delay = kFirstRetryNanos;
  for (int32_t i = 1; i < strikes && delay < kLongestRetryNanos; ++i) delay *= 2;
  return delay < kLongestRetryNanos ? delay : kLongestRetryNanos;
}

// An attempt at a better output did not get there: wait longer before the next.
void attempt_failed(int64_t now) {
  ++g.strikes;
  g.not_before_nanos = now + retry_delay(g.strikes);
  if (g.retries_left > 0) --g.retries_left;
  g.retry_wanted = g.retries_left > 0;
}

// Something may have changed: try the better outputs again (when the back-off allows).
void want_retry() {
  g.retry_wanted = true;
  g.retries_left = kRetries;
}

void say_failure(const char* reason, int32_t failed) {
  char line[sizeof g.last_failure[0]];
  const char* next = nullptr;
  for (int32_t i = failed + 1; i < kCandidates && next == nullptr; ++i) {
    if (kOrder[i].offered()) next = kOrder[i].label;
  }
  if (next != nullptr) {
    std::snprintf(line, sizeof line, "%s; trying %s next\n", reason, next);
  } else {
    std::snprintf(line, sizeof line, "%s; drawing headless instead\n", reason);
  }
  if (std::strcmp(line, g.last_failure[failed]) == 0) return;
  std::fputs(line, stderr);
  std::memcpy(g.last_failure[failed], line, sizeof line);
}

bool open_headless(int32_t* width, int32_t* height) {
  g.chosen = display_headless();
  g.rank = kHeadlessRank;
  choice.name = g.chosen->name;
  return g.chosen->open(width, height);
}

bool chosen_open(int32_t* width, int32_t* height) {
  chosen_close();
  // Watching starts before the first attempt, so that a socket appearing while the outputs
  // are tried is not missed.
  arrivals_watch_all();
  const int64_t now = display_monotonic_nanos();
  int32_t best_offered = kHeadlessRank;
  bool opened = false;
  for (int32_t i = 0; i < kCandidates && !opened; ++i) {
    const Candidate& candidate = kOrder[i];
    if (!candidate.offered()) continue;
    if (best_offered == kHeadlessRank) best_offered = i;
    char reason[256];
    if (candidate.open_with_reason(width, height, reason, sizeof reason)) {
      g.chosen = candidate.output();
      g.rank = i;
      choice.name = g.chosen->name;
      opened = true;
    } else {
      say_failure(reason, i);
    }
  }
  if (!opened && !open_headless(width, height)) return false;
  const bool moved = g.attempting && g.rank < kHeadlessRank && g.drawn_rank != g.rank;
  if (g.attempting) {
    g.attempting = false;
    if (g.rank > best_offered) attempt_failed(now);
  }
  if (g.rank < kHeadlessRank) {
    g.last_failure[g.rank][0] = '\0';
    g.retry_wanted = g.rank > best_offered && g.retry_wanted;
    if (moved) std::fprintf(stderr, "Now drawing on %s\n", kOrder[g.rank].label);
  }
  g.drawn_rank = g.rank;
  g.opened_nanos = now;
  g.width = *width;
  g.height = *height;
  g.busy_retry_nanos = now + kBusyRetryNanos;
  return true;
}

// The chosen output has gone (it wrote its line): the picture goes on headless at the same
// size, and the choice is made again soon.
void lose_to_headless() {
  const int64_t now = display_monotonic_nanos();
  g.chosen->close();
  if (now - g.opened_nanos >= kShortLifeNanos) g.strikes = 0;
  ++g.strikes;
  g.not_before_nanos = now + retry_delay(g.strikes);
  want_retry();
  display_headless_set_size(g.width, g.height);
  int32_t w = 0;
  int32_t h = 0;
  open_headless(&w, &h);
  g.drawn_rank = kHeadlessRank;
}

bool chosen_present(const uint32_t* pixels, int32_t width, int32_t height,
                    const DisplayRect* damage, int32_t damage_count) {
  if (g.chosen == nullptr) {
    std::fputs("No output is open to present on\n", stderr);
    return false;
  }
  if (g.chosen->present(pixels, width, height, damage, damage_count)) return true;
  if (g.rank == kHeadlessRank) return false;
  lose_to_headless();
  return display_present_whole(g.chosen, pixels, width, height);
}

void chosen_close() {
  if (g.chosen != nullptr) g.chosen->close();
  g.chosen = nullptr;
}

int32_t chosen_watches(DisplayWatch* watches, int32_t max) {
  if (g.chosen == nullptr) return 0;
  int32_t n = g.chosen->watches != nullptr ? g.chosen->watches(watches, max) : 0;
  if (n < 0) n = 0;
  return n + arrivals_watches(g.rank, watches + n, max - n);
}

// The KMS source's readiness check (when it has one) can spare a reopen that would only
// meet the other master again.
bool kms_busy_retry_due(int64_t now) {
  if (!(g.rank > kKmsRank && kms_offered() && kms_failed_busy() && now >= g.busy_retry_nanos)) {
    return false;
  }
  g.busy_retry_nanos = now + kBusyRetryNanos;
  return arrivals_ready(kKmsRank);
}

DisplayEvent chosen_service() {
  if (g.chosen == nullptr) return kDisplayEventNone;
  DisplayEvent event = g.chosen->service != nullptr ? g.chosen->service() : kDisplayEventNone;
  if (event == kDisplayEventLost && g.rank < kHeadlessRank) {
    lose_to_headless();
    event = kDisplayEventRepaint;
  }
  // Everything that arrived is read, whatever its rank, so that nothing piles up.
  const uint32_t arrived = arrivals_drain();
  if ((arrived & ((1u << g.rank) - 1u)) != 0) {
    want_retry();
    g.not_before_nanos = display_monotonic_nanos() + retry_delay(g.strikes);
  }
  if (event == kDisplayEventResize || event == kDisplayEventReopen) return event;

  const int64_t now = display_monotonic_nanos();
  if (kms_busy_retry_due(now)) {
    g.attempting = true;
    return kDisplayEventReopen;
  }
  if (!g.retry_wanted || now < g.not_before_nanos) return event;
  // Only outputs that a source announces are retried: their readiness check keeps a
  // retry from costing a reopen while nothing answers.
  for (int32_t rank = 0; rank < g.rank; ++rank) {
    if (kOrder[rank].offered() && arrivals_watched(rank) && arrivals_ready(rank)) {
      g.attempting = true;
      return kDisplayEventReopen;
    }
  }
  attempt_failed(now);
  return event;
}

int32_t chosen_wait_millis() {
  if (g.chosen == nullptr) return -1;
  int32_t millis = g.chosen->wait_millis != nullptr ? g.chosen->wait_millis() : -1;
  const auto sooner = [&millis](int64_t deadline_nanos) {
    const int32_t m = display_millis_until(deadline_nanos);
    if (millis < 0 || m < millis) millis = m;
  };
  if (g.retry_wanted) sooner(g.not_before_nanos);
  if (g.rank > kKmsRank && kms_offered() && kms_failed_busy()) sooner(g.busy_retry_nanos);
  return millis;
}

bool chosen_resize(int32_t* width, int32_t* height) {
  if (g.chosen == nullptr || g.chosen->resize == nullptr || !g.chosen->resize(width, height)) {
    return false;
  }
  g.width = *width;
  g.height = *height;
  return true;
}

}  // namespace

const DisplayOutput* display_choose() { return &choice; }

// The chooser's record stands for the output it opened; drawkit holds only the record.
bool display_idle(const DisplayOutput* output) {
  if (output == &choice) output = g.chosen;
  if (output == display_headless()) {
    display_headless_idle();
    return true;
  }
  if (output == display_x11()) {
    display_x11_idle();
    return true;
  }
  return false;
}

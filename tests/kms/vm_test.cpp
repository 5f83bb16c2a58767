// The KMS output on a real kernel: boots the test VM (tests/kms/vm/run.sh: Debian's kernel
// under qemu TCG, vkms, the built program and kms_vm_driver), then checks what the driver
// wrote to the results disk. One boot per scenario; each checks several behaviours.
//
// Skips (with the reason) where the kernel and modules cannot be had (kms_vm_build said so)
// or qemu is not installed.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 1024;  // vkms's preferred mode
constexpr int kHeight = 768;
// What kms_vm_driver sends for its static and its still picture (see there).
constexpr const char* kStatic = "0 0 1 5 1 1 1 0 40 0 2 0 30 ALERT  \n";
constexpr const char* kStill = "0 0 0 5 1 1 ALERT\n";

struct Results {
  std::map<std::string, std::string> records;
  std::map<std::string, std::string> report;
};

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Boots the VM for one scenario; false with a GTEST_SKIP-worthy or failure reason.
bool boot(const std::string& scenario, Results* results, std::string* skip, std::string* fail) {
  const std::string cache = LB_KMS_VM_CACHE;
  if (std::ifstream(cache + "/ready").fail()) {
    *skip = "no VM kernel and modules in " + cache + " (the kms_vm_build test says why)";
    return false;
  }
  const std::string out = std::string(LB_KMS_VM_OUT) + "/" + scenario;
  const int status = shell(std::string(LB_KMS_VM_RUN) + " '" + cache + "' '" + out + "' " +
                           scenario + " '" + LB_LANTERNBOARD + "' '" + LB_KMS_VM_DRIVER + "'");
  if (status == 77) {
    *skip =
        "qemu cannot run here (qemu-system-x86_64 or busybox-static missing, or qemu "
        "refused to start; run.sh's line above says which)";
    return false;
  }
  if (status != 0) {
    *fail = "the VM did not finish (status " + std::to_string(status) + "; 124: watchdog); see " +
            out + "/console.log";
    return false;
  }
  std::ifstream disk(out + "/results.img", std::ios::binary);
  std::string line;
  while (std::getline(disk, line) && line != "LBEND") {
    std::istringstream header(line);
    std::string tag, name;
    size_t size = 0;
    if (!(header >> tag >> name >> size) || tag != "LBREC" || size > (64u << 20)) break;
    std::string data(size, '\0');
    disk.read(data.data(), static_cast<std::streamsize>(size));
    results->records[name] = data;
  }
  if (line != "LBEND") {
    *fail = "the results disk is incomplete; see " + out + "/console.log";
    return false;
  }
  std::istringstream report(results->records["report"]);
  while (std::getline(report, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) results->report[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return true;
}

// lanternboard-render's frame of the static picture, as premultiplied ARGB words.
std::vector<uint32_t> render_static(const std::string& scenario, int width = kWidth,
                                    int height = kHeight, const char* picture = kStatic) {
  const std::string stem = std::string(LB_KMS_VM_OUT) + "/" + scenario + "-render";
  std::ofstream(stem + ".txt") << picture;
  const std::string command = std::string("'") + LB_RENDER + "' --size " + std::to_string(width) +
                              "x" + std::to_string(height) + " --out '" + stem + ".png' '" + stem +
                              ".txt'";
  std::vector<uint32_t> argb;
  if (shell(command) != 0) return argb;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, (stem + ".png").c_str()) == 0) return argb;
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) == 0 ||
      image.width != static_cast<uint32_t>(width) ||
      image.height != static_cast<uint32_t>(height)) {
    return argb;
  }
  argb.resize(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < argb.size(); ++i) {
    const uint32_t a = rgba[i * 4 + 3];
    uint32_t word = a << 24;
    for (int k = 0; k < 3; ++k) {
      word |= static_cast<uint32_t>(std::lround(rgba[i * 4 + k] * a / 255.0)) << (16 - 8 * k);
    }
    argb[i] = word;
  }
  return argb;
}

// The premultiplied frame over an opaque colour (source-over), as the display shows it.
std::vector<uint32_t> over(const std::vector<uint32_t>& frame, uint32_t below) {
  std::vector<uint32_t> out(frame.size());
  for (size_t i = 0; i < frame.size(); ++i) {
    const uint32_t a = frame[i] >> 24;
    uint32_t word = 0;
    for (int shift = 0; shift < 24; shift += 8) {
      const double c = ((frame[i] >> shift) & 0xff) + ((below >> shift) & 0xff) * (255 - a) / 255.0;
      word |= static_cast<uint32_t>(std::lround(c)) << shift;
    }
    out[i] = word;
  }
  return out;
}

// The largest difference of one colour channel between a read-back frame and the expected
// one (alpha, which the output format drops, ignored), and where it is.
int worst_difference(const std::string& raw, const std::vector<uint32_t>& expected,
                     std::string* where, int width = kWidth) {
  if (raw.size() != expected.size() * 4) {
    *where = "a frame of " + std::to_string(raw.size()) + " bytes";
    return 256;
  }
  int worst = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    uint32_t got;
    std::memcpy(&got, raw.data() + i * 4, 4);
    for (int shift = 0; shift < 24; shift += 8) {
      const int d = std::abs(static_cast<int>((got >> shift) & 0xff) -
                             static_cast<int>((expected[i] >> shift) & 0xff));
      if (d > worst) {
        worst = d;
        char text[96];
        const size_t w = static_cast<size_t>(width);
        std::snprintf(text, sizeof text, "(%zu, %zu): got %06x, expected %06x", i % w, i / w,
                      got & 0xffffff, expected[i] & 0xffffff);
        *where = text;
      }
    }
  }
  return worst;
}

std::vector<uint32_t> solid(uint32_t colour) {
  return std::vector<uint32_t>(static_cast<size_t>(kWidth) * kHeight, colour);
}

#define BOOT_OR_SKIP(scenario, results)            \
  do {                                             \
    std::string skip, fail;                        \
    if (!boot(scenario, &results, &skip, &fail)) { \
      if (!skip.empty()) GTEST_SKIP() << skip;     \
      FAIL() << fail;                              \
    }                                              \
  } while (0)

TEST(KmsVm, OverlayPlane) {
  Results r;
  BOOT_OR_SKIP("overlay", r);
  std::map<std::string, std::string>& report = r.report;
  ASSERT_EQ(report["setup_commit"], "ok");
  ASSERT_EQ(report["size"], std::to_string(kWidth) + "x" + std::to_string(kHeight));
  const uint32_t primary = static_cast<uint32_t>(std::stoul(report["primary_colour"]));
  const std::string before = "crtc:on 1024x768 primary:ours overlays_in_use:0";
  const std::string showing = "crtc:on 1024x768 primary:ours overlays_in_use:1";
  std::string where;
  EXPECT_EQ(worst_difference(r.records["primary.raw"], solid(primary), &where), 0) << where;

  // Another DRM master: one line naming the card and the cause, headless, still answering.
  EXPECT_EQ(r.records["master.stderr"],
            "KMS output: '/dev/dri/card0': another program is DRM master (drawing on this "
            "display); drawing headless instead\n"
            "Failed to parse input: -5\nInput was: bogus\n\n");
  EXPECT_EQ(report["master_state"], before);
  EXPECT_EQ(report["master_exit"], "0");

  // DISPLAY and WAYLAND_DISPLAY naming nothing: on to KMS, an overlay plane above the
  // primary, the picture lanternboard-render makes composited over the primary's colour.
  EXPECT_NE(r.records["main.stderr"].find("trying KMS next\n"), std::string::npos)
      << r.records["main.stderr"];
  EXPECT_EQ(r.records["main.stderr"].find("primary plane"), std::string::npos);
  const std::vector<uint32_t> frame = render_static("overlay");
  ASSERT_FALSE(frame.empty()) << "lanternboard-render failed";
  const std::vector<uint32_t> expected = over(frame, primary);
  EXPECT_EQ(report["static_state"], showing);
  // Each flip tells the kernel what changed, as rectangles on the display.
  const std::string& clips = report["static_damage_clips"];
  EXPECT_TRUE(clips.size() > 7 && clips.substr(clips.size() - 7) == " inside" && clips[0] != '0')
      << clips;
  EXPECT_EQ(report["snapshot_static"], "stable");
  EXPECT_LE(worst_difference(r.records["static.raw"], expected, &where), 1) << where;

  // 80 takes the plane away (the primary alone shows), 81 brings back the same picture.
  EXPECT_EQ(report["removed_state"], before);
  EXPECT_EQ(worst_difference(r.records["removed.raw"], solid(primary), &where), 0) << where;
  EXPECT_EQ(report["restored_state"], showing);
  EXPECT_LE(worst_difference(r.records["restored.raw"], expected, &where), 1) << where;

  // A running ticker flips at every vblank: in 4 s of it, 120 vblanks in a row with a new
  // frame each (2 s).
  EXPECT_GE(std::stol(report["flips_longest_run"]), 120)
      << "flips " << report["flips"] << " over " << report["flips_vblanks"] << " vblanks, "
      << report["flips_vblanks_missed"] << " missed";

  // A commit failing mid-run (once): one line, headless; the next try finds the display
  // working, so the picture is back by itself, and commands are still answered.
  const std::string& err = r.records["main.stderr"];
  const size_t failed = err.find(
      "KMS output: '/dev/dri/card0': cannot flip to the next frame: Input/output error; "
      "drawing headless until it can be used again\n");
  EXPECT_NE(failed, std::string::npos) << err;
  EXPECT_NE(err.find("Now drawing on KMS\n", failed), std::string::npos) << err;
  EXPECT_NE(err.find("Failed to parse input: -5\nInput was: bogus\n", failed), std::string::npos)
      << err;
  const long long gone_ms = std::atoll(report["failed_gone_ms"].c_str());
  const long long back_ms = std::atoll(report["failed_back_ms"].c_str());
  EXPECT_TRUE(gone_ms >= 0 && gone_ms <= 1000) << "plane off after " << report["failed_gone_ms"];
  EXPECT_TRUE(back_ms >= 0 && back_ms <= 2000) << "back after " << report["failed_back_ms"];

  // SIGTERM: exit 0, the CRTC as it was found (mode, primary plane, no overlay).
  EXPECT_EQ(report["main_exit"], "0");
  EXPECT_EQ(report["after_exit_state"], before);
  EXPECT_EQ(worst_difference(r.records["after_exit.raw"], solid(primary), &where), 0) << where;

  // A dark display: the program lights it with the preferred mode, and leaves it dark.
  EXPECT_EQ(report["darken_commit"], "ok");
  EXPECT_EQ(report["dark_state"], "crtc:off 0x0 primary:none overlays_in_use:0");
  EXPECT_EQ(report["lit_state"], "crtc:on 1024x768 primary:none overlays_in_use:1");
  EXPECT_EQ(report["dark_exit"], "0");
  EXPECT_EQ(r.records["dark.stderr"], "");
  EXPECT_EQ(report["dark_after_exit_state"], report["dark_state"]);
}

TEST(KmsVm, PrimaryPlaneWithoutOverlays) {
  Results r;
  BOOT_OR_SKIP("fallback", r);
  std::map<std::string, std::string>& report = r.report;
  ASSERT_EQ(report["setup_commit"], "ok");
  EXPECT_EQ(report["overlay_planes"], "0");
  const uint32_t primary = static_cast<uint32_t>(std::stoul(report["primary_colour"]));
  EXPECT_EQ(r.records["main.stderr"],
            "KMS output: '/dev/dri/card0' has no overlay plane that takes ARGB8888; drawing on "
            "the primary plane (transparent areas show black)\n");
  // The frame itself on the primary plane: transparent areas black.
  const std::vector<uint32_t> frame = render_static("fallback");
  ASSERT_FALSE(frame.empty()) << "lanternboard-render failed";
  EXPECT_EQ(report["static_state"], "crtc:on 1024x768 primary:other overlays_in_use:0");
  std::string where;
  EXPECT_LE(worst_difference(r.records["static.raw"], over(frame, 0), &where), 1) << where;
  // SIGTERM gives the primary plane back what it showed.
  EXPECT_EQ(report["main_exit"], "0");
  EXPECT_EQ(report["after_exit_state"], "crtc:on 1024x768 primary:ours overlays_in_use:0");
  EXPECT_EQ(worst_difference(r.records["after_exit.raw"], solid(primary), &where), 0) << where;
}

// The display comes and goes under a program running as an ordinary user, in one boot:
// the picture is on the display within 2 s whenever the display can be used, and another
// program can always take it.
TEST(KmsVm, DisplayComesAndGoes) {
  Results r;
  BOOT_OR_SKIP("comings", r);
  std::map<std::string, std::string>& report = r.report;
  ASSERT_EQ(report["setup_commit"], "ok");
  const uint32_t primary = static_cast<uint32_t>(std::stoul(report["primary_colour"]));
  const std::vector<uint32_t> frame = render_static("comings", kWidth, kHeight, kStill);
  ASSERT_FALSE(frame.empty()) << "lanternboard-render failed";
  const std::vector<uint32_t> expected = over(frame, primary);
  const std::string bare = "crtc:on 1024x768 primary:ours overlays_in_use:0";
  auto within = [&](const char* key, long long limit_ms) {
    const long long ms = std::atoll(report[key].c_str());
    EXPECT_TRUE(!report[key].empty() && ms >= 0 && ms <= limit_ms)
        << key << " = " << report[key] << " (ms; -1: not in time)";
  };
  std::string where;
  const std::string& err = r.records["comings.stderr"];

  // A card that appears after the start (its node accessible a moment later): used, and
  // the display lit, within 2 s.
  EXPECT_EQ(report["insmod_exit"], "0");
  within("card_appeared_ms", 2000);
  EXPECT_NE(r.records["appear.stderr"].find("Now drawing on KMS\n"), std::string::npos)
      << r.records["appear.stderr"];
  EXPECT_EQ(report["appear_exit"], "0");

  // Another master at start: one line, headless; released, the picture is shown.
  EXPECT_EQ(report["busy_state"], bare);
  EXPECT_NE(err.find("KMS output: '/dev/dri/card0': another program is DRM master (drawing on "
                     "this display); drawing headless instead\n"),
            std::string::npos)
      << err;
  within("busy_released_ms", 2000);
  EXPECT_LE(worst_difference(r.records["busy_released.raw"], expected, &where), 1) << where;

  // A still picture without the clock does not wake the program.
  EXPECT_EQ(report["still_switches_5s"], "0");

  // A program starting later becomes master within 1 s and can modeset; the overlay comes
  // off at once, so only that program's picture shows.
  EXPECT_EQ(report["taker_master"], "yes");
  EXPECT_EQ(report["taker_modeset"], "ok");
  within("taker_ms", 1000);
  within("taken_ms", 1000);
  EXPECT_EQ(worst_difference(r.records["taken.raw"], solid(0xff60a020), &where), 0) << where;
  EXPECT_NE(err.find("KMS output: '/dev/dri/card0': another program has taken the display (DRM "
                     "master); drawing headless until it gives the display up\n"),
            std::string::npos)
      << err;
  // It exits: the picture is back.
  EXPECT_EQ(report["taker_exit"], "0");
  within("taker_gone_ms", 2000);
  EXPECT_LE(worst_difference(r.records["given_back.raw"], expected, &where), 1) << where;

  // Master taken on a card already open, under the running ticker: the next frame notices.
  EXPECT_EQ(report["ticker_state"], "crtc:on 1024x768 primary:ours overlays_in_use:1");
  within("ticker_taken_ms", 1000);
  within("ticker_back_ms", 2000);
  const std::string taken_line = "another program has taken the display";
  const size_t first_taken = err.find(taken_line);
  EXPECT_NE(err.find(taken_line, first_taken + 1), std::string::npos) << err;
  // Master was taken back without root (the program ran as nobody).
  EXPECT_EQ(err.find("lets only root"), std::string::npos) << err;

  // Unplugged while shown: one line, the plane off.
  within("unplugged_ms", 2000);
  EXPECT_NE(err.find("KMS output: '/dev/dri/card0': the display was disconnected; drawing "
                     "headless until one is connected\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(report["comings_exit"], "0");

  // Unplugged at start: headless; plugged, the picture is shown.
  EXPECT_EQ(report["unplugged_start_state"], bare);
  EXPECT_NE(r.records["plugged.stderr"].find(
                "KMS output: no /dev/dri/card* drives a connected display; drawing headless "
                "instead\n"),
            std::string::npos)
      << r.records["plugged.stderr"];
  within("plugged_ms", 2000);
  EXPECT_LE(worst_difference(r.records["plugged.raw"], expected, &where), 1) << where;
  EXPECT_EQ(report["plugged_exit"], "0");

  // On a display it lit itself, a monitor of another size: the mode follows and the picture
  // is laid out for 800 x 600 exactly as if it had started there.
  within("resize_before_ms", 3000);
  within("resized_ms", 2000);
  EXPECT_EQ(report["resize_between"], "nothing");
  ASSERT_EQ(report["resized_size"], "800x600");
  const std::vector<uint32_t> small = render_static("comings-800", 800, 600, kStill);
  ASSERT_FALSE(small.empty()) << "lanternboard-render failed";
  EXPECT_LE(worst_difference(r.records["resized.raw"], small, &where, 800), 1) << where;
  EXPECT_EQ(report["resize_exit"], "0");
}

}  // namespace

// lanternboard-render's reference picture: see reference.h.
#include "tests/support/reference.h"

#include <png.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/process.h"

// Writes the command text to a scratch file, runs the renderer on it as a child process and
// decodes the resulting PNG into the caller's buffer. The PNG is read only after an exit status of
// 0. The outcome is kept in a flag until the scratch files are gone, so success and a failed run
// share one cleanup.
extern char** environ;

bool render_reference_rgba(const char* render_path, const char* commands_text, const tm& now,
                           int width, int height, std::vector<uint8_t>* rgba, std::string* why) {
  const std::string folder = make_temp_folder("lb-render-reference");
  if (folder.empty()) {
    *why = "mkdtemp failed";
    return false;
  }
  const std::string commands = folder + "/commands.txt";
  const std::string png = folder + "/frame.png";
  FILE* f = std::fopen(commands.c_str(), "w");
  if (f == nullptr) {
    *why = "cannot write " + commands;
    rmdir(folder.c_str());
    return false;
  }
  std::fputs(commands_text, f);
  std::fclose(f);
  char time_arg[8];
  std::snprintf(time_arg, sizeof time_arg, "%02d:%02d", now.tm_hour, now.tm_min);
  const std::string size_arg = std::to_string(width) + "x" + std::to_string(height);
  char* argv[] = {const_cast<char*>("lanternboard-render"), const_cast<char*>("--size"),
                  const_cast<char*>(size_arg.c_str()), const_cast<char*>("--time"), time_arg,
                  const_cast<char*>("--out"), const_cast<char*>(png.c_str()),
                  const_cast<char*>(commands.c_str()), nullptr};
  Child render;
  const bool spawned = posix_spawn(&render.pid, render_path, nullptr, nullptr, argv, environ) == 0;
  // -1 stands for a child that never started, so its PNG is not looked for.
  const int status = spawned ? wait_child_exit(&render, 20000) : -1;
  stop_child(&render);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  bool read = status == 0 && png_image_begin_read_from_file(&image, png.c_str());
  if (read) {
    // The format must be set before the size is taken: RGBA is 4 bytes a pixel, so an 800 x 200
    // picture needs 640000.
    image.format = PNG_FORMAT_RGBA;
    rgba->resize(PNG_IMAGE_SIZE(image));
    read = png_image_finish_read(&image, nullptr, rgba->data(), 0, nullptr) &&
           image.width == static_cast<uint32_t>(width) &&
           image.height == static_cast<uint32_t>(height);
  }
  // rmdir takes only an empty folder, so both files go first.
  unlink(commands.c_str());
  unlink(png.c_str());
  rmdir(folder.c_str());
  if (!read) {
    *why = "lanternboard-render failed (status " + std::to_string(status) + ")";
    return false;
  }
  return true;
}

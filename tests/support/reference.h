// The reference picture of the end-to-end tests: lanternboard-render's PNG of a command at
// a given local time.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

// Runs lanternboard-render (at render_path) on `commands` at the local time `now` (hours and
// minutes) for a width x height surface, and reads its PNG as un-premultiplied RGBA bytes,
// width * height * 4 of them. The files it needs live in a fresh folder under TMPDIR (else
// /tmp), removed afterwards. On failure: false, and `why` says what failed.
bool render_reference_rgba(const char* render_path, const char* commands, const tm& now,
                           int width, int height, std::vector<uint8_t>* rgba, std::string* why);

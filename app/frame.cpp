// One frame of the real program: clear to transparent, then the overlays that are on,
// in a fixed order so that each covers the one before: ticker, emergency box, clock.
#include "app/loop.h"
#include "app/overlays.h"
#include "drawkit/drawkit.h"

void draw_frame(LoopState* state) {
  Start(state->screen_width, state->screen_height);
  BackgroundRGB(0, 0, 0, 0.0f);
  if (state->ticker_enabled == 1) ticker_frame_step(&state->ticker);
  if (state->emergency_hidden == 0) {
    showEmergencyMessage(state->screen_width, state->screen_height, state->emergency_halign,
                         state->emergency_valign, state->emergency_text);
  }
  if (state->clock_position != 0) {
    showClock(state->screen_width, state->screen_height, state->clock_position,
              state->clock_format);
  }
  End();
}

// Inside drawkit: turning the three built-in typefaces into glyph paths when the surface
// opens, and destroying those paths when it closes.
#pragma once

// With the VG context current: loadfont Sans, Serif, Mono (468 glyphs each) into the
// globals, then set each one's descenderHeight and fontHeight.
void typefaces_load();
// With the VG context still current: unloadfont Sans, Serif, Mono, in that order.
void typefaces_unload();

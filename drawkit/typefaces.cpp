// The three typeface globals and their loading at surface open.
// TODO(typefaces): the generated tables are not in yet; until they are, opening a surface
// loads no glyphs and these records stay empty.
#include "drawkit/typefaces.h"

#include "drawkit/drawkit.h"

Typeface SansTypeface;
Typeface SerifTypeface;
Typeface MonoTypeface;

void typefaces_load() {}
void typefaces_unload() {}
void typefaces_bind_metrics() {}

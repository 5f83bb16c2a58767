// Picks the output this machine offers.
#include "display/display.h"

const DisplayOutput* display_choose() { return display_headless(); }

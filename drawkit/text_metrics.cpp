// Measuring UTF-8 text in a built-in typeface: no drawing, no VG calls.
#include "drawkit/drawkit.h"

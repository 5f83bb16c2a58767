// fontgen: turns the DejaVu Sans, Serif and Sans Mono fonts into the compiled-in glyph
// tables of drawkit/fonts (seven tables per typeface, one file each, plus their header).
//
// Usage: fontgen <output folder> <notice file>
// The fonts are found with fc-match. The notice file is either Debian's machine-readable
// copyright file of fonts-dejavu-core (its "Files: *" stanza is taken) or the plain text of
// an earlier LICENSE-DejaVu.txt; either way the same text heads every generated file and is
// written to <output folder>/LICENSE-DejaVu.txt. Output is a pure function of the fonts
// and the notice, so regenerating gives the same bytes.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vg/vg.h"

namespace {

constexpr int32_t kFirstCode = 32;
constexpr int32_t kLastCode = 499;
constexpr int32_t kMapLength = 500;
constexpr int32_t kGlyphCount = kLastCode - kFirstCode + 1;  // 468

struct FontSource {
  const char* pattern;  // fontconfig pattern
  const char* family;   // the family name the found file must carry
  const char* prefix;   // table prefix
};

constexpr FontSource kSources[] = {
    {"DejaVu Sans:style=Book", "DejaVu Sans", "DejaVuSans"},
    {"DejaVu Serif:style=Book", "DejaVu Serif", "DejaVuSerif"},
    {"DejaVu Sans Mono:style=Book", "DejaVu Sans Mono", "DejaVuSansMono"},
};

// Stored units are design units times 42.5, rounded to the nearest multiple of 16 with
// ties away from zero. In integers: v * 85 is twice the scaled value, so the multiple of
// 16 nearest to it is round(v * 85 / 32) * 16. Exact for any design value a font holds.
int32_t to_stored(int64_t design_units) {
  const int64_t twice = design_units * 85;
  const int64_t magnitude = twice < 0 ? -twice : twice;
  const int64_t steps = (magnitude + 16) / 32;  // ties (remainder 16) go up: away from zero
  return static_cast<int32_t>((twice < 0 ? -steps : steps) * 16);
}

struct Point {
  int32_t x;
  int32_t y;
};

// Midpoint of two stored points: both are multiples of 16, so the half is exact.
Point midpoint(Point a, Point b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }

struct Glyph {
  int32_t advance = 0;  // stored units
  std::vector<uint8_t> commands;
  std::vector<Point> points;
  int32_t contours = 0;
};

struct Typeface {
  std::string prefix;
  std::string family;
  std::string version;  // from the font's head table, e.g. "2.37"
  Glyph glyphs[kGlyphCount];  // glyph i is the glyph of code i + 32
};

struct FreeTypeLibrary {
  FT_Library library = nullptr;
  ~FreeTypeLibrary() {
    if (library) FT_Done_FreeType(library);
  }
};

struct FreeTypeFace {
  FT_Face face = nullptr;
  ~FreeTypeFace() {
    if (face) FT_Done_Face(face);
  }
};

// Converts one contour of TrueType quadratic points (design units) into MOVE, LINE/QUAD
// ..., CLOSE. The contour starts on its first on-curve point; where it has none, on the
// implied midpoint of its last and first control points. Each point is rounded to stored
// units before implied midpoints are taken, so a midpoint lies exactly between the two
// stored control points. The last segment always returns to the start explicitly.
bool append_contour(const FT_Outline& outline, int first, int last, Glyph* glyph) {
  const int n = last - first + 1;
  auto stored = [&](int i) {
    const FT_Vector& v = outline.points[first + i];
    return Point{to_stored(v.x), to_stored(v.y)};
  };
  auto tag = [&](int i) { return FT_CURVE_TAG(outline.tags[first + i]); };
  for (int i = 0; i < n; ++i) {
    if (tag(i) == FT_CURVE_TAG_CUBIC) {
      std::fprintf(stderr, "fontgen: cubic outline points are not supported\n");
      return false;
    }
  }
  int start = -1;
  for (int i = 0; i < n && start < 0; ++i) {
    if (tag(i) == FT_CURVE_TAG_ON) start = i;
  }
  // The walk after the start: the other points in order, then the start again (on-curve).
  const Point start_point = start >= 0 ? stored(start) : midpoint(stored(n - 1), stored(0));
  const int walked = start >= 0 ? n - 1 : n;
  const int begin = start >= 0 ? start + 1 : 0;
  glyph->commands.push_back(VG_MOVE_TO_ABS);
  glyph->points.push_back(start_point);

  bool pending = false;  // a control point waits for its segment's end point
  Point control{};
  for (int k = 0; k <= walked; ++k) {
    const bool back_at_start = (k == walked);
    const int i = (begin + k) % n;
    const Point p = back_at_start ? start_point : stored(i);
    const bool on = back_at_start || tag(i) == FT_CURVE_TAG_ON;
    if (on) {
      if (pending) {
        glyph->commands.push_back(VG_QUAD_TO_ABS);
        glyph->points.push_back(control);
      } else {
        glyph->commands.push_back(VG_LINE_TO_ABS);
      }
      glyph->points.push_back(p);
      pending = false;
    } else {
      if (pending) {
        glyph->commands.push_back(VG_QUAD_TO_ABS);
        glyph->points.push_back(control);
        glyph->points.push_back(midpoint(control, p));
      }
      control = p;
      pending = true;
    }
  }
  glyph->commands.push_back(VG_CLOSE_PATH);
  glyph->contours += 1;
  return true;
}

bool load_glyph(FT_Face face, FT_UInt index, Glyph* glyph) {
  if (FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0) {
    std::fprintf(stderr, "fontgen: cannot load glyph %u of '%s'\n", index, face->family_name);
    return false;
  }
  const FT_GlyphSlot slot = face->glyph;
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE) {
    std::fprintf(stderr, "fontgen: glyph %u of '%s' is no outline\n", index, face->family_name);
    return false;
  }
  glyph->advance = to_stored(slot->advance.x);
  const FT_Outline& outline = slot->outline;
  int first = 0;
  for (int c = 0; c < outline.n_contours; ++c) {
    const int last = outline.contours[c];
    if (last < first) {
      std::fprintf(stderr, "fontgen: malformed contour in '%s'\n", face->family_name);
      return false;
    }
    if (!append_contour(outline, first, last, glyph)) return false;
    first = last + 1;
  }
  return true;
}

// "2.37" from the head table's fontRevision (16.16 fixed point, two decimals).
std::string font_version(FT_Face face) {
  const auto* head = static_cast<const TT_Header*>(FT_Get_Sfnt_Table(face, FT_SFNT_HEAD));
  if (!head) return "unknown";
  const long hundredths = (head->Font_Revision * 100 + 32768) >> 16;
  char text[32];
  std::snprintf(text, sizeof text, "%ld.%02ld", hundredths / 100, hundredths % 100);
  return text;
}

// The file fontconfig gives for a pattern (fc-match always answers, so the caller checks
// that the face it opens is the family asked for).
bool find_font(const char* pattern, std::string* path) {
  std::string command = "fc-match -f '%{file}' '";
  command += pattern;
  command += "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    std::fprintf(stderr, "fontgen: cannot run fc-match: %s\n", std::strerror(errno));
    return false;
  }
  char buffer[4096];
  size_t got = 0;
  size_t n = 0;
  while ((n = std::fread(buffer + got, 1, sizeof buffer - 1 - got, pipe)) > 0) got += n;
  buffer[got] = '\0';
  const int status = pclose(pipe);
  if (status != 0 || got == 0) {
    std::fprintf(stderr, "fontgen: fc-match found nothing for '%s'\n", pattern);
    return false;
  }
  *path = buffer;
  return true;
}

bool load_typeface(FT_Library library, const FontSource& source, Typeface* typeface) {
  std::string path;
  if (!find_font(source.pattern, &path)) return false;
  FreeTypeFace face;
  if (FT_New_Face(library, path.c_str(), 0, &face.face) != 0) {
    std::fprintf(stderr, "fontgen: cannot open font '%s'\n", path.c_str());
    return false;
  }
  if (!face.face->family_name || std::strcmp(face.face->family_name, source.family) != 0 ||
      !face.face->style_name || std::strcmp(face.face->style_name, "Book") != 0) {
    std::fprintf(stderr, "fontgen: '%s' is not %s Book (fonts-dejavu-core missing?)\n",
                 path.c_str(), source.family);
    return false;
  }
  if (FT_Select_Charmap(face.face, FT_ENCODING_UNICODE) != 0) {
    std::fprintf(stderr, "fontgen: '%s' has no Unicode character map\n", path.c_str());
    return false;
  }
  typeface->prefix = source.prefix;
  typeface->family = source.family;
  typeface->version = font_version(face.face);

  // The missing-character glyph must be the two-rectangle box: 10 points, 12 commands.
  Glyph notdef;
  if (!load_glyph(face.face, 0, &notdef)) return false;
  if (notdef.contours != 2 || notdef.points.size() != 10 || notdef.commands.size() != 12) {
    std::fprintf(stderr, "fontgen: the missing-character glyph of '%s' is not the box\n",
                 path.c_str());
    return false;
  }
  for (int32_t code = kFirstCode; code <= kLastCode; ++code) {
    const FT_UInt index = FT_Get_Char_Index(face.face, static_cast<FT_ULong>(code));
    Glyph* glyph = &typeface->glyphs[code - kFirstCode];
    if (!load_glyph(face.face, index, glyph)) return false;
    if ((code == 32 || code == 160) && !glyph->commands.empty()) {
      std::fprintf(stderr, "fontgen: the space %d of '%s' has an outline\n", code,
                   path.c_str());
      return false;
    }
  }
  return true;
}

// Debian's copyright file: the "Files: *" stanza, its continuation lines un-indented and
// its lone "." lines made empty. Any other text is taken as it is.
std::string notice_from(const std::string& text) {
  if (text.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format", 0) != 0)
    return text;
  std::string out;
  bool in_stanza = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.rfind("Files:", 0) == 0) {
      in_stanza = (line == "Files: *");
      continue;
    }
    if (!in_stanza) continue;
    if (line.empty()) {
      in_stanza = false;
      continue;
    }
    if (line[0] == ' ') {
      line.erase(0, 1);
      if (line == ".") line.clear();
    }
    out += line;
    out += '\n';
  }
  return out;
}

bool read_file(const char* path, std::string* text) {
  FILE* file = std::fopen(path, "rb");
  if (!file) {
    std::fprintf(stderr, "fontgen: cannot open '%s': %s\n", path, std::strerror(errno));
    return false;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, n);
  std::fclose(file);
  return true;
}

bool write_file(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    std::fprintf(stderr, "fontgen: cannot create '%s': %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = std::fclose(file) == 0;
  if (!ok || !closed) {
    std::fprintf(stderr, "fontgen: cannot write '%s'\n", path.c_str());
    return false;
  }
  return true;
}

// The notice as a C++ block comment (the text holds no "*/").
std::string notice_comment(const std::string& notice) {
  std::string out = "/*\n";
  size_t pos = 0;
  while (pos < notice.size()) {
    size_t end = notice.find('\n', pos);
    if (end == std::string::npos) end = notice.size();
    const std::string line = notice.substr(pos, end - pos);
    out += line.empty() ? " *" : " * " + line;
    out += '\n';
    pos = end + 1;
  }
  out += " */\n";
  return out;
}

void appendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* out, const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n > 0) out->append(buffer, static_cast<size_t>(n) < sizeof buffer ? n : sizeof buffer - 1);
}

// A table of integers, `per_line` values to a line.
template <typename Value>
void append_values(std::string* out, const std::vector<Value>& values, int per_line) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (i % per_line == 0) out->append("   ");
    appendf(out, " %" PRId64 ",", static_cast<int64_t>(values[i]));
    if (i % per_line == static_cast<size_t>(per_line - 1) || i + 1 == values.size())
      out->append("\n");
  }
}

struct Totals {
  int32_t commands = 0;
  int32_t points = 0;
  int32_t contours = 0;
  int32_t lowest_y = 0;
  int32_t highest_y = 0;
};

Totals totals_of(const Typeface& typeface) {
  Totals t;
  bool any = false;
  for (const Glyph& g : typeface.glyphs) {
    t.commands += static_cast<int32_t>(g.commands.size());
    t.points += static_cast<int32_t>(g.points.size());
    t.contours += g.contours;
    for (const Point& p : g.points) {
      if (!any || p.y < t.lowest_y) t.lowest_y = p.y;
      if (!any || p.y > t.highest_y) t.highest_y = p.y;
      any = true;
    }
  }
  return t;
}

std::string table_file(const Typeface& typeface, const std::string& notice) {
  const char* p = typeface.prefix.c_str();
  std::string out;
  appendf(&out, "// %s Book %s as the compiled-in tables of the %s typeface.\n",
          typeface.family.c_str(), typeface.version.c_str(), p);
  out += "// Generated by tools/fontgen (ninja fontgen-regenerate); do not edit.\n";
  out += notice_comment(notice);
  out += "#include \"drawkit/fonts/dejavu.h\"\n\n";

  std::vector<int32_t> map(kMapLength, -1);
  for (int32_t code = kFirstCode; code <= kLastCode; ++code) map[code] = code - kFirstCode;
  std::vector<int32_t> advances, point_indices, command_indices, command_counts;
  std::vector<int32_t> points;
  std::vector<uint32_t> commands;
  for (const Glyph& g : typeface.glyphs) {
    advances.push_back(g.advance);
    point_indices.push_back(static_cast<int32_t>(points.size() / 2));
    command_indices.push_back(static_cast<int32_t>(commands.size()));
    command_counts.push_back(static_cast<int32_t>(g.commands.size()));
    for (uint8_t c : g.commands) commands.push_back(c);
    for (const Point& pt : g.points) {
      points.push_back(pt.x);
      points.push_back(pt.y);
    }
  }
  appendf(&out, "const int16_t %s_characterMap[%d] = {\n", p, kMapLength);
  append_values(&out, map, 16);
  appendf(&out, "};\n\nconst int32_t %s_glyphAdvances[%d] = {\n", p, kGlyphCount);
  append_values(&out, advances, 10);
  appendf(&out, "};\n\nconst int32_t %s_glyphPointIndices[%d] = {\n", p, kGlyphCount);
  append_values(&out, point_indices, 10);
  appendf(&out, "};\n\nconst int32_t %s_glyphInstructionIndices[%d] = {\n", p, kGlyphCount);
  append_values(&out, command_indices, 10);
  appendf(&out, "};\n\nconst int32_t %s_glyphInstructionCounts[%d] = {\n", p, kGlyphCount);
  append_values(&out, command_counts, 16);
  appendf(&out, "};\n\nconst uint8_t %s_glyphInstructions[%zu] = {\n", p, commands.size());
  append_values(&out, commands, 24);
  appendf(&out, "};\n\n// x, y pairs in stored units.\nconst int32_t %s_glyphPoints[%zu] = {\n", p,
          points.size());
  append_values(&out, points, 12);
  out += "};\n";
  return out;
}

std::string header_file(const Typeface* typefaces, int count, const std::string& notice) {
  std::string out;
  out += "// The compiled-in tables of the three built-in typefaces and their figures.\n";
  out += "// Generated by tools/fontgen (ninja fontgen-regenerate); do not edit.\n";
  out += notice_comment(notice);
  out += "#pragma once\n\n#include <cstdint>\n";
  for (int i = 0; i < count; ++i) {
    const Typeface& tf = typefaces[i];
    const char* p = tf.prefix.c_str();
    const Totals t = totals_of(tf);
    appendf(&out, "\n// %s Book %s. Stored units: 1/65536 of the point size.\n", tf.family.c_str(),
            tf.version.c_str());
    appendf(&out, "constexpr int32_t %s_glyphCount = %d;\n", p, kGlyphCount);
    appendf(&out, "constexpr int32_t %s_instructionCount = %d;\n", p, t.commands);
    appendf(&out, "constexpr int32_t %s_pointCount = %d;\n", p, t.points);
    appendf(&out, "constexpr int32_t %s_contourCount = %d;\n", p, t.contours);
    out += "// Lowest and highest y of all stored points, control points included.\n";
    appendf(&out, "constexpr int32_t %s_descenderHeight = %d;\n", p, t.lowest_y);
    appendf(&out, "constexpr int32_t %s_fontHeight = %d;\n", p, t.highest_y);
    appendf(&out, "extern const int16_t %s_characterMap[500];\n", p);
    appendf(&out, "extern const int32_t %s_glyphAdvances[%s_glyphCount];\n", p, p);
    appendf(&out, "extern const int32_t %s_glyphPointIndices[%s_glyphCount];\n", p, p);
    appendf(&out, "extern const int32_t %s_glyphInstructionIndices[%s_glyphCount];\n", p, p);
    appendf(&out, "extern const int32_t %s_glyphInstructionCounts[%s_glyphCount];\n", p, p);
    appendf(&out, "extern const uint8_t %s_glyphInstructions[%s_instructionCount];\n", p, p);
    appendf(&out, "extern const int32_t %s_glyphPoints[2 * %s_pointCount];\n", p, p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fontgen <output folder> <notice file>\n");
    return 2;
  }
  const std::string folder = argv[1];
  std::string notice_source;
  if (!read_file(argv[2], &notice_source)) return 1;
  const std::string notice = notice_from(notice_source);
  if (notice.empty() || notice.find("*/") != std::string::npos) {
    std::fprintf(stderr, "fontgen: no usable notice in '%s'\n", argv[2]);
    return 1;
  }

  FreeTypeLibrary ft;
  if (FT_Init_FreeType(&ft.library) != 0) {
    std::fprintf(stderr, "fontgen: cannot start FreeType\n");
    return 1;
  }
  constexpr int kCount = static_cast<int>(sizeof kSources / sizeof kSources[0]);
  static Typeface typefaces[kCount];
  for (int i = 0; i < kCount; ++i) {
    if (!load_typeface(ft.library, kSources[i], &typefaces[i])) return 1;
  }
  for (int i = 0; i < kCount; ++i) {
    const Totals t = totals_of(typefaces[i]);
    std::printf("%s: %d commands, %d points, %d contours, y from %d to %d\n",
                typefaces[i].prefix.c_str(), t.commands, t.points, t.contours, t.lowest_y,
                t.highest_y);
    if (!write_file(folder + "/" + typefaces[i].prefix + ".cpp", table_file(typefaces[i], notice)))
      return 1;
  }
  if (!write_file(folder + "/dejavu.h", header_file(typefaces, kCount, notice))) return 1;
  if (!write_file(folder + "/LICENSE-DejaVu.txt", notice)) return 1;
  return 0;
}

// Regenerating the glyph tables from the installed fonts gives the committed files byte for
// byte, so the tables in the repo are what the generator makes of DejaVu and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return in ? out.str() : std::string();
}

// What fontconfig answers for a pattern, or "" when it cannot be asked.
std::string fc_match(const char* format, const char* pattern) {
  const std::string command = std::string("fc-match -f '") + format + "' '" + pattern + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  char buffer[1024];
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  pclose(pipe);
  return std::string(buffer, n);
}

bool dejavu_installed() {
  for (const char* family : {"DejaVu Sans", "DejaVu Serif", "DejaVu Sans Mono"}) {
    const std::string pattern = std::string(family) + ":style=Book";
    if (fc_match("%{family}", pattern.c_str()).find(family) == std::string::npos) return false;
  }
  return true;
}

TEST(FontgenTest, RegeneratesTheCommittedTablesByteForByte) {
  if (!dejavu_installed())
    GTEST_SKIP() << "DejaVu Sans, Serif and Sans Mono (fonts-dejavu-core) are not installed";
  // A scratch folder under the test's own temporary directory.
  std::string scratch = testing::TempDir() + "lb-fontgen-XXXXXX";
  char* folder = scratch.data();
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string fonts = std::string(LB_SOURCE_DIR) + "/drawkit/fonts";
  // The committed notice is the generator's own output, so it serves as its input.
  const std::string command = std::string(LB_FONTGEN_PATH) + " " + folder + " " + fonts +
                              "/LICENSE-DejaVu.txt > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (const char* name : {"DejaVuSans.cpp", "DejaVuSerif.cpp", "DejaVuSansMono.cpp", "dejavu.h",
                           "LICENSE-DejaVu.txt"}) {
    const std::string committed = read_all(fonts + "/" + name);
    const std::string fresh = read_all(std::string(folder) + "/" + name);
    EXPECT_FALSE(committed.empty()) << name;
    EXPECT_TRUE(committed == fresh) << name << " differs from a fresh generation ("
                                    << committed.size() << " vs " << fresh.size() << " bytes)";
    std::remove((std::string(folder) + "/" + name).c_str());
  }
  rmdir(folder);
}

}  // namespace

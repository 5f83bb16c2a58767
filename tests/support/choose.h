// The choice tests' common step: display_choose() under the environment as it is now, the
// chosen output opened with its standard error captured.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "display/display.h"

struct Chosen {
  const DisplayOutput* output;
  bool opened;
  int32_t width;
  int32_t height;
  std::string err;  // what the open wrote on standard error
};

inline Chosen choose_and_open() {
  Chosen chosen{display_choose(), false, 0, 0, {}};
  testing::internal::CaptureStderr();
  chosen.opened = chosen.output->open(&chosen.width, &chosen.height);
  chosen.err = testing::internal::GetCapturedStderr();
  return chosen;
}

// Sets the variable to the value, or unsets it for a null value.
inline void set_or_unset(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}
inline void set_or_unset(const char* name, const std::string* value) {
  set_or_unset(name, value == nullptr ? nullptr : value->c_str());
}

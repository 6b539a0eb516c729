// Helpers of the scalable-font tests: fixture fonts as shared bytes and
// loading them at a size.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "quarne/font/scalable_font.h"

namespace quarne::font::test {

inline const char* DEJAVU_SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

inline std::string font_fixture(const std::string& name) {
  return std::string(QUARNE_FIXTURES) + "/fonts/" + name;
}

// An unreadable path gives an empty buffer, not an error, so a missing font first shows when
// load() parses it.
inline FontBytes read_font(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::make_shared<const std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                           std::istreambuf_iterator<char>());
}

// A fatal ASSERT_ needs a function returning void, so a failed load is recorded as a non-fatal
// failure with its message, and control still reaches f.value(). The size is in pixels; index
// picks the face.
inline ScalableFont load(const FontBytes& bytes, float size, std::optional<std::string> encoding = std::nullopt,
                         std::uint64_t index = 0) {
  auto f = load_truetype_with_index(bytes, index, std::move(encoding), std::nullopt, nullptr, size);
  if (!f) ADD_FAILURE() << f.error().message;
  return std::move(f.value());
}

}  // namespace quarne::font::test

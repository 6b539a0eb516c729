// Whole-pixel metrics of 26.6 values: the nearest pixel with a half going
// up, and descents as the wrapped negation.
#include <gtest/gtest.h>

#include <cstdint>

#include "quarne/font/scalable_font.h"

namespace quarne::font {
namespace {

TEST(FontMetricPx, RoundsHalfUpAndWrapsModulo2To32) {
  const struct {
    std::int64_t v;
    std::uint32_t px;
  } cases[] = {{960, 15}, {991, 15}, {992, 16}, {0, 0}, {-32, 0}, {-33, 4294967295u}, {-960, 4294967281u},
               {(std::int64_t{1} << 38) + 64, 1}};
  for (const auto& c : cases) EXPECT_EQ(metric_px(c.v), c.px) << c.v;
}

TEST(FontMetricPx, DescentIsTheWrappedNegation) {
  const struct {
    std::int64_t descender;
    std::uint32_t px;
  } cases[] = {{-960, 15}, {-32, 0}, {64, 4294967295u}, {-992, 15}, {-993, 16}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(descent_px(c.descender), c.px) << c.descender;
}

}  // namespace
}  // namespace quarne::font

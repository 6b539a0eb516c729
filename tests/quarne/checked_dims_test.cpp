/*
 * Checks which sizes CheckedDims::create accepts, which error wins when several apply, and how
 * alloc_buffer allocates, counts and fails. The limit applies to the pixel count alone, so the
 * channel count may push the byte length far above it.
 */
#include <gtest/gtest.h>

#include "quarne/checked_dims.h"
#include "quarne/compute/telemetry.h"

namespace quarne {
namespace {

std::string max_text(const char* n) {
  return std::string("image size ") + n +
         " exceeds MAX_PIXELS (268435456) \u2014 increase limit with "
         "CheckedDims::set_max_pixels()";
}

TEST(CheckedDims, RejectsInOrderOfPrecedence) {
  struct Case {
    std::uint32_t w, h;
    std::uint8_t ch;
    std::string message;
  };
  // Rows with several faults fix the order of the checks: a zero side is reported before a zero
  // channel count, and that before the size limit. 16385 * 16384 = 268451840 is 16384 pixels over
  // the limit. The last row's product still fits in 64 bits, so the message can print it exactly.
  const Case cases[] = {
      {0, 5, 3, "image dimensions cannot be zero: 0\u00d75"},
      {0, 0, 0, "image dimensions cannot be zero: 0\u00d70"},
      {7, 0, 1, "image dimensions cannot be zero: 7\u00d70"},
      {4, 4, 0, "channel count cannot be zero"},
      {65536, 65536, 0, "channel count cannot be zero"},
      {16385, 16384, 1, max_text("268451840")},
      {65536, 65536, 1, max_text("4294967296")},
      {4294967295u, 4294967295u, 4, max_text("18446744065119617025")},
  };
  for (const auto& c : cases) {
    auto r = CheckedDims::create(c.w, c.h, c.ch);
    ASSERT_FALSE(r.has_value()) << c.w << "x" << c.h;
    EXPECT_EQ(r.error().kind, ZudError::Kind::DimensionError);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().display(), "invalid dimensions: " + c.message);
  }
}

TEST(CheckedDims, AcceptsUpToTheLimitWithAnyChannelCount) {
  auto big = CheckedDims::create(16384, 16384, 4);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->pixel_count, 268435456u);
  EXPECT_EQ(big->byte_len, 1073741824u);
  auto odd = CheckedDims::create(2, 3, 7);
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(*odd, (CheckedDims{6, 42, 2, 3, 7}));
  // One row of the largest allowed pixel count, with the largest channel count the 8-bit type can
  // hold.
  auto wide = CheckedDims::create(268435456, 1, 255);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->byte_len, 268435456ull * 255);
}

TEST(CheckedDims, AllocBufferIsZeroedAndCountedWhenTelemetryIsOn) {
  auto dims = CheckedDims::create(3, 2, 4).value();
  // Telemetry is switched on, then taken once to drop counts left by earlier work. The old setting
  // is put back at the end so that other tests see it unchanged.
  const bool was = compute::set_pipeline_telemetry(true);
  (void)take_pipeline_allocation_telemetry();
  auto buf = dims.alloc_buffer();
  ASSERT_TRUE(buf.has_value());
  EXPECT_EQ(*buf, raster::ByteSamples(24, 0));
  auto t = take_pipeline_allocation_telemetry();
  EXPECT_EQ(t.count, 1u);
  EXPECT_EQ(t.bytes, 24u);

  compute::set_pipeline_telemetry(false);
  ASSERT_TRUE(dims.alloc_buffer().has_value());
  t = take_pipeline_allocation_telemetry();
  EXPECT_EQ(t.count, 0u);
  EXPECT_EQ(t.bytes, 0u);
  compute::set_pipeline_telemetry(was);
}

TEST(CheckedDims, AllocBufferReportsMemoryErrorInsteadOfAborting) {
  // Passes the size checks but is far beyond any machine's memory.
  auto dims = CheckedDims::create(268435456, 1, 255).value();
  CheckedDims huge = dims;
  // The length is overwritten after creation, because create itself cannot yield a value this
  // large.
  huge.byte_len = ~std::uint64_t{0};
  auto r = huge.alloc_buffer();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ZudError::Kind::MemoryError);
}

}  // namespace
}  // namespace quarne

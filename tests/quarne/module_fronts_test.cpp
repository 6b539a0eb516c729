// Array import and the Mandelbrot generator on their edges: short buffers,
// sizes whose byte counts overflow, and the saturating escape value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quarne/image/raw_bytes_io.h"
#include "quarne/ops/array.h"
#include "quarne/ops/generators.h"

namespace qa = quarne::ops::array;
namespace gen = quarne::ops::generators;
using quarne::raster::ByteSamples;

namespace {

// Success reads as "ok", so one string comparison covers both outcomes and an unexpected success
// shows up plainly in the failure message.
template <class T>
std::string error_text(const quarne::Result<T>& r) {
  return r ? std::string("ok") : r.error().message;
}

// Runs both import steps and passes on the error of whichever fails, so a row in the table need
// not say which step refuses it.
quarne::Result<quarne::Image> import(std::vector<std::uint64_t> shape, const char* typestr,
                                     std::size_t bytes) {
  auto layout = qa::resolve_array_layout(shape, typestr, std::nullopt);
  if (!layout) return quarne::fail(layout.error());
  // The parentheses matter: they make a buffer of that many bytes, each 1, where braces would make
  // a two-element list.
  return qa::from_resolved_array_interface(*layout, ByteSamples(bytes, 1));
}

}  // namespace

TEST(ArrayImport, ShortAndOverflowingBuffersAreRefusedBeforeAnyRead) {
  // 4294967295, the largest 32-bit size. Its square still fits in 64 bits, so at one byte per
  // element the buffer is merely too short; at 4 or 8 bytes per element the product overflows and
  // gets the other message.
  const std::uint64_t big = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::vector<std::uint64_t> shape;
    const char* typestr;
    std::size_t bytes;
    const char* error;
  };
  // The small cases are one byte short: 3 × 3 booleans take 9 bytes and get 8, and 2 × 2 samples
  // of two bytes take 8 and get 7.
  const Case cases[] = {
      {{3, 3}, "|b1", 8, "not enough image data"},
      {{big, big}, "|b1", 16, "not enough image data"},
      {{2, 2}, "<i2", 7, "not enough image data"},
      {{big, big}, "<f8", 16, "array buffer size overflow"},
      {{big, 2}, ">i4", 16, "not enough image data"},
      {{big, big}, ">i4", 16, "array buffer size overflow"},
      {{2, 3}, "|u1", 5, "not enough image data"},
      {{1, big + 1}, "|u1", 1, "signed integer is greater than maximum"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(import(c.shape, c.typestr, c.bytes)), c.error) << c.typestr;
  // Extra bytes are ignored.
  auto im = import({1, 2}, ">i2", 9);
  ASSERT_TRUE(im) << error_text(im);
  // Two samples need four of the nine bytes. Each is 0x0101 = 257, widened to four bytes with the
  // low byte first: 1, 1, 0, 0.
  EXPECT_EQ(*quarne::image::tobytes(*im), (std::vector<std::uint8_t>{1, 1, 0, 0, 1, 1, 0, 0}));
}

TEST(Mandelbrot, EscapeValuesSaturateAndSizesAreCheckedFirst) {
  const double margin = 9.0 * std::ldexp(1.0, -45);
  // c = 2 escapes at the third iteration: 3 · 255 / 2 saturates.
  EXPECT_EQ(gen::mandelbrot_pixel(2.0, 0.0, 2, margin), 255);
  EXPECT_EQ(gen::mandelbrot_pixel(2.0, 0.0, 3, margin), 255);  // 3 · 255 / 3
  // 765 / 6 is 127.5, and the fraction is dropped, not rounded.
  EXPECT_EQ(gen::mandelbrot_pixel(2.0, 0.0, 6, margin), 127);  // 3 · 255 / 6
  // A point that never escapes gives 0 however many iterations are allowed.
  EXPECT_EQ(gen::mandelbrot_pixel(0.0, 0.0, 1000, margin), 0);
  EXPECT_EQ(gen::mandelbrot_pixel(-1.0, 0.0, 1000, margin), 0);  // period-2 bulb
  // Comparisons with NaN are false, so the point must come out as 0 like one inside the set, not
  // as some escape value.
  EXPECT_EQ(gen::mandelbrot_pixel(std::nan(""), 0.0, 5, margin), 0);

  // A zero width is no error, and the other dimension is kept.
  auto empty = gen::mandelbrot(0, 10, {0, 0, 1, 1}, 1);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty->size(), std::make_pair(0u, 10u));
  // 65536 × 65536 is 2^32, which would wrap to 0 in 32 bits. The full number in the message shows
  // that the product is formed in a wider type before it is compared with the limit.
  EXPECT_EQ(error_text(gen::mandelbrot(65536, 65536, {0, 0, 1, 1}, 5)),
            "image size 4294967296 exceeds MAX_PIXELS (268435456) — increase limit with "
            "CheckedDims::set_max_pixels()");
  // The size is fine here; the extent is refused because its fourth value lies below its second.
  EXPECT_EQ(error_text(gen::mandelbrot(4, 4, {0, 1, 1, 0}, 5)), "unrecognized argument value");
}

/*
 * Checks how a WebP alpha payload becomes alpha values, or an error. Each test feeds bytes to
 * alpha_values, which parses the payload and writes the result into an RGBA buffer. Raw planes,
 * bad headers and a hand-built lossless stream all take that path.
 */
#include <gtest/gtest.h>

#include "kestrine/codecs/webp/alpha.h"
#include "webp_test_util.h"

namespace kestrine::codecs::webp::webp_alpha_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The RGBA buffer starts at zero and each fourth byte is collected from index 3. Parse errors are
// handed on unchanged.
DecodeResult<Bytes> alpha_values(const Bytes& payload, std::uint32_t w, std::uint32_t h) {
  auto chunk = read_alpha_chunk(BoundedReader::over(payload, {0, payload.size()}), w, h);
  if (!chunk) return std::unexpected(chunk.error());
  Bytes rgba(std::size_t{w} * h * 4, 0);
  apply_alpha_chunk(*chunk, w, h, rgba);
  Bytes out;
  for (std::size_t i = 3; i < rgba.size(); i += 4) out.push_back(rgba[i]);
  return out;
}

TEST(WebpAlpha, RawPlanesAndFilters) {
  const struct {
    std::uint8_t header;
    Bytes expect;
  } cases[] = {
      {0x00, {10, 5, 20, 1}},   {0x10, {10, 5, 20, 1}},  {0xC0, {10, 5, 20, 1}},
      {0x04, {10, 15, 30, 31}}, {0x08, {10, 15, 30, 16}}, {0x0C, {10, 15, 30, 36}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.header});
    // The trailing 99 is one byte more than the plane needs and must be ignored. With header 0x0C
    // the last value is 30 + 15 - 10 = 35, plus the stored 1, giving 36.
    auto a = alpha_values({c.header, 10, 5, 20, 1, 99}, 2, 2);
    ASSERT_TRUE(a) << debug_name(a.error());
    EXPECT_EQ(*a, c.expect);
  }
  // A gradient prediction is clamped before the stored value wraps it.
  EXPECT_EQ(*alpha_values({0x0C, 10, 240, 240, 3}, 2, 2), (Bytes{10, 250, 250, 2}));
}

TEST(WebpAlpha, HeaderAndLengthErrors) {
  const struct {
    Bytes payload;
    DecodingError error;
  } cases[] = {
      {{0x30, 1, 2, 3, 4}, DecodingError::InvalidAlphaPreprocessing},
      {{0x33, 1, 2, 3, 4}, DecodingError::InvalidAlphaPreprocessing},
      {{0x02, 1, 2, 3, 4}, DecodingError::InvalidCompressionMethod},
      {{}, DecodingError::IoError},
      {{0x00, 1, 2, 3}, DecodingError::IoError},
  };
  for (const auto& c : cases) {
    // A 2 x 2 plane needs four bytes after the header. 0x33 is also bad in its low two bits, yet
    // the preprocessing error comes first.
    auto a = alpha_values(c.payload, 2, 2);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), c.error);
  }
}

TEST(WebpAlpha, LosslessPlaneWithPackedIndices) {
  // Two colours (greens 50 and 150) on a 3 x 1 plane: one packed pixel
  // holds the indices 1, 0, 1.
  webp_test::BitWriter w;
  w.put(0x01, 8);  // header: lossless, no filter
  w.put(1, 1);
  w.put(3, 2);
  w.put(1, 8);
  w.put(0, 1);
  webp_test::simple_code(w, 50, 100);  // green deltas 50, then 100
  for (int i = 0; i < 4; ++i) webp_test::simple_code(w, 0);
  w.put(0, 1);
  w.put(1, 1);
  w.put(0, 1);  // no more transforms
  w.put(0, 1);  // no cache
  w.put(0, 1);  // no meta codes
  for (std::uint32_t c : {5u, 0u, 0u, 0u, 0u}) webp_test::simple_code(w, c);
  auto a = alpha_values(w.bytes, 3, 1);
  ASSERT_TRUE(a) << debug_name(a.error());
  EXPECT_EQ(*a, (Bytes{150, 50, 150}));
}

}  // namespace
}  // namespace kestrine::codecs::webp::webp_alpha_test

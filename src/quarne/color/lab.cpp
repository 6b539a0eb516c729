#include "quarne/color/lab.h"

#include <bit>
#include <cstring>

#include "quarne/color/kernel_support.h"
#include "quarne/parallel.h"

namespace quarne::lab {

static_assert(std::endian::native == std::endian::little, "the grid is read as little-endian bytes");

namespace {

constexpr std::array<AxisEntry, 256> AXIS = [] {
  std::array<AxisEntry, 256> a{};
  for (std::uint64_t x = 0; x < 256; ++x) a[x] = axis_entry(x);
  return a;
}();

// Pixels per work item of the row bands.
constexpr std::size_t BAND_PIXELS = 16384;

struct Corner {
  std::uint32_t step;      // vertex offset along the axis
  std::int64_t fraction;
};

void lab_pixel(const std::uint8_t* p, std::uint8_t* out) {
  const AxisEntry& r = AXIS[p[0]];
  const AxisEntry& g = AXIS[p[1]];
  const AxisEntry& b = AXIS[p[2]];
  const auto v0 = static_cast<std::uint32_t>(1089 * r.index + 33 * g.index + b.index);
  const Corner R{static_cast<std::uint32_t>(1089 * r.step), static_cast<std::int64_t>(r.fraction)};
  const Corner G{static_cast<std::uint32_t>(33 * g.step), static_cast<std::int64_t>(g.fraction)};
  const Corner B{static_cast<std::uint32_t>(b.step), static_cast<std::int64_t>(b.fraction)};
  // The tetrahedron: axes by falling fraction, ties in this fixed order.
  Corner first, second, third;
  if (R.fraction >= G.fraction) {
    if (G.fraction >= B.fraction) first = R, second = G, third = B;
    else if (B.fraction < R.fraction) first = R, second = B, third = G;
    else first = B, second = R, third = G;
  } else {
    if (R.fraction >= B.fraction) first = G, second = R, third = B;
    else if (G.fraction >= B.fraction) first = G, second = B, third = R;
    else first = B, second = G, third = R;
  }
  const std::uint32_t v1 = v0 + first.step, v2 = v1 + second.step, v3 = v2 + third.step;
  for (std::uint32_t ch = 0; ch < 3; ++ch) {
    const std::int64_t c0 = LUT[3 * v0 + ch], c1 = LUT[3 * v1 + ch], c2 = LUT[3 * v2 + ch],
                       c3 = LUT[3 * v3 + ch];
    const std::int64_t rest =
        (c1 - c0) * first.fraction + (c2 - c1) * second.fraction + (c3 - c2) * third.fraction;
    const std::int64_t x = rest + 32769;
    // >> on the signed values is the floor division the rounding needs.
    const auto o16 = static_cast<std::uint32_t>(c0 + ((x + (x >> 16)) >> 16));
    const auto o8 = static_cast<std::uint8_t>((o16 * 65281u + 8388608u) >> 24);
    out[ch] = ch == 0 ? o8 : static_cast<std::uint8_t>(o8 + 128);
  }
}

}  // namespace

std::span<const std::uint8_t> lut_bytes_le() {
  return {reinterpret_cast<const std::uint8_t*>(LUT), sizeof LUT};
}

Result<std::vector<std::uint8_t>> convert_rgb_bytes(std::span<const std::uint8_t> rgb,
                                                    std::uint64_t pixel_count) {
  std::uint64_t len = 0;
  if (__builtin_mul_overflow(pixel_count, std::uint64_t{3}, &len))
    return fail(ZudError::internal("LAB input size overflow"));
  if (rgb.size() != len)
    return fail(ZudError::internal("LAB conversion requires tightly packed RGB8 input"));
  auto out = color::detail::plane(len, false);
  if (!out) return out;
  const std::uint8_t* src = rgb.data();
  std::uint8_t* dst = out->data();
  parallel::for_each_band(static_cast<std::size_t>(pixel_count), BAND_PIXELS,
                          [&](std::size_t a, std::size_t b) {
                            for (std::size_t i = a; i < b; ++i) lab_pixel(src + 3 * i, dst + 3 * i);
                          });
  return out;
}

Result<raster::DynamicImage> convert_rgb_image(const raster::DynamicImage& img) {
  std::optional<raster::Rgb8Buffer> scratch;
  auto src = color::detail::samples_as(img, scratch);
  if (!src) return fail(std::move(src.error()));
  const auto [w, h] = img.dimensions();
  const std::uint64_t n = std::uint64_t{w} * h;
  auto out = convert_rgb_bytes(*src, n);
  if (!out) return fail(std::move(out.error()));
  auto buf = raster::Rgb8Buffer::from_raw(w, h, std::move(*out));
  if (!buf) return fail(ZudError::internal("LAB output buffer shape mismatch"));
  return raster::DynamicImage(std::move(*buf));
}

namespace gpu_table_words {
const std::vector<std::uint32_t>& WORDS() {
  static const std::vector<std::uint32_t> words = [] {
    std::vector<std::uint32_t> w(WORD_COUNT);
    for (std::size_t v = 0; v < VERTEX_COUNT; ++v) {
      w[2 * v] = std::uint32_t{LUT[3 * v]} | (std::uint32_t{LUT[3 * v + 1]} << 16);
      w[2 * v + 1] = LUT[3 * v + 2];
    }
    return w;
  }();
  return words;
}
}  // namespace gpu_table_words

namespace gpu_table_image {
const std::shared_ptr<const raster::DynamicImage>& IMAGE() {
  static const std::shared_ptr<const raster::DynamicImage> image = [] {
    const auto& words = gpu_table_words::WORDS();
    std::vector<std::uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    auto buf = raster::Rgba8Buffer::from_raw(static_cast<std::uint32_t>(words.size()), 1,
                                             std::move(bytes));
    return std::make_shared<const raster::DynamicImage>(std::move(*buf));
  }();
  return image;
}
}  // namespace gpu_table_image

}  // namespace quarne::lab

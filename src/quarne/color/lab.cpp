#include "quarne/color/lab.h"

#include <bit>
#include <cstring>

#include "quarne/color/kernel_support.h"
#include "quarne/parallel.h"

namespace quarne::lab {

static_assert(std::endian::native == std::endian::little,
              "the grid is read as little-endian bytes");

namespace {

// One axis of the grid with its vertex stride folded in.
struct Axis {
  std::uint32_t offset;  // stride · grid index
  std::uint32_t step;    // stride, or 0 on the top vertex
  std::int64_t fraction;
};
constexpr std::array<Axis, 256> axis_table(std::uint32_t stride) {
  std::array<Axis, 256> a{};
  for (std::uint64_t x = 0; x < 256; ++x) {
    const AxisEntry e = axis_entry(x);
    a[x] = {static_cast<std::uint32_t>(stride * e.index),
            static_cast<std::uint32_t>(stride * e.step), static_cast<std::int64_t>(e.fraction)};
  }
  return a;
}
constexpr auto AXIS_R = axis_table(1089);
constexpr auto AXIS_G = axis_table(33);
constexpr auto AXIS_B = axis_table(1);

// Pixels per work item of the row bands.
constexpr std::size_t BAND_PIXELS = 16384;

// Vertex v of the word table as one value: L | a << 16 | b << 32.
inline std::uint64_t vertex(const std::uint32_t* words, std::uint32_t v) {
  std::uint64_t w;
  std::memcpy(&w, words + 2 * v, 8);
  return w;
}

void lab_pixel(const std::uint32_t* words, const std::uint8_t* p, std::uint8_t* out) {
  const Axis& r = AXIS_R[p[0]];
  const Axis& g = AXIS_G[p[1]];
  const Axis& b = AXIS_B[p[2]];
  // The tetrahedron walks the axes by falling fraction. The axis with the
  // largest fraction goes first and the one with the smallest last; how ties
  // are ordered cannot change the result, since a tied pair's middle vertex
  // is weighted by the difference of their equal fractions.
  const bool r_first = r.fraction >= g.fraction && r.fraction >= b.fraction;
  const bool g_first = !r_first && g.fraction >= b.fraction;
  const bool b_last = b.fraction <= g.fraction && b.fraction <= r.fraction;
  const bool g_last = !b_last && g.fraction <= r.fraction;
  const std::uint32_t s1 = r_first ? r.step : g_first ? g.step : b.step;
  const std::int64_t f1 = r_first ? r.fraction : g_first ? g.fraction : b.fraction;
  const std::uint32_t s3 = b_last ? b.step : g_last ? g.step : r.step;
  const std::int64_t f3 = b_last ? b.fraction : g_last ? g.fraction : r.fraction;
  const std::uint32_t all = r.step + g.step + b.step;
  const std::int64_t f2 = r.fraction + g.fraction + b.fraction - f1 - f3;
  const std::uint32_t v0 = r.offset + g.offset + b.offset;
  const std::uint64_t w0 = vertex(words, v0), w1 = vertex(words, v0 + s1),
                      w2 = vertex(words, v0 + all - s3), w3 = vertex(words, v0 + all);
  for (unsigned ch = 0; ch < 3; ++ch) {
    const unsigned shift = 16 * ch;
    const auto c0 = static_cast<std::int64_t>((w0 >> shift) & 0xFFFF);
    const auto c1 = static_cast<std::int64_t>((w1 >> shift) & 0xFFFF);
    const auto c2 = static_cast<std::int64_t>((w2 >> shift) & 0xFFFF);
    const auto c3 = static_cast<std::int64_t>((w3 >> shift) & 0xFFFF);
    const std::int64_t x = (c1 - c0) * f1 + (c2 - c1) * f2 + (c3 - c2) * f3 + 32769;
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

Result<raster::ByteSamples> convert_rgb_bytes(std::span<const std::uint8_t> rgb,
                                                    std::uint64_t pixel_count) {
  std::uint64_t len = 0;
  if (__builtin_mul_overflow(pixel_count, std::uint64_t{3}, &len))
    return fail(ZudError::internal("LAB input size overflow"));
  if (rgb.size() != len)
    return fail(ZudError::internal("LAB conversion requires tightly packed RGB8 input"));
  auto out = color::detail::plane(len, false);
  if (!out) return out;
  const std::uint32_t* words = gpu_table_words::WORDS().data();
  const std::uint8_t* src = rgb.data();
  std::uint8_t* dst = out->data();
  parallel::for_each_band(static_cast<std::size_t>(pixel_count), BAND_PIXELS,
                          [&](std::size_t a, std::size_t b) {
                            for (std::size_t i = a; i < b; ++i)
                              lab_pixel(words, src + 3 * i, dst + 3 * i);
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
    raster::ByteSamples bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    auto buf = raster::Rgba8Buffer::from_raw(static_cast<std::uint32_t>(words.size()), 1,
                                             std::move(bytes));
    return std::make_shared<const raster::DynamicImage>(std::move(*buf));
  }();
  return image;
}
}  // namespace gpu_table_image

}  // namespace quarne::lab

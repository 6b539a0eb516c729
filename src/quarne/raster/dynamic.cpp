#include "quarne/raster/dynamic.h"

#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

#include "quarne/raster/color/from_color.h"

namespace quarne::raster {

static_assert(std::endian::native == std::endian::little,
              "byte views assume little-endian sample storage");

namespace {
struct VariantInfo {
  std::string_view name;
  std::size_t channels;
  std::size_t bytes_per_pixel;
};
constexpr std::array<VariantInfo, DYNAMIC_VARIANT_COUNT> VARIANTS = {{
    {"ImageLuma8", 1, 1},
    {"ImageLumaA8", 2, 2},
    {"ImageRgb8", 3, 3},
    {"ImageRgba8", 4, 4},
    {"ImageLuma16", 1, 2},
    {"ImageLumaA16", 2, 4},
    {"ImageRgb16", 3, 6},
    {"ImageRgba16", 4, 8},
    {"ImageRgb32F", 3, 12},
    {"ImageRgba32F", 4, 16},
}};

template <std::size_t I = 0>
Result<DynamicImage> create_at(std::size_t index, std::uint32_t w, std::uint32_t h) {
  if constexpr (I < DYNAMIC_VARIANT_COUNT) {
    if (index == I) {
      using B = std::variant_alternative_t<I, DynamicImage::Storage>;
      auto b = B::create(w, h);
      if (!b) return fail(std::move(b.error()));
      return DynamicImage(std::move(*b));
    }
    return create_at<I + 1>(index, w, h);
  } else {
    return fail(ZudError::internal("unknown storage variant"));
  }
}
}  // namespace

std::string_view variant_name(DynamicVariant v) {
  return VARIANTS[static_cast<std::size_t>(v)].name;
}
std::size_t variant_channels(DynamicVariant v) {
  return VARIANTS[static_cast<std::size_t>(v)].channels;
}
std::size_t variant_bytes_per_pixel(DynamicVariant v) {
  return VARIANTS[static_cast<std::size_t>(v)].bytes_per_pixel;
}

Result<DynamicImage> DynamicImage::create(DynamicVariant v, std::uint32_t width,
                                          std::uint32_t height) {
  return create_at(static_cast<std::size_t>(v), width, height);
}

std::uint32_t DynamicImage::width() const {
  return visit([](const auto& b) { return b.width(); });
}
std::uint32_t DynamicImage::height() const {
  return visit([](const auto& b) { return b.height(); });
}

std::span<const std::uint8_t> DynamicImage::as_bytes() const {
  return visit([](const auto& b) {
    auto s = b.samples();
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()),
                                         s.size_bytes());
  });
}

std::optional<std::span<std::uint8_t>> DynamicImage::as_bytes_mut() {
  return visit_mut([](auto& b) -> std::optional<std::span<std::uint8_t>> {
    using S = typename std::remove_cvref_t<decltype(b)>::Subpixel;
    if constexpr (std::is_same_v<S, std::uint8_t>) return b.inner_pixels_mut();
    else return std::nullopt;
  });
}

color::Rgba<std::uint8_t> DynamicImage::get_pixel(std::uint32_t x, std::uint32_t y) const {
  return visit([&](const auto& b) {
    using B = std::remove_cvref_t<decltype(b)>;
    using S = typename B::Subpixel;
    constexpr std::size_t N = B::CHANNELS;
    const auto p = b.get_pixel(x, y);
    // Unlike the bulk conversions, 16-bit grey is scaled here like every 16-bit sample.
    auto to8 = [](S v) -> std::uint8_t {
      if constexpr (std::is_same_v<S, std::uint8_t>) return v;
      else if constexpr (std::is_same_v<S, std::uint16_t>) return color::narrow16(v);
      else return color::float_to_u8(v);
    };
    color::Rgba<std::uint8_t> out{{0, 0, 0, 255}};
    if constexpr (N <= 2) {
      out[0] = out[1] = out[2] = to8(p[0]);
    } else {
      for (std::size_t c = 0; c < 3; ++c) out[c] = to8(p[c]);
    }
    if constexpr (N == 2 || N == 4) out[3] = to8(p[N - 1]);
    return out;
  });
}

// One block copy into storage it fills whole; the buffer's own clone copies
// sample by sample through its allocator, several times slower on large images.
Result<DynamicImage> DynamicImage::clone() const {
  return visit([](const auto& b) -> Result<DynamicImage> {
    using B = std::remove_cvref_t<decltype(b)>;
    using S = typename B::Subpixel;
    const auto from = b.samples();
    auto v = common::try_uninit_samples<S>(from.size());
    if (!v) return fail(allocation_error(from.size_bytes()));
    if (!from.empty()) std::memcpy(v->data(), from.data(), from.size_bytes());
    auto c = B::from_raw(b.width(), b.height(), std::move(*v));
    if (!c) return fail(ZudError::internal("image copy shape mismatch"));
    return DynamicImage(std::move(*c));
  });
}

bool DynamicImage::same_bits(const DynamicImage& o) const {
  if (variant() != o.variant() || width() != o.width() || height() != o.height()) return false;
  auto a = as_bytes();
  auto b = o.as_bytes();
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace quarne::raster

// The pixel storage of every image: one of ten typed buffers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "quarne/error.h"
#include "quarne/raster/buffer.h"
#include "quarne/raster/color/types.h"

namespace quarne::raster {

// Stable tags; other code switches on the numbers.
enum class DynamicVariant : std::uint8_t {
  ImageLuma8 = 0,
  ImageLumaA8 = 1,
  ImageRgb8 = 2,
  ImageRgba8 = 3,
  ImageLuma16 = 4,
  ImageLumaA16 = 5,
  ImageRgb16 = 6,
  ImageRgba16 = 7,
  ImageRgb32F = 8,
  ImageRgba32F = 9,
};
inline constexpr int DYNAMIC_VARIANT_COUNT = 10;

std::string_view variant_name(DynamicVariant v);
std::size_t variant_channels(DynamicVariant v);
std::size_t variant_bytes_per_pixel(DynamicVariant v);

class DynamicImage {
 public:
  // Alternative index == tag number.
  using Storage = std::variant<Luma8Buffer, LumaA8Buffer, Rgb8Buffer, Rgba8Buffer, Luma16Buffer,
                               LumaA16Buffer, Rgb16Buffer, Rgba16Buffer, Rgb32FBuffer,
                               Rgba32FBuffer>;

  DynamicImage() = default;  // an empty 0 × 0 ImageLuma8
  template <class P>
  DynamicImage(ImageBuffer<P>&& b) : storage_(std::move(b)) {}  // NOLINT: implicit by design
  DynamicImage(DynamicImage&&) noexcept = default;
  DynamicImage& operator=(DynamicImage&&) noexcept = default;
  DynamicImage(const DynamicImage&) = delete;
  DynamicImage& operator=(const DynamicImage&) = delete;

  // A zero-filled image of the given variant.
  static Result<DynamicImage> create(DynamicVariant v, std::uint32_t width, std::uint32_t height);

  DynamicVariant variant() const { return static_cast<DynamicVariant>(storage_.index()); }
  std::uint8_t tag() const { return static_cast<std::uint8_t>(storage_.index()); }
  std::uint32_t width() const;
  std::uint32_t height() const;
  std::pair<std::uint32_t, std::uint32_t> dimensions() const { return {width(), height()}; }
  std::size_t channels() const { return variant_channels(variant()); }
  std::size_t bytes_per_pixel() const { return variant_bytes_per_pixel(variant()); }

  const Storage& storage() const { return storage_; }
  template <class F>
  decltype(auto) visit(F&& f) const { return std::visit(std::forward<F>(f), storage_); }
  template <class F>
  decltype(auto) visit_mut(F&& f) { return std::visit(std::forward<F>(f), storage_); }
  template <class B>
  const B* get_if() const { return std::get_if<B>(&storage_); }
  template <class B>
  B* get_if_mut() { return std::get_if<B>(&storage_); }

  // All samples as bytes: 16-bit low byte first, floats as their IEEE bytes.
  std::span<const std::uint8_t> as_bytes() const;
  // Writable bytes of the 8-bit variants only.
  std::optional<std::span<std::uint8_t>> as_bytes_mut();

  // Pixel (x, y) as 8-bit RGBA. Precondition: x < width, y < height.
  color::Rgba<std::uint8_t> get_pixel(std::uint32_t x, std::uint32_t y) const;

  Result<DynamicImage> clone() const;

  // Layout conversions; each is one pass into a fresh zeroed buffer.
  Result<Rgba8Buffer> to_rgba8() const;
  Result<Rgb8Buffer> to_rgb8() const;
  Result<Luma8Buffer> to_luma8() const;
  Result<LumaA8Buffer> to_luma_alpha8() const;
  Result<Luma16Buffer> to_luma16() const;
  // Move the buffer out when it already has the layout.
  Result<Rgba8Buffer> into_rgba8() &&;
  Result<Rgb8Buffer> into_rgb8() &&;
  Result<Luma8Buffer> into_luma8() &&;

  // Lossless whole-image geometry; the variant is kept.
  Result<DynamicImage> flipv() const;
  Result<DynamicImage> fliph() const;
  Result<DynamicImage> rotate90() const;   // quarter turn clockwise
  Result<DynamicImage> rotate180() const;
  Result<DynamicImage> rotate270() const;  // quarter turn counter-clockwise
  // The rectangle must lie inside the image; a rectangle outside it is refused.
  Result<DynamicImage> crop_imm(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                std::uint32_t height) const;

  // Same variant, size and sample bits (NaN payloads included).
  bool same_bits(const DynamicImage& o) const;

 private:
  Storage storage_;
};

}  // namespace quarne::raster

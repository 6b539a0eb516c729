/*
 * Decides from variant, mode, size and byte length whether a 3x3 or 5x5 kernel can run on this
 * back end; it changes no pixel. The kernel rule first refuses non-finite numbers, then accepts an
 * image that covers the kernel or one so narrow that filtering leaves it as it is. The functions
 * keep no state and answer a refusal with false or an empty optional.
 */
#include "quarne/compute/pool_simd/filter_shape.h"

#include <cmath>
#include <cstring>
#include <span>

#include "quarne/compute/pool_simd/layouts.h"

namespace quarne::compute::pool_simd {

using raster::DynamicVariant;

std::optional<std::uint8_t> native_filter_byte_channels(DynamicVariant v, const ModeText& mode) {
  if (!native_filter_byte_layout(v, mode)) return std::nullopt;
  switch (v) {
    case DynamicVariant::ImageLuma8: return 1;
    case DynamicVariant::ImageLumaA8: return 2;
    case DynamicVariant::ImageRgb8: return 3;
    case DynamicVariant::ImageRgba8: return 4;
    default: return std::nullopt;
  }
}

bool native_filter_i32_layout(DynamicVariant v, const ModeText& mode) {
  return v == DynamicVariant::ImageRgba8 && mode == Mode::I;
}

bool native_uniform_byte_image_up_to(const raster::DynamicImage& image, std::uint64_t period,
                                     std::uint64_t limit) {
  const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
  const auto bytes = image.as_bytes();
  if (period == 0 || pixels == 0 || pixels > limit) return false;
  // The period was tested for zero above, so the remainder is defined. With 12 bytes and a period
  // of 4, the loop compares the groups at 4 and 8 with the one at 0.
  if (bytes.empty() || bytes.size() % period != 0) return false;
  for (std::size_t i = period; i < bytes.size(); i += period)
    if (std::memcmp(bytes.data(), bytes.data() + i, period) != 0) return false;
  return true;
}

namespace {

// Bytes per pixel of the filter layouts and of mode "I".
std::optional<std::uint8_t> filter_bpp(DynamicVariant v, const ModeText& mode) {
  if (native_filter_i32_layout(v, mode)) return 4;
  return native_filter_byte_channels(v, mode);
}

// width × height × c equals the byte length, without overflow.
bool exact_bytes(const raster::DynamicImage& image, std::uint64_t c) {
  std::uint64_t n;
  // Two 32-bit sides cannot overflow a 64-bit product, so only the factor c needs the checked
  // multiplication.
  return !__builtin_mul_overflow(std::uint64_t{image.width()} * image.height(), c, &n) &&
         image.as_bytes().size() == n;
}

template <std::size_t N>
bool finite_kernel(const std::array<float, N>& k, float scale) {
  if (!std::isfinite(scale) || scale == 0.0f) return false;
  for (float v : k)
    if (!std::isfinite(v)) return false;
  return true;
}

bool supported(const raster::DynamicImage& image, const ModeText& mode, std::uint32_t n) {
  const std::uint32_t w = image.width(), h = image.height();
  if (native_filter_byte_layout(image.variant(), mode) && w >= n && h >= n) return true;
  // Fewer than 2^62 pixels of 4 bytes keep the byte count within 64 bits.
  if (native_filter_i32_layout(image.variant(), mode) && std::uint64_t{w} * h < (std::uint64_t{1} << 62) &&
      w >= n && h >= n && exact_bytes(image, 4))
    return true;
  // The margin n / 2 is 1 for 3x3 and 2 for 5x5. A 4 × 100 image under 5x5 fails the size tests
  // above but passes here, since 4 <= 2 × 2.
  return native_filter_identity_supported_for_image(image, mode, n / 2);
}

}  // namespace

bool native_filter_identity_supported_for_image(const raster::DynamicImage& image,
                                                const ModeText& mode, std::uint32_t margin) {
  const auto c = filter_bpp(image.variant(), mode);
  if (!c) return false;
  const std::uint64_t w = image.width(), h = image.height();
  if (w * h == 0 || !exact_bytes(image, *c)) return false;
  return w <= 2 * std::uint64_t{margin} || h <= 2 * std::uint64_t{margin};
}

bool native_kernel_filter_supported_for_image(const raster::DynamicImage& image,
                                              const PipelineOp& op, const ModeText& mode) {
  if (const auto* f = op.get_if<op::Filter3x3>())
    return finite_kernel(f->kernel, f->scale) && supported(image, mode, 3);
  if (const auto* f = op.get_if<op::Filter5x5>())
    return finite_kernel(f->kernel, f->scale) && supported(image, mode, 5);
  return false;
}

}  // namespace quarne::compute::pool_simd

/*
 * Answers whole-image requests with a plain copy of the pixel bytes. A layout lookup turns storage
 * and mode into a channel count, and the buffer length must equal width × height × that count
 * before a byte moves. The copy returns none when it declines and an error when allocation or
 * wrapping fails; the two adapters at the end turn none into key's refusal.
 */
#include "quarne/compute/pool_simd/byte_copy.h"

#include <cstring>

#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raster/buffer.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

namespace {

// width × height × c when it fits in 64 bits.
std::optional<std::uint64_t> shape_bytes(const raster::DynamicImage& image, std::uint64_t c) {
  std::uint64_t n;
  // The two sides are widened first and their product fits in 64 bits, so the factor c is the one
  // step that needs an overflow check.
  if (__builtin_mul_overflow(std::uint64_t{image.width()} * image.height(), c, &n))
    return std::nullopt;
  return n;
}

}  // namespace

bool native_zero_byte_image(const raster::DynamicImage& image, std::uint64_t channels) {
  const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
  // The cap bounds the byte scan below: 256 × 256 pixels are scanned, 257 × 256 are not. An empty
  // image also gives false.
  if (pixels == 0 || pixels > 65536) return false;
  const auto n = shape_bytes(image, channels);
  const auto bytes = image.as_bytes();
  if (!n || image_byte_length(image) != *n || bytes.size() != *n) return false;
  for (std::uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

bool has_vectorized_native_identity_copy(const raster::DynamicImage& image, const ModeText& mode) {
  const auto c = native_byte_layout(image.variant(), mode);
  if (!c) return false;
  const auto n = shape_bytes(image, *c);
  // Sixteen bytes make one whole block: 4 × 4 "L" pixels pass, 5 × 1 "RGB" pixels (15 bytes) do
  // not.
  return n && *n >= 16 && image_byte_length(image) == *n;
}

Result<std::optional<raster::DynamicImage>> native_copy_image_bytes(const raster::DynamicImage& image,
                                                                    const ModeText& mode) {
  const auto c = native_copy_layout(image.variant(), mode);
  if (!c) return std::nullopt;
  const auto n = shape_bytes(image, *c);
  const auto src = image.as_bytes();
  if (!n || image_byte_length(image) != *n || src.size() != *n) return std::nullopt;
  auto out = raster::zeroed_bytes(static_cast<std::size_t>(*n));
  if (!out) return fail(out.error());
  // memcpy needs valid pointers even for a length of 0, and an empty buffer may have none.
  if (*n != 0) std::memcpy(out->data(), src.data(), src.size());
  record_pipeline_operation_path(PATH_NATIVE_COPY);
  // Blocks and tail are computed from the length: 50 bytes give 3 blocks and a tail of 2.
  record_pipeline_operation_vector_blocks(*n / 16);
  record_pipeline_operation_scalar_tail(*n % 16);
  // An empty image is copied as an empty image.
  auto r = image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(*out),
                                                      *c, *n == 0);
  if (!r) return fail(r.error());
  return std::optional<raster::DynamicImage>(std::move(*r));
}

Result<raster::DynamicImage> copy_or_refuse(const raster::DynamicImage& image, const ModeText& mode,
                                            std::string_view key) {
  return or_refusal(native_copy_image_bytes(image, mode), key);
}

Result<raster::DynamicImage> identity_copy(const raster::DynamicImage& image, const ModeText& mode,
                                           std::string_view key) {
  auto copy = copy_or_refuse(image, mode, key);
  if (!copy) return copy;
  return image::preserve_mode(image.variant(), std::move(*copy));
}

}  // namespace quarne::compute::pool_simd

#include "quarne/compute/pool_cpu/ops/filter_source.h"

#include <cstring>

#include "quarne/resample/resize.h"

namespace quarne::compute::pool_cpu::ops::filter {

Result<std::optional<DynamicImage>> eight_bit_copy(const DynamicImage& image) {
  if (byte_channels(image.variant()) != 0) return std::optional<DynamicImage>{};
  if (image.variant() == DynamicVariant::ImageLuma16) {
    auto l = image.to_luma8();
    if (!l) return fail(std::move(l.error()));
    return std::optional<DynamicImage>(DynamicImage(std::move(*l)));
  }
  auto e = resample::to_8bit_form(image);
  if (!e) return fail(std::move(e.error()));
  return std::optional<DynamicImage>(std::move(*e));
}

bool uniform_pixels(std::span<const std::uint8_t> bytes, unsigned c) {
  if (c == 0 || bytes.size() < c || bytes.size() % c != 0) return false;
  for (std::size_t i = c; i < bytes.size(); i += c)
    if (std::memcmp(bytes.data(), bytes.data() + i, c) != 0) return false;
  return true;
}

}  // namespace quarne::compute::pool_cpu::ops::filter

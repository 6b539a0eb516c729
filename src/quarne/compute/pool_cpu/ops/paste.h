// CPU entry of Paste: a source image written into the destination at a
// position, copied or blended through a mask. Native routes work on the
// images' own bytes; the general route goes through RGBA (or 16-bit grey)
// working copies.
#pragma once
#include <optional>
#include <string_view>

#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/image/image.h"

namespace quarne::compute::pool_cpu::ops::effects {

EntryResult paste(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

// Bytes per pixel with which a mode is handled on its own bytes in a storage.
std::optional<unsigned> paste_native_channels(Mode mode, DynamicVariant storage);

// A mask usable on its own bytes: the value of pixel i is byte i × channels + value_channel.
struct PasteMaskPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  SharedPixels pixels;
  unsigned channels = 1;
  unsigned value_channel = 0;
  bool premultiplied = false;
};
Result<std::optional<PasteMaskPixels>> paste_mask_pixels(const Image& mask, bool from_alpha);

// One byte through the mask: (s·m + d·(255 − m) + 127) / 255.
inline std::uint8_t blend_byte(unsigned s, unsigned d, unsigned m) {
  return static_cast<std::uint8_t>(((s * m + d * (255 - m) + 127) * 32897u) >> 23);
}
// A premultiplied source over d: s + d·(255 − m)/255, saturating at 255.
inline std::uint8_t blend_premultiplied(unsigned s, unsigned d, unsigned m) {
  const unsigned t = d * (255 - m) + 128;
  const unsigned v = ((t + (t >> 8)) >> 8) + s;
  return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

}  // namespace quarne::compute::pool_cpu::ops::effects

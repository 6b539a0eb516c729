#include "quarne/compute/pool_gpu/native_entry.h"

#include <array>

namespace quarne::compute::pool_gpu {

// No native path is built yet: each entry leaves the batch to the general
// road.
NativeOutcome native_rgb_crop(const NativeRequest&) { return NativeOutcome::not_applicable(); }
NativeOutcome native_rgb_luma_merge(const NativeRequest&) {
  return NativeOutcome::not_applicable();
}
NativeOutcome native_masked_byte_paste(const NativeRequest&) {
  return NativeOutcome::not_applicable();
}
NativeOutcome native_hsv_pad(const NativeRequest&) { return NativeOutcome::not_applicable(); }
NativeOutcome native_rgb_to_rgba_paste(const NativeRequest&) {
  return NativeOutcome::not_applicable();
}
NativeOutcome native_byte_paste(const NativeRequest&) { return NativeOutcome::not_applicable(); }
NativeOutcome native_composite(const NativeRequest&) { return NativeOutcome::not_applicable(); }
NativeOutcome native_put_alpha(const NativeRequest&) { return NativeOutcome::not_applicable(); }
NativeOutcome native_byte_op(const NativeRequest&) { return NativeOutcome::not_applicable(); }
NativeOutcome native_flip(const NativeRequest&) { return NativeOutcome::not_applicable(); }
NativeOutcome native_transpose(const NativeRequest&) { return NativeOutcome::not_applicable(); }

std::uint8_t gpu_native_flip_format(std::uint32_t storage_kind, ModeView mode) {
  const auto is = [&](std::string_view m) { return mode && *mode == m; };
  switch (storage_kind) {
    case 0:
      if (!mode || is("L")) return 1;
      if (is("1")) return 0;
      if (is("P")) return 2;
      return NATIVE_FLIP_NONE;
    case 1:
      if (!mode || is("LA")) return 3;
      if (is("PA")) return 4;
      return NATIVE_FLIP_NONE;
    case 2: return !mode || is("RGB") ? 5 : NATIVE_FLIP_NONE;
    case 3: return !mode || is("RGBA") ? 6 : NATIVE_FLIP_NONE;
    default: return NATIVE_FLIP_NONE;
  }
}

std::string_view native_flip_refusal(std::uint8_t format) {
  static constexpr std::array<std::string_view, 7> TEXTS = {
      "native byte Flip exceeds adapter or shader limits",
      "native L Flip exceeds adapter or shader limits",
      "native palette-index Flip exceeds adapter or shader limits",
      "native LA Flip exceeds adapter or shader limits",
      "native PA Flip exceeds adapter or shader limits",
      "native RGB Flip exceeds adapter or shader limits",
      "native RGBA Flip exceeds adapter or shader limits",
  };
  return format < TEXTS.size() ? TEXTS[format] : std::string_view{};
}

}  // namespace quarne::compute::pool_gpu

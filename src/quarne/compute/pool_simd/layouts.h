// Byte layouts the vectorised kernels take: which (storage variant, tracked
// mode) pairs each family of kernels handles exactly, and with how many
// channels. Every table refuses what it does not list; modes compare byte
// for byte.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarne/compute/backend.h"
#include "quarne/compute/mod.h"
#include "quarne/mode.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

using raster::DynamicVariant;

enum class AlphaClass : std::uint8_t { None, Alpha };

struct AlphaLayout {
  std::uint8_t channels = 0;
  AlphaClass alpha = AlphaClass::None;
  friend bool operator==(const AlphaLayout&, const AlphaLayout&) = default;
};

struct BilinearLayout {
  std::uint8_t channels = 0;
  AlphaClass alpha = AlphaClass::None;
  std::uint8_t alpha_index = 0;  // meaningful with an alpha only
  friend bool operator==(const BilinearLayout&, const BilinearLayout&) = default;
};

struct PasteLayout {
  std::optional<Mode> mode;  // the mode pasted pixels must have
  std::uint8_t channels = 0;
  friend bool operator==(const PasteLayout&, const PasteLayout&) = default;
};

struct PasteMaskLayout {
  std::uint8_t mode_length = 0;
  std::uint8_t alpha_index = 0;
  bool premultiplied = false;
  bool bilevel = false;
  friend bool operator==(const PasteMaskLayout&, const PasteMaskLayout&) = default;
};

// Kernels that move whole pixels (copy, crop, flip, transpose, nearest ...).
std::optional<std::uint8_t> native_copy_layout(DynamicVariant v, const ModeText& mode);
// The storage's own byte modes (identity copies, blur radii, posterize, solarize).
std::optional<std::uint8_t> native_byte_layout(DynamicVariant v, const ModeText& mode);
// Kernels that mix neighbouring samples.
bool native_filter_byte_layout(DynamicVariant v, const ModeText& mode);
std::optional<std::uint8_t> native_draw_layout(DynamicVariant v, const ModeText& mode);
// Bytes per pixel for rotation.
std::optional<std::uint8_t> native_rotate_layout(DynamicVariant v, const ModeText& mode);
std::optional<AlphaLayout> native_reduce_layout(DynamicVariant v, const ModeText& mode);
std::optional<AlphaLayout> native_fit_layout_for_image(DynamicVariant v, const ModeText& mode);
std::optional<BilinearLayout> native_affine_bilinear_layout(DynamicVariant v, const ModeText& mode);
// The channel count a mode implies whatever the storage.
std::optional<std::uint8_t> logical_byte_channels(Mode m);
std::optional<PasteLayout> native_paste_layout(DynamicVariant v, const ModeText& mode);
std::optional<PasteLayout> native_put_data_layout(DynamicVariant v, Mode data_mode,
                                                  const ModeText& mode);
// Whether image really holds pixels of this paste layout, byte for byte.
bool native_paste_actual_layout(const raster::DynamicImage& image, const PasteLayout& layout);
std::optional<PasteMaskLayout> native_paste_mask_layout(std::optional<Mode> mask_mode,
                                                        std::uint8_t alpha_mask_flag);

// Byte length of an image's samples (sample count × sample width).
std::uint64_t image_byte_length(const raster::DynamicImage& image);

}  // namespace quarne::compute::pool_simd

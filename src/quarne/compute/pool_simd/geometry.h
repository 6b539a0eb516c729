// Pure size and index helpers of the vectorised geometry adapters: nearest
// index maps, the block structure of a reduce, the channel count of pad and
// cover, the inverse map and output size of a rotation, and the 16-bit grey
// copy test. The support contracts ask the same routines the adapters run,
// so admission and execution agree.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "quarne/compute/mod.h"
#include "quarne/ops/params.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// Source index of every target position of one axis (nearest sampling), or
// none when either length is 0. The position advances by repeated addition.
std::optional<std::vector<std::uint64_t>> resize_nearest_indices(std::uint32_t source,
                                                                 std::uint32_t target);

struct NativeReduceBlock {
  bool present = false;
  std::uint32_t multiplier = 0;  // floor(2^32 / (256 × pixels))
  std::uint32_t rounding = 0;    // pixels / 2
};

// How a reduce by (factor_x, factor_y) cuts the source into blocks.
struct NativeReduceGeometry {
  std::uint64_t width = 0;
  std::uint64_t factor_x = 0, factor_y = 0;
  std::uint64_t full_columns = 0, full_rows = 0;
  std::uint64_t remainder_columns = 0, remainder_rows = 0;
  std::uint64_t covered_width = 0, covered_height = 0;
  NativeReduceBlock full, right, bottom, corner;

  // None for a zero factor or when a block that occurs exceeds 2^24 − 1 pixels.
  static std::optional<NativeReduceGeometry> create(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t factor_x,
                                                    std::uint32_t factor_y);
};

// Channel count of the pad and cover adapters for a storage and tracked mode.
std::optional<std::uint8_t> native_pad_channels_for_image(raster::DynamicVariant v,
                                                          const ModeText& mode);
// The same for a shape kind (0 to 3 as the first four storages; 4 and 5 none).
std::optional<std::uint8_t> native_pad_channels_for_shape(std::uint8_t kind, const ModeText& mode);

struct NativeRotateGeometry {
  // Inverse map: output (x, y) samples source (a·x + b·y + c, d·x + e·y + f).
  double a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
  std::uint32_t width = 0, height = 0;
};

// The angle of a rotation reduced to [0, 360]: fmod(angle, 360), plus 360
// when negative (so a tiny negative angle becomes 360 itself).
double rotate_turn(double angle);

// The inverse map and output size of a rotation by angle degrees, the CPU
// rotation's own; none for a non-finite input or an expanded size that does
// not fit 32 bits.
std::optional<NativeRotateGeometry> simd_rotate_geometry(std::uint32_t width, std::uint32_t height,
                                                         bool expand,
                                                         const std::optional<FloatPair>& center,
                                                         const std::optional<FloatPair>& translate,
                                                         double angle);

// Whether a 16-bit grey image, tracked as absent or the "I;16" family, holds
// exactly width × height samples.
bool has_valid_luma16_copy_bytes(const raster::DynamicImage& image, const ModeText& mode);

// The tracked mode is absent or one of the 16-bit grey names.
bool is_luma16_mode(const ModeText& mode);

}  // namespace quarne::compute::pool_simd

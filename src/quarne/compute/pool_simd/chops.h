// The fifteen two-image channel operations on 16-byte vectors: the layout
// rule, the out-of-place kernels and the SIMD adapters. a is a byte of the
// image the operation applies to, b the byte at the same offset of the
// operation's second image; every result equals the CPU reference.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "quarne/compute/mod.h"
#include "quarne/compute/pool_cpu/ops/chops_kernels.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

using pool_cpu::ops::chops::ByteRule;

// Channel count of a pair the channel kernels combine byte for byte.
std::optional<std::uint8_t> native_chops_layout(raster::DynamicVariant v, const ModeText& mode);

// out[i] = apply_rule(rule, a[i], b[i]) over n bytes, 16 a step; the last
// n mod 16 bytes go through a zero-filled block, so nothing past the three
// buffers is read or written.
void chops_rule_bytes(ByteRule rule, const std::uint8_t* a, const std::uint8_t* b,
                      std::uint8_t* out, std::size_t n);

// One row of the scaled Add / Subtract: 8 samples a step in 32-bit floats,
// u = (a ± b) / scale + offset; the row's last n mod 8 samples one by one.
void chops_affine_row(bool subtract, const std::uint8_t* a, const std::uint8_t* b,
                      std::uint8_t* out, std::size_t n, float scale, float offset);

// The out-of-place kernels; none is a refusal (layouts, sizes, parameters).
// A failed allocation is an error.
Result<std::optional<raster::DynamicImage>> native_chops_rule(ByteRule rule,
                                                              const raster::DynamicImage& first,
                                                              const raster::DynamicImage& second,
                                                              const ModeText& mode);
Result<std::optional<raster::DynamicImage>> native_chops_affine(
    bool subtract, const raster::DynamicImage& first, const raster::DynamicImage& second,
    const ModeText& mode, double scale, double offset);

// In-place kernels for buffers a batch owns; false leaves every byte as it was.
// Saturating add (subtract = false) or subtract of second into first.
bool native_chops_bytewise_in_place(raster::DynamicImage& first, const raster::DynamicImage& second,
                                    const ModeText& mode, bool subtract);
// The scaled rule into first's own buffer.
bool native_chops_affine_in_place(raster::DynamicImage& first, const raster::DynamicImage& second,
                                  const ModeText& mode, bool subtract, double scale, double offset);
// Multiply (screen = false) or Screen of b into a; the caller matched the layouts.
bool apply_native_blend_rows_in_place(std::span<std::uint8_t> a, std::span<const std::uint8_t> b,
                                      std::uint32_t width, std::uint32_t height, std::uint8_t c,
                                      bool screen);

}  // namespace quarne::compute::pool_simd

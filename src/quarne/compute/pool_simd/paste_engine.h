// The vectorised paste engine: the clipping rule that turns a pasted box into
// the rectangle landing inside the destination, and the engines that copy a
// planned region, or blend it in through a mask, on a caller-owned buffer.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

namespace quarne::compute::pool_simd {

struct NativePasteRegion {
  std::uint64_t src_x = 0, src_y = 0;
  std::uint64_t dst_x = 0, dst_y = 0;
  std::uint64_t width = 0, height = 0;
  friend bool operator==(const NativePasteRegion&, const NativePasteRegion&) = default;
};

// The part of a box of (src_width, src_height) placed at (x, y) that lies in
// a destination of (dst_width, dst_height); none when nothing overlaps.
std::optional<NativePasteRegion> native_paste_region(std::uint32_t dst_width,
                                                     std::uint32_t dst_height,
                                                     std::uint32_t src_width,
                                                     std::uint32_t src_height, std::int32_t x,
                                                     std::int32_t y);

struct NativePastePlan;

// One 8-lane group (byte i of the word is lane i) blended through mask m:
// (s·m + d·(255 − m) + 127) / 255, and the premultiplied form
// s + round(d·(255 − m) / 255), saturating at 255. Both equal the CPU's bytes.
std::uint64_t native_paste_blend_vector8(std::uint64_t src8, std::uint64_t dst8,
                                         std::uint64_t mask8);
std::uint64_t native_paste_preblend_vector8(std::uint64_t src8, std::uint64_t dst8,
                                            std::uint64_t mask8);

// Runs the plan on an image of whole-byte pixels in dst (read and written in
// place). False when a buffer does not match the plan, the region leaves
// either image or a size overflows: nothing is then written or recorded.
// True records the path and counts in the open telemetry record.
bool native_paste_apply(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
                        std::optional<std::span<const std::uint8_t>> mask,
                        std::uint64_t dst_width, std::uint64_t dst_height,
                        const NativePastePlan& plan);

// The same paste written into out, a buffer of dst's length other than dst:
// out receives dst's bytes with the paste applied, each byte written once.
// On false nothing of out is written.
bool native_paste_apply_into(std::span<std::uint8_t> out, std::span<const std::uint8_t> dst,
                             std::span<const std::uint8_t> src,
                             std::optional<std::span<const std::uint8_t>> mask,
                             std::uint64_t dst_width, std::uint64_t dst_height,
                             const NativePastePlan& plan);

// The same for 16-bit grey samples ("I;16" layout): whole samples are copied,
// kept or blended with the CPU's rules.
bool native_paste_luma16_apply(std::span<std::uint16_t> dst, std::span<const std::uint16_t> src,
                               std::optional<std::span<const std::uint8_t>> mask,
                               std::uint64_t dst_width, std::uint64_t dst_height,
                               const NativePastePlan& plan);

}  // namespace quarne::compute::pool_simd

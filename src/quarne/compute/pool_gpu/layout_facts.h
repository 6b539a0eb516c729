// The byte layouts a GPU batch may run on instead of RGBA transport words:
// packed grey samples four to a word, grey-alpha byte pairs, packed RGB
// bytes, 16-bit grey words. Decided once per batch by the policy; the
// chunked execution, preparation and encoding take them as proven.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quarne/compute/pool_gpu/admission.h"

namespace quarne::compute::pool_gpu {

struct GpuLayoutFacts {
  bool packed_luma_point = false;
  bool packed_luma_put_data = false;
  bool packed_luma_order_filters = false;
  bool packed_filters = false;
  bool packed_luma_pad = false;
  bool packed_la_pad = false;
  bool packed_luma_transform = false;
  bool native_la_transform = false;
  bool native_rgb_input = false;
  bool native_colorize = false;
  bool native_convert_l_to_rgba = false;
  std::uint32_t native_cover_channels = 0;  // 0: no native Cover
  bool native_extract_band = false;
  std::uint32_t extract_band_channels = 0;
  bool native_grayscale_rgb = false;
  bool sharpness_l_native_switch = false;
  bool sharpness_la_native_switch = false;
  bool sharpness_rgb_native_switch = false;
  bool native_rgb_reduce = false;
  std::uint32_t native_expand_channels = 0;  // 0: no native Expand
  bool output_only_constant = false;
  bool native_luma16 = false;
  // ... through a filtered Resize, whose shaders read each word as the
  // sample's value: the words travel without the big-endian byte swap.
  bool native_luma16_values = false;
  bool native_luma16_convert = false;
  bool native_luma16_paste = false;

  // Some layout other than the standard RGBA transport is in use.
  bool any() const;
  bool operator==(const GpuLayoutFacts&) const = default;
};

// The facts of the normalised batch `ops` on the image. `caller_ops` is the
// batch as handed in; `eval_from_autocontrast` says that the batch's Eval is
// a lowered Autocontrast.
GpuLayoutFacts gpu_layout_facts(std::span<const PipelineOp> ops,
                                std::span<const PipelineOp> caller_ops,
                                const raster::DynamicImage& image, ModeView mode,
                                bool eval_from_autocontrast);

// Runs the dispatch planners of the packed layouts against the adapter's
// per-dimension workgroup limit. A failing planner clears its layout; the
// packed Pads, order statistics and native filters refuse the batch with
// "adapter workgroup limit" instead (after their debug record).
std::optional<std::string> gpu_packed_layout_refusal(GpuLayoutFacts& facts,
                                                     std::span<const PipelineOp> ops,
                                                     const raster::DynamicImage& image,
                                                     ModeView mode, std::uint32_t limit);

}  // namespace quarne::compute::pool_gpu

/*
 * Replaces pixels by whole-pixel copies taken from randomly drawn source positions, and publishes
 * the operation's table row with its admission rules. The adapter first proves layout and byte
 * length, then picks a route from the length and the distance: nothing to do, plain copy,
 * identity, or a gather through a map. The identity and gather routes go through the CPU helpers
 * with the operation's generator handle, while the other two make no draws. The two rules judge
 * layout and length from an image or from its shape alone, so an operation can be routed before
 * any pixel is touched.
 */
#include "quarne/compute/pool_simd/spread.h"

#include <cstring>

#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/compute/pool_cpu/ops/spread_noise.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/paste_admission.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raster/buffer.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

using pool_cpu::ops::expect_op;
using raster::DynamicImage;
namespace effects = pool_cpu::ops::effects;

Result<DynamicImage> simd_effect_spread(const DynamicImage& image, const PipelineOp& op,
                                        const ModeText& mode) {
  auto r = expect_op<op::EffectSpread>(op);
  if (!r) return fail(r.error());
  const auto c = native_copy_layout(image.variant(), mode);
  if (!c) return fail(refusal("EffectSpread"));
  const std::uint32_t w = image.width(), h = image.height();
  std::uint64_t len;
  // The product w · h of two 32-bit values fits in 64 bits, so only the factor for the channels
  // can overflow.
  if (__builtin_mul_overflow(std::uint64_t{w} * h, std::uint64_t{*c}, &len))
    return fail(ZudError::value("SIMD EffectSpread image length overflow"));
  if (image_byte_length(image) != len) return fail(refusal("EffectSpread"));
  const auto bytes = image.as_bytes();
  const auto distance = static_cast<std::uint32_t>((*r)->distance);

  // This memory is uninitialised: a route that goes on to the wrapping step below must have
  // written all len bytes.
  auto out = raster::uninit_bytes(bytes.size());
  if (!out) return fail(out.error());
  if (len == 0) {
    record_pipeline_operation_path(PATH_SCALAR_CONTROL);
  } else if (distance == 0) {
    const auto counts = copy_native_bytes(bytes, *out);
    if (!counts) return fail(ZudError::internal("SIMD EffectSpread shape mismatch"));
    record_pipeline_operation_path(PATH_NATIVE_COPY);
    record_pipeline_operation_vector_blocks(counts->vector_blocks);
    record_pipeline_operation_scalar_tail(counts->tail_bytes);
  } else if (distance == 1) {
    // Every pixel stays; only the generator moves on, 2·w·h draws.
    if (auto a = effects::effect_spread_advance_identity_rng(w, h, (*r)->draws.get()); !a)
      return fail(a.error());
    record_pipeline_operation_path(PATH_NATIVE_IDENTITY);
    record_pipeline_operation_scalar_tail(0);
    // Returning the clone here leaves the uninitialised output unread.
    return image.clone();
  } else {
    // The CPU's draws under the generator's lock (which is held for that
    // loop only); distances of 2^31 and more are refused there before any draw.
    auto map = effects::effect_spread_mapping(w, h, distance, (*r)->draws.get());
    if (!map) return fail(map.error());
    // The map holds one source index per pixel. A shorter map would leave output bytes unwritten
    // and a longer one would write past the end.
    if (map->size() != len / *c) return fail(ZudError::internal("SIMD EffectSpread shape mismatch"));
    const std::size_t n = *c;
    // Output pixel i takes source pixel map[i]: with 3 channels and map[5] = 2, bytes 6..8 go to
    // 15..17. Reads come from the input, not from the output, so a source may be used several
    // times.
    for (std::size_t i = 0; i < map->size(); ++i)
      std::memcpy(out->data() + i * n, bytes.data() + std::size_t{(*map)[i]} * n, n);
    record_pipeline_operation_vector_blocks(map->size());
    record_pipeline_operation_scalar_tail(0);
    record_pipeline_operation_path(PATH_VECTOR);
  }
  auto img = image_utils::raw_bytes_to_image_with_empty(w, h, std::move(*out), *c, true);
  if (!img) return fail(img.error());
  return image::preserve_mode(image.variant(), std::move(*img));
}

namespace {

bool spread_image_rule(const DynamicImage& image, const PipelineOp&, const ModeText& mode) {
  const auto cl = native_copy_layout(image.variant(), mode);
  if (!cl) return false;
  // An image with a zero side is taken only if it holds no bytes.
  if (image.width() == 0 || image.height() == 0) return image_byte_length(image) == 0;
  return exact_length_for(image, *cl);
}

// The image rule's whole-pixel layout, "RGBX" included: a shape rule that
// refused it would fail a batch pinned to this back end that runs.
bool spread_shape_rule(const SimdShape& s, const PipelineOp&, const ModeText& mode) {
  const auto c = shape_native_copy_channels(s.kind, mode);
  return c && (s.empty() || product32(s, *c));
}

constexpr SimdOp ROWS[] = {
    {OpKind::EffectSpread, simd_effect_spread, spread_image_rule, spread_shape_rule},
};

}  // namespace

std::span<const SimdOp> spread_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd

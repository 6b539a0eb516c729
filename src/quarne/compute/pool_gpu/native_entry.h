// The native fast paths the batch policy tries before the general road:
// one-operation batches that run on the image's own stored bytes instead of
// RGBA transport words. Each entry answers "not applicable" (the policy goes
// on), a refusal with its worded reason (the policy hands the batch to the
// host), or the path's result or error (the batch ends with it).
//
// The entries are tried in the order of the two groups below. Until a path
// is built its entry answers "not applicable", so the batch takes the
// general road or the host.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/aux_images.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

class GpuInner;

// What a fast path was handed: the normalised batch, its source, the mode
// text and the gathered auxiliary images. `capacity` is the batch's pixel
// capacity, known to the second group only (0 for the first).
struct NativeRequest {
  GpuInner& gpu;
  std::span<const PipelineOp> ops;
  const raster::DynamicImage& image;
  ModeView mode;
  std::span<const AuxiliaryImages> aux;
  std::uint64_t capacity = 0;
};

struct NativeOutcome {
  enum class Kind : std::uint8_t { NotApplicable, Refused, Done };
  Kind kind = Kind::NotApplicable;
  std::string reason;  // Refused
  std::optional<Result<raster::DynamicImage>> result;  // Done

  static NativeOutcome not_applicable() { return {}; }
  static NativeOutcome refused(std::string why) { return {Kind::Refused, std::move(why), {}}; }
  static NativeOutcome done(Result<raster::DynamicImage> r) {
    return {Kind::Done, {}, std::move(r)};
  }
};

using NativePath = NativeOutcome (*)(const NativeRequest&);

// ---- first group (before the capacity estimate), in this order ---------------------
NativeOutcome native_rgb_crop(const NativeRequest& r);
NativeOutcome native_rgb_luma_merge(const NativeRequest& r);
NativeOutcome native_masked_byte_paste(const NativeRequest& r);
NativeOutcome native_hsv_pad(const NativeRequest& r);
inline constexpr NativePath NATIVE_FIRST_GROUP[] = {native_rgb_crop, native_rgb_luma_merge,
                                                    native_masked_byte_paste, native_hsv_pad};

// ---- second group (after the capacity estimate), in this order ---------------------
NativeOutcome native_rgb_to_rgba_paste(const NativeRequest& r);
NativeOutcome native_byte_paste(const NativeRequest& r);
NativeOutcome native_composite(const NativeRequest& r);
NativeOutcome native_put_alpha(const NativeRequest& r);
NativeOutcome native_byte_op(const NativeRequest& r);
// A lone Flip, Mirror or Transpose on the image's own bytes.
NativeOutcome native_flip_transpose(const NativeRequest& r);
inline constexpr NativePath NATIVE_SECOND_GROUP[] = {
    native_rgb_to_rgba_paste, native_byte_paste, native_composite,
    native_put_alpha,         native_byte_op,    native_flip_transpose};

}  // namespace quarne::compute::pool_gpu

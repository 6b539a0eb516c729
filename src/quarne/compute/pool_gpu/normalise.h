// The rewrite of a GPU batch into an equivalent, cheaper one before it is
// admitted: identity operations dropped, runs of point tables, transposes
// and border crops folded, a lone autocontrast turned into its table, a
// constant image's blur into a copy, and geometry lowered to the few kinds
// the device runs directly. Also where a batch is cut in two at a change of
// mode, and how the telemetry of the two halves is merged.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarne/compute/mod.h"
#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/telemetry.h"

namespace quarne::compute::pool_gpu {

struct NormalisedBatch {
  std::vector<PipelineOp> ops;
  // Nothing is left to compute: only identity operations were present, or
  // the batch's transposes cancelled out.
  enum class Exit : std::uint8_t { None, IdentityOnly, NativeCopy };
  Exit exit = Exit::None;
  // The batch's one Eval is a lowered Autocontrast.
  bool eval_from_autocontrast = false;
  // A leading PutPixel absorbed into the upload of an LA Sharpness.
  std::optional<SharpnessPutPixel> la_patch;
};

// The whole rewrite, in order. Errors are those of the autocontrast table.
Result<NormalisedBatch> normalise_gpu_batch(std::span<const PipelineOp> ops,
                                            const raster::DynamicImage& image, ModeView mode);

// ---- single steps (the rewrite runs them in this order) -----------------------------

// Sharpness 1.0 and Reduce 1 × 1 dropped.
std::vector<PipelineOp> drop_identity_ops(std::span<const PipelineOp> ops);
// Runs of point operations composed into one Eval (storage kinds 0-3 in
// their natural mode only), when the device runs Eval at all.
bool eval_has_shader();
std::vector<PipelineOp> fold_point_tables(std::span<const PipelineOp> ops,
                                          raster::DynamicVariant storage, ModeView mode,
                                          bool eval_on_device);
// The single method of applying `first` then `second`; none for the identity.
std::optional<TransposeMethod> compose_transposes(std::optional<TransposeMethod> first,
                                                  TransposeMethod second);
std::vector<PipelineOp> fold_transposes(std::span<const PipelineOp> ops);
std::vector<PipelineOp> merge_crop_borders(std::span<const PipelineOp> ops);
// Thumbnail, Contain, Cover, Scale, identity Fit, Rotate and affine
// Transform lowered to resizes, reduces, transposes, copies and perspective
// transforms; tall float resizes cut into their vertical pass first.
std::vector<PipelineOp> lower_gpu_geometry(std::span<const PipelineOp> ops,
                                           const raster::DynamicImage& image, ModeView mode);

// ---- mode-change split ---------------------------------------------------------------

// The index i of the operation after which the batch is cut (the first half
// runs operations 0..i): the first change of mode before the last operation
// (gpu_nonterminal_mode_change); for an "F" image, after the first of two
// or more Resizes. The second half runs under the mode the batch tracks
// after operation i (tracked_mode_after_op).
std::optional<std::size_t> gpu_split_index(std::span<const PipelineOp> ops, ModeView mode);

// The telemetry cells one half leaves (taken from the thread, so cleared).
struct HalfTelemetry {
  std::optional<BackendOverride> override_;
  std::optional<Counter> dispatch;
  std::optional<ResourceTelemetry> resource;
};
HalfTelemetry take_half_telemetry();
// Writes the merge of the two halves back to the thread: the reason of the
// second half's override, else the first's, under the back end "gpu" when
// either half ran on the device; dispatch counts add; resource records fold.
void restore_merged_telemetry(HalfTelemetry first, HalfTelemetry second);

}  // namespace quarne::compute::pool_gpu

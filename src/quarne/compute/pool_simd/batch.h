// The state of one SIMD batch and the helpers its routes share: the current
// image (none while the input is still current), the tracked mode, the
// resource record and the adapters it runs, by kind.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarne/compute/mod.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/telemetry.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

class BatchState {
 public:
  BatchState(const SimdAdapters& adapters, const raster::DynamicImage& input, ModeText tracked);

  const SimdAdapters& adapters() const { return adapters_; }
  // The image the next operation reads.
  const raster::DynamicImage& x() const { return current_ ? *current_ : input_; }
  const raster::DynamicImage& input() const { return input_; }
  bool owns_current() const { return current_.has_value(); }
  const ModeText& tracked() const { return tracked_; }
  ResourceTelemetry& resource() { return res_; }

  // The support contract for op on image under the tracked mode, and an
  // adapter for its kind in this batch.
  bool supports(const raster::DynamicImage& image, const PipelineOp& op) const;

  // A new buffer from a step becomes the current image; the hand-over is
  // accounted from the image the step read.
  void accept(raster::DynamicImage next);
  // Takes the owned current image out for an in-place kernel; give_back
  // returns it. Only valid while owns_current().
  raster::DynamicImage take();
  void give_back(raster::DynamicImage image) { current_ = std::move(image); }
  void advance_mode(const PipelineOp& op);
  void add_fused(std::uint64_t n);
  // The result: the current image, or a copy of the input when no step made
  // one (any_ops: the copy is accounted as a recorded allocation).
  Result<raster::DynamicImage> finish(bool any_ops);

 private:
  const SimdAdapters& adapters_;
  const raster::DynamicImage& input_;
  std::optional<raster::DynamicImage> current_;
  ModeText tracked_;
  ResourceTelemetry res_{};
};

// The batch's refusal of an operation for the image at that point;
// batch_refusal also records the key as unsupported.
ZudError batch_refusal_error(std::string_view key);
ZudError batch_refusal(std::string_view key);

// The adapter of kind, or the adapter step's error where it has none; opens
// no record.
Result<registry::SimdOpFn> batch_adapter(const SimdAdapters& adapters, OpKind kind);

// Finishes the n innermost open records, each with path first.
void finish_records(std::size_t n, std::string_view path);

// A run of operations taken as one step: the refusal of the first one the
// batch does not support on image; a record opened for each; the end, where
// the records are finished with path (the unsupported path on an error) and
// r becomes the current image with the tracked mode past the run.
Result<void> run_supported(const BatchState& batch, const raster::DynamicImage& image,
                           std::span<const PipelineOp> run);
void begin_run_records(std::span<const PipelineOp> run);
Result<std::size_t> finish_run(BatchState& batch, Result<raster::DynamicImage> r,
                               std::span<const PipelineOp> run, std::string_view path);

}  // namespace quarne::compute::pool_simd

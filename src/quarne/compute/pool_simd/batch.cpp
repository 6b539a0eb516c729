/*
 * Carries one image through a series of operations, keeping the current image, tracked mode and
 * resource counts in step. Until a step delivers a buffer, the borrowed input is current; accept
 * then replaces it. A run taken as one step passes run_supported, has its records opened by
 * begin_run_records and ends in finish_run, which closes them and moves the state on.
 */
#include "quarne/compute/pool_simd/batch.h"

#include "common/format.h"
#include "quarne/compute/pool_simd/support.h"
#include "quarne/compute/tracked_mode.h"

namespace quarne::compute::pool_simd {

namespace {

std::uint64_t sample_count(const raster::DynamicImage& image) {
  return image.as_bytes().size() / storage_sample_width(image.tag());
}

}  // namespace

// Adapters and input are held by reference and must outlive the batch.
BatchState::BatchState(const SimdAdapters& adapters, const raster::DynamicImage& input,
                       ModeText tracked)
    : adapters_(adapters), input_(input), tracked_(std::move(tracked)) {
  const std::uint64_t bytes = input.as_bytes().size();
  res_.host_buffer_count = bytes != 0 ? 1 : 0;
  res_.host_buffer_bytes = bytes;
  res_.peak_live_host_bytes = bytes;
}

bool BatchState::supports(const raster::DynamicImage& image, const PipelineOp& op) const {
  return adapters_[op.index()] != nullptr && simd_supports_row(image, op, tracked_);
}

void BatchState::accept(raster::DynamicImage next) {
  const raster::DynamicImage& from = x();
  // Accounted before the assignment, because `from` may refer to the very image that current_ is
  // about to replace.
  account_host_buffer_boundary(res_, from.tag(), sample_count(from), next.tag(),
                               sample_count(next));
  current_ = std::move(next);
}

// Until give_back or accept follows, x() falls back to the original input.
raster::DynamicImage BatchState::take() {
  raster::DynamicImage image = std::move(*current_);
  current_.reset();
  return image;
}

void BatchState::advance_mode(const PipelineOp& op) {
  if (!keeps_tracked_mode(op)) tracked_ = tracked_mode_after_op(op, tracked_);
}

void BatchState::add_fused(std::uint64_t n) {
  std::uint64_t sum;
  // Stays at the largest 64-bit value instead of wrapping.
  res_.fused_operation_count =
      __builtin_add_overflow(res_.fused_operation_count, n, &sum) ? ~std::uint64_t{0} : sum;
}

// Moves the current image out, so call it last.
Result<raster::DynamicImage> BatchState::finish(bool any_ops) {
  if (!current_) {
    auto copy = input_.clone();
    if (!copy) return copy;
    if (!any_ops) return copy;
    record_pipeline_allocation(copy->as_bytes().size());
    accept(std::move(*copy));
  }
  raster::DynamicImage result = std::move(*current_);
  current_.reset();
  return result;
}

ZudError batch_refusal_error(std::string_view key) {
  return ZudError::not_implemented(
      common::format("SIMD does not support {} for the current image layout/mode", key));
}

ZudError batch_refusal(std::string_view key) {
  record_pipeline_operation_unsupported(key);
  return batch_refusal_error(key);
}

Result<registry::SimdOpFn> batch_adapter(const SimdAdapters& adapters, OpKind kind) {
  const auto k = static_cast<std::size_t>(kind);
  if (adapters[k] == nullptr)
    return fail(ZudError::value(common::format("SIMD: no native impl for {}", variant_key(k))));
  return adapters[k];
}

void finish_records(std::size_t n, std::string_view path) {
  for (std::size_t k = 0; k < n; ++k) {
    record_pipeline_operation_path(path);
    finish_pipeline_operation_telemetry();
  }
}

// Each operation is tested against the same image and tracked mode, not against its predecessor's
// result.
Result<void> run_supported(const BatchState& batch, const raster::DynamicImage& image,
                           std::span<const PipelineOp> run) {
  for (const PipelineOp& op : run)
    if (!batch.supports(image, op)) return fail(batch_refusal(variant_key(op)));
  return {};
}

void begin_run_records(std::span<const PipelineOp> run) {
  for (const PipelineOp& op : run) begin_pipeline_operation_telemetry(variant_key(op));
}

// The run must not be empty, since its last operation sets the mode. An error still closes every
// record but leaves image, mode and fused count as they were.
Result<std::size_t> finish_run(BatchState& batch, Result<raster::DynamicImage> r,
                               std::span<const PipelineOp> run, std::string_view path) {
  if (!r) {
    finish_records(run.size(), PATH_UNSUPPORTED);
    return fail(r.error());
  }
  finish_records(run.size(), path);
  batch.accept(std::move(*r));
  batch.add_fused(run.size());
  batch.advance_mode(run.back());
  return run.size();
}

}  // namespace quarne::compute::pool_simd

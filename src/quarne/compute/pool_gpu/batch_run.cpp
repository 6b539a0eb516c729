/*
 * Runs a list of image operations on the GPU and returns the resulting image. Before any buffers
 * are taken, run_gpu_batch settles the auxiliary images, the pixel capacity, the typed resize
 * facts, and either a tiled float resize or a per-operation plan cut into chunks. It then acquires
 * one buffer set, uploads the source into it and follows one of the two roads. Between chunks, a
 * ChunkStart carries the current size and mode code, and in_a tells which image buffer holds the
 * current pixels. Both roads end in read_gpu_result, then recycle their buffers and store
 * telemetry if it is enabled.
 */
#include "quarne/compute/pool_gpu/batch_run.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/format.h"
#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/aux_images.h"
#include "quarne/compute/pool_gpu/chunked.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/encode.h"
#include "quarne/compute/pool_gpu/general_transfer.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/planners.h"
#include "quarne/compute/pool_gpu/prepare.h"
#include "quarne/compute/pool_gpu/resource_estimate.h"
#include "quarne/compute/pool_gpu/shaping.h"
#include "quarne/compute/pool_gpu/single_chunk.h"
#include "quarne/compute/pool_gpu/tiled_f_road.h"
#include "quarne/compute/pool_gpu/work_items.h"
#include "quarne/compute/telemetry.h"
#include "common/log.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicVariant;

// WebGPU's default minimum offset alignments.
constexpr std::uint64_t PARAMS_ALIGNMENT = 256;
// The estimates, the shared cache, its upload and the chunk preparation all take this one value,
// so that their offsets agree.
constexpr std::uint64_t STORAGE_ALIGNMENT = 256;

// Compares against the room left above a, so the test itself cannot wrap. With a two below the
// maximum, b = 2 gives the exact maximum and b = 3 is clamped to it.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The shared error for an operation whose output size op_output_dims cannot give, used while
// planning and while gathering auxiliary images.
ZudError no_safe_size(const PipelineOp& op) {
  return ZudError::value(
      common::format("GPU operation '{}' has no safe source dimensions", variant_key(op)));
}

// The per-operation plan of a whole batch: estimates and work items.
struct BatchPlan {
  // One entry per operation, in batch order, so a chunk's range of operations indexes it directly.
  std::vector<std::uint64_t> bytes;
  // Parallel to bytes; plan_gpu_chunks weighs both lists when it cuts the batch.
  std::vector<std::uint64_t> work;
};

// Walks the batch once, estimating each operation at the size and mode code its predecessors
// leave: after a Resize from 100x80 to 50x40, the next operation is estimated at 50x40. The first
// operation without a size or an estimate fails the whole plan. aux needs an entry for every
// operation because it is indexed unchecked, while geometry may be empty.
Result<BatchPlan> plan_batch(std::span<const PipelineOp> ops,
                             std::span<const AuxiliaryImages> aux, std::uint32_t w, std::uint32_t h,
                             std::uint32_t mode_code, std::optional<Mode> mode,
                             std::uint64_t capacity, const TypedResizeFacts& typed,
                             std::span<const std::uint8_t> geometry) {
  BatchPlan plan;
  plan.bytes.reserve(ops.size());
  plan.work.reserve(ops.size());
  Dims size{w, h};
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const PipelineOp& op = ops[i];
    const auto out = op_output_dims(op, size.first, size.second);
    if (!out) return fail(no_safe_size(op));
    const Dims next = *out;
    ResourceEstimateInput in;
    in.second = aux[i].second.get();
    in.third = aux[i].third.get();
    in.pixel_capacity = capacity;
    in.params_alignment = PARAMS_ALIGNMENT;
    in.storage_alignment = STORAGE_ALIGNMENT;
    in.width = size.first;
    in.height = size.second;
    in.mode_code = mode_code;
    in.mode = mode;
    // The two proof flags come from facts worked out for the batch as a whole, so they are the
    // same for each operation.
    in.f64_resize_proof = gpu_typed_resize_reads_f64(typed);
    in.compact_box_proof = typed.compact_box;
    // Without a road flag the field keeps its default, which is not the same as a flag of 0: an
    // empty span leaves the choice to be worked out where it is asked.
    if (i < geometry.size()) in.transform_geometry = geometry[i] != 0;
    auto bytes = estimate_resource_bytes(op, in);
    if (!bytes) return fail(bytes.error());
    // Work depends on both the input and the output size, so it is asked before size moves on. An
    // operation with no bound fails the batch, since the cut into chunks needs a figure for each
    // one.
    const auto work =
        gpu_shader_work_items(op, size.first, size.second, next.first, next.second, mode);
    if (!work)
      return fail(ZudError::value(common::format(
          "GPU operation '{}' has no bounded shader work estimate", variant_key(op))));
    plan.bytes.push_back(*bytes);
    plan.work.push_back(*work);
    // Size and mode code advance only after both estimates have used the operation's input state.
    size = next;
    mode_code = gpu_mode_after_op(mode_code, op);
  }
  return plan;
}

// Stores a batch's resource counts with its copies and conversions. Its
// host peak counts the image, its upload, the packed inputs, the readback
// and the result as if all were live at once.
void store_batch_telemetry(ResourceTelemetry res, const SourceUpload& upload,
                           const raster::DynamicImage& image, const raster::DynamicImage& result,
                           bool staged, std::uint64_t dispatches) {
  const DynamicVariant source = image.variant();
  // With 400 bytes each for image, upload, readback and result and 256 for auxiliary data, the
  // peak is 1856. The sums saturate rather than wrap.
  res.peak_live_host_bytes =
      sat_add(sat_add(sat_add(image.as_bytes().size(), res.upload_bytes),
                      sat_add(res.auxiliary_bytes, res.readback_bytes)),
              result.as_bytes().size());
  const bool uploaded = upload.transport != SourceTransport::None;
  // Ranges from 0 to 2: one copy for an upload, when there was one, and one for a staging buffer.
  res.full_frame_copy_count = (uploaded ? 1 : 0) + (staged ? 1 : 0);
  // The native layouts convert nothing; the numeric 16-bit words and the
  // standard transport from other storage convert the source.
  const bool converted = upload.transport == SourceTransport::Luma16Numeric ||
                         (upload.transport == SourceTransport::Standard &&
                          source != DynamicVariant::ImageRgba8 &&
                          source != DynamicVariant::ImageLuma16);
  res.mode_conversion_count = converted ? 1 : 0;
  store_pipeline_resource_telemetry(res);
  record_pipeline_dispatch_count(dispatches);
}

// The tiled road of a float resize, on the uploaded source, to the result
// read back in the standard transport.
Result<raster::DynamicImage> finish_tiled_f_batch(GpuInner& gpu, BufferPool set,
                                                  const TiledFResize& tiled,
                                                  std::span<const PipelineOp> ops,
                                                  const raster::DynamicImage& image,
                                                  const SourceUpload& upload,
                                                  std::optional<Mode> mode,
                                                  std::uint64_t upload_bytes) {
  const auto [w, h] = image.dimensions();
  // The set is owned by this function, having been moved in, and holds the uploaded source that
  // the tiles read.
  auto road = run_gpu_tiled_f_resize(gpu, set, tiled, w, h);
  if (!road) return fail(road.error());
  // Only the byte count is set; the transport keeps its default, as a tiled result has no native
  // layout to choose.
  ResultReadback readback;
  readback.bytes = road->readback_bytes;
  // A tiled batch is a single Resize, so the mode code after ops[0] is the mode code of the
  // result.
  auto out = read_gpu_result(gpu, road->target.buffer(), readback, ops, image.variant(),
                             gpu_mode_after_op(execution_mode_code(image.variant(), mode), ops[0]),
                             mode, road->width, road->height);
  if (!out) return out;
  // The retained size and the staging flag are taken before the moves below give both objects
  // away.
  const std::uint64_t retained = set.retained_bytes();
  const bool staged = road->target.staging.has_value();
  if (road->target.staging) gpu.recycle_staging(std::move(*road->target.staging));
  gpu.recycle_buffers(std::move(set));
  if (pipeline_telemetry_enabled()) {
    ResourceTelemetry res;
    res.upload_bytes = upload_bytes;
    res.readback_bytes = road->readback_bytes;
    res.auxiliary_bytes = road->record_bytes;
    // Parameters count as 32 bytes a submission, so 5 submissions give 160. The submission count
    // also serves as the dispatch count.
    res.parameter_bytes = 32 * road->submissions;
    res.retained_cache_bytes = retained;
    store_batch_telemetry(res, upload, image, *out, staged, road->submissions);
  }
  return out;
}

}  // namespace

// The order of the steps matters: sizes and plans are checked before buffers are acquired, the
// upload precedes both roads, and the recycling at the end is reached only after a successful
// readback.
Result<raster::DynamicImage> run_gpu_batch(GpuInner& gpu, std::span<const PipelineOp> ops,
                                           const raster::DynamicImage& image,
                                           const ModeText& mode, const GpuBatchLayout& layout,
                                           std::span<const AuxiliaryImages> gathered) {
  const GpuLayoutFacts& facts = layout.facts;
  if (auto r = gpu.ensure_healthy("GPU batch start"); !r) return fail(r.error());
  // An empty batch would have no last chunk to create a readback target, so it ends here with the
  // same error as the check after the loop.
  if (ops.empty()) return fail(ZudError::internal("GPU batch produced no readback target"));
  const auto [w, h] = image.dimensions();
  const std::uint32_t mode_code = execution_mode_code(image.variant(), mode);

  // The auxiliary images are gathered once, for the capacity and the plan;
  // spread and noise maps are drawn from the shared generator only then.
  std::vector<AuxiliaryImages> aux(gathered.begin(), gathered.end());
  // Gathered images must match the operations one to one, because the plan and each chunk's
  // subspan index them by operation position.
  if (!gathered.empty() && gathered.size() != ops.size())
    return fail(ZudError::internal("GPU operation and auxiliary-image counts differ"));
  // Each operation's images are extracted at its own input size, so size moves on only after the
  // extraction. No control canvas is passed on this path.
  if (gathered.empty()) {
    Dims size{w, h};
    for (const PipelineOp& op : ops) {
      auto a = extract_auxiliary_images(op, size.first, size.second, nullptr);
      if (!a) return fail(a.error());
      aux.push_back(std::move(*a));
      const auto out = op_output_dims(op, size.first, size.second);
      if (!out) return fail(no_safe_size(op));
      size = *out;
    }
  }
  // The capacity takes the auxiliary images into account, so it has to follow their gathering.
  auto capacity = gpu_batch_capacity(ops, w, h, aux);
  if (!capacity) return fail(capacity.error());
  // The proofs' facts of a typed batch's filtered resizes: their markers
  // and coefficient words follow from them.
  TypedResizeFacts typed;
  // A Pad with a filter other than Nearest averages pixels as a filtered resize does, so it needs
  // the proofs' facts too.
  const auto averages = [](const PipelineOp& op) {
    const auto* p = op.get_if<op::Pad>();
    return gpu_typed_resize_candidate(op) || (p != nullptr && p->filter != ResampleFilter::Nearest);
  };
  // Facts that admission worked out are reused only if they belong to these same operations and
  // this image; otherwise they are computed afresh. Batches in other modes, or without a filtered
  // resize or pad, keep the default facts.
  if (gpu_mode_is_wide(mode_code) && std::ranges::any_of(ops, averages))
    typed = layout.typed_resize != nullptr && layout.typed_resize->of(ops, image)
                ? layout.typed_resize->get()
                : gpu_typed_resize_facts(ops, image, mode);
  // A float resize whose tables are too large for one dispatch is tiled.
  const auto tiled = gpu_tiled_f_resize_choice(ops, mode, typed, w, h);
  // Stays empty on the tiled road, which returns before the chunk loop dereferences it.
  std::optional<BatchPlan> plan;
  std::vector<GpuChunk> chunks;
  if (!tiled) {
    auto p = plan_batch(ops, aux, w, h, mode_code, mode, *capacity, typed, layout.geometry);
    if (!p) return fail(p.error());
    auto c = plan_gpu_chunks(p->bytes, p->work);
    if (!c) return fail(c.error());
    plan = std::move(*p);
    chunks = std::move(*c);
  }

  // Guards the subspan taken for each chunk below. plan_batch can run before this check because it
  // bounds its own reads of geometry.
  if (!layout.geometry.empty() && layout.geometry.size() != ops.size())
    return fail(ZudError::internal("GPU operation and road counts differ"));
  GpuDevice& device = gpu.device();
  // The set's own capacity, not the requested one, is what the cache and the chunks use from here
  // on.
  auto set = gpu.acquire_buffers(*capacity);
  if (!set) return fail(set.error());
  const SourceUpload upload = choose_gpu_source_upload(ops, image, facts, mode, layout.la_patch);
  ZLOG(Debug, "compute::gpu",
       common::format("[GPU] step=upload start output_only_constant={} native_luma16={} "
                      "native_luma16_convert={} native_luma16_paste={}",
                      facts.output_only_constant, facts.native_luma16,
                      facts.native_luma16_convert, facts.native_luma16_paste));
  auto upload_bytes = upload_gpu_source(device, *set, image, upload, mode);
  if (!upload_bytes) return fail(upload_bytes.error());
  ZLOG(Debug, "compute::gpu",
       common::format("[GPU] step=upload done output_only_constant={} native_luma16={}",
                      facts.output_only_constant, facts.native_luma16));
  ZLOG(Debug, "compute::gpu", "[GPU] step=execute_batch_impl start");
  // The set is moved away here, so nothing after this branch may run for a tiled batch.
  if (tiled)
    return finish_tiled_f_batch(gpu, std::move(*set), *tiled, ops, image, upload, mode,
                                *upload_bytes);
  ZLOG(Debug, "compute::gpu",
       common::format("[GPU] batch_impl: {} ops, start dims {}x{}", ops.size(), w, h));

  // The inputs several operations share are packed and uploaded once.
  auto cache =
      GpuAuxiliaryCache::from_batch(ops, aux, mode_code, set->capacity, STORAGE_ALIGNMENT);
  if (!cache) return fail(cache.error());
  if (auto r = upload_gpu_auxiliary_cache(device, *set, *cache, STORAGE_ALIGNMENT); !r)
    return fail(r.error());
  // A transport word is 4 bytes, so 1000 cached words count as 4000. What each chunk appends for
  // itself is added in the loop.
  std::uint64_t auxiliary_bytes = 4 * cache->total_words();

  ChunkStart start;
  start.width = w;
  start.height = h;
  start.mode_code = mode_code;
  start.mode = mode;
  // Must be the same capacity the shared cache was built with, since both describe the same set.
  start.pixel_capacity = set->capacity;
  start.params_alignment = PARAMS_ALIGNMENT;
  // Worked out once from the host's source image and the whole batch, because a later chunk sees
  // only its own operations.
  start.contrast_midpoint = gpu_contrast_mean_after_exact_prefix(image, ops, mode);
  start.storage_alignment = STORAGE_ALIGNMENT;
  // A plain pointer into the local cache, which therefore has to outlive the chunk loop.
  start.cache = &*cache;
  start.facts = facts;
  start.cover_plan = layout.cover_plan;
  start.typed_resize = typed;
  start.f64_resize_proof = gpu_typed_resize_reads_f64(typed);
  start.compact_box_proof = typed.compact_box;
  const DeviceLimits limits = device.limits();
  start.max_workgroups = limits.max_compute_workgroups_per_dimension;
  start.max_binding = limits.max_storage_buffer_binding_size;
  start.max_buffer = limits.max_buffer_size;
  // True while buf_a holds the current pixels, as it does after the upload; encoding each chunk
  // returns the new value.
  bool in_a = true;
  std::uint64_t dispatches = 0, parameter_bytes = 0, readback_bytes = 0, fused = 0;
  std::uint64_t submitted = 0;
  const GpuCall call;  // the chunks wait for others' work as one call
  std::optional<ReadbackTarget> target;
  ResultReadback readback;
  // Whether a chunk wrote the interleaved bytes of a native Expand.
  bool expand_output = false;
  for (const GpuChunk& chunk : chunks) {
    // Checked before each chunk, so that no further work is prepared on a failed device and its
    // pooled buffers are not handed out again.
    if (auto failure = gpu.failure_detail()) {
      gpu.invalidate_resource_pools();
      return fail(ZudError::value(common::format("GPU device unavailable during {}: {}",
                                                 "GPU batch submission", *failure)));
    }
    // Chunk ranges are half open: start 3 and end 5 cover operations 3 and 4.
    const auto chunk_ops = ops.subspan(chunk.start, chunk.end - chunk.start);
    const auto chunk_aux =
        std::span<const AuxiliaryImages>(aux).subspan(chunk.start, chunk.end - chunk.start);
    dispatches =
        saturating_add(dispatches, gpu_dispatch_count(chunk_ops, mode, start.width,
                                                      start.height));
    // Rebased so that index 0 is the chunk's first operation, in step with chunk_ops and
    // chunk_aux.
    if (!layout.geometry.empty())
      start.geometry = layout.geometry.subspan(chunk.start, chunk.end - chunk.start);
    auto prepared = prepare_gpu_batch(gpu, *set, chunk_ops, chunk_aux, start);
    if (!prepared) return fail(prepared.error());
    parameter_bytes = saturating_add(parameter_bytes, prepared->params_bytes);
    auxiliary_bytes = saturating_add(auxiliary_bytes, prepared->params.appended_bytes());
    // Once set it stays set, so the check after the loop covers every chunk.
    expand_output = expand_output || prepared->params.expand_plan.has_value();
    auto encoder = device.create_command_encoder("gpu_batch_encoder");
    if (!encoder) return fail(ZudError::value("GPU command encoder creation failed"));
    const auto encoding = gpu_encoding_plan(chunk_ops, start.facts, prepared->params.plans(),
                                            mode, start.width, start.height);
    fused = saturating_add(fused, gpu_fused_operation_count(encoding));
    auto resolved = resolve_gpu_encoding(gpu, chunk_ops, encoding, mode);
    if (!resolved) return fail(resolved.error());
    std::vector<ObjectPtr> groups;  // alive until the submission
    auto flag = encode_gpu_batch(device, *encoder, *prepared, *resolved, *set, in_a,
                                 ROAD_MAX_WORKGROUPS_PER_DIMENSION, groups);
    if (!flag) return fail(flag.error());
    // Updated only after encoding succeeded, and before the readback below picks its buffer by it.
    in_a = *flag;
    const auto [fw, fh] = prepared->params.final_size;
    // Only the last chunk reads back. The layout is chosen from the whole batch, not just this
    // chunk's operations, and the copy is recorded before the encoder is submitted, so it runs
    // after the chunk's dispatches.
    if (chunk.end == ops.size()) {
      auto chosen = choose_gpu_result_readback(ops, facts, prepared->params, mode, fw, fh);
      if (!chosen) return fail(chosen.error());
      readback = *chosen;
      const std::uint64_t n = readback.bytes;
      GpuBuffer& current = in_a ? *set->buf_a : *set->buf_b;
      auto t = gpu.prepare_readback(current, n);
      if (!t) return fail(t.error());
      // Without a staging buffer no copy is recorded, and the result is read through the target
      // itself.
      if (t->staging) encoder->copy_buffer_to_buffer(current, 0, *t->staging->buffer, 0, n);
      readback_bytes = n;
      target = std::move(*t);
    }
    if (auto r = gpu.submit("GPU batch submission", std::move(encoder)); !r)
      return fail(r.error());
    // The chunk is waited for before the next is prepared, since they share the same buffer set.
    if (auto r = gpu.poll_device("GPU batch submission"); !r) return fail(r.error());
    ++submitted;
    std::uint64_t chunk_bytes = 0, chunk_work = 0;
    for (std::size_t i = chunk.start; i < chunk.end; ++i) {
      chunk_bytes = saturating_add(chunk_bytes, plan->bytes[i]);
      chunk_work = saturating_add(chunk_work, plan->work[i]);
    }
    ZLOG(Debug, "compute::gpu",
         common::format("[GPU] submitted chunk={} ops={}..{} resources={} bytes work={}",
                        submitted, chunk.start, chunk.end, chunk_bytes, chunk_work));
    // The output size and mode code become the next chunk's input; after the last chunk they
    // describe the result to read back.
    start.width = fw;
    start.height = fh;
    for (const PipelineOp& op : chunk_ops) start.mode_code = gpu_mode_after_op(start.mode_code, op);
  }
  if (!target) return fail(ZudError::internal("GPU batch produced no readback target"));
  ZLOG(Debug, "compute::gpu",
       common::format("[GPU] step=execute_batch_impl done final=({},{}) is_a={}", start.width,
                      start.height, in_a));
  ZLOG(Debug, "compute::gpu", "[GPU] step=readback start");

  // Interleaved Expand bytes can only be read with their channel count, so any other transport
  // would misread them.
  if (expand_output && readback.transport != ResultTransport::NativeChannels)
    return fail(ZudError::internal("GPU native Expand output is missing its channel count"));
  auto out = read_gpu_result(gpu, target->buffer(), readback, ops, image.variant(),
                             start.mode_code, mode, start.width, start.height);
  if (!out) return out;
  ZLOG(Debug, "compute::gpu", "[GPU] step=readback done");
  const std::uint64_t retained = set->retained_bytes();
  const bool staged = target->staging.has_value();
  if (target->staging) gpu.recycle_staging(std::move(*target->staging));
  gpu.recycle_buffers(std::move(*set));
  if (pipeline_telemetry_enabled()) {
    ResourceTelemetry res;
    res.upload_bytes = *upload_bytes;
    res.readback_bytes = readback_bytes;
    res.auxiliary_bytes = auxiliary_bytes;
    res.parameter_bytes = parameter_bytes;
    res.fused_operation_count = fused;
    res.retained_cache_bytes = retained;
    store_batch_telemetry(res, upload, image, *out, staged, dispatches);
  }
  return out;
}

}  // namespace quarne::compute::pool_gpu

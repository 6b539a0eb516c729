/*
 * Records a planned chain of image operations, with the auxiliary image chains it depends on, into
 * one command encoder without submitting anything. The source bytes are queued into the first of a
 * pool's two pixel buffers; stages then read one buffer and may leave their result in the other,
 * and a parity flag passed from stage to stage says which holds the current image. Special layouts
 * go to their own stage encoders and the rest through the general batch encoder as a batch of one.
 * Whatever the recorded commands bind is parked in the caller's `keep`, which must outlive their
 * execution. An error can leave the encoder and `keep` partly filled.
 */
#include "quarne/compute/pool_gpu/stream/graph_encoder.h"

#include <algorithm>
#include <cstring>

#include "common/checked.h"
#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/pool_gpu/aux_images.h"
#include "quarne/compute/pool_gpu/encode.h"
#include "quarne/compute/pool_gpu/general_transfer.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/layout_facts.h"
#include "quarne/compute/pool_gpu/planners.h"
#include "quarne/compute/pool_gpu/prepare.h"
#include "quarne/compute/pool_gpu/resource_estimate.h"
#include "quarne/compute/pool_gpu/single_chunk.h"
#include "quarne/compute/pool_gpu/transport.h"
#include "quarne/image/prediction.h"

namespace quarne::compute::pool_gpu::stream {

namespace {

using raster::DynamicVariant;

// Flat addend charged once per graph, so an auxiliary graph pays it again for its own pool.
constexpr std::uint64_t WORKING_SET_FIXED_BYTES = 5'128;
// The estimate, the auxiliary cache, its upload and the batch preparation must be given the same
// alignment, or the offsets they work out would disagree.
constexpr std::uint64_t ARENA_ALIGNMENT = 256;

ZudError no_channels(Mode mode) {
  return ZudError::internal(
      common::format("GPU plan has no native channel layout for {}", mode_text(mode)));
}

// Anything other than 1, 2 or 3 falls through to RGBA, so callers pass a count that came from
// native_channels.
DynamicVariant native_variant(std::uint8_t channels) {
  switch (channels) {
    case 1: return DynamicVariant::ImageLuma8;
    case 2: return DynamicVariant::ImageLumaA8;
    case 3: return DynamicVariant::ImageRgb8;
    default: return DynamicVariant::ImageRgba8;
  }
}

// Pixels already at hand in the plan win; otherwise the source image is materialized here, and a
// failure of that is passed on to the caller.
Result<SharedPixels> source_pixels(const Plan& plan) {
  if (plan.source.base_pixels) return plan.source.base_pixels;
  if (!plan.source.base_image)
    return fail(ZudError::internal("GPU plan has neither source pixels nor a source image"));
  return plan.source.base_image->materialized_shared();
}

// The source's own bytes into bytes 0.. of `target` through one queue write
// area of the length rounded up to whole words, the padding zeroed.
Result<std::uint64_t> upload_source(GpuDevice& device, GpuBuffer& target, const Plan& plan,
                                    const raster::DynamicImage& pixels) {
  const auto channels = native_channels(plan.source_mode);
  if (!channels) return fail(no_channels(plan.source_mode));
  auto dims = CheckedDims::create(plan.source_width, plan.source_height, *channels);
  if (!dims) return fail(dims.error());
  const auto bytes = pixels.as_bytes();
  // Length alone is not enough: a 2×8 and a 4×4 image of one mode have the same byte count, so the
  // variant and both sides are compared as well.
  if (pixels.variant() != native_variant(*channels) || bytes.size() != dims->byte_len ||
      pixels.width() != plan.source_width || pixels.height() != plan.source_height)
    return fail(ZudError::value("decoded source does not match the admitted native layout"));
  // Rounds up to whole 4-byte words with a floor of one word: a 5×1 RGB image has 15 bytes and
  // takes 16, a 1×1 L image takes 4, and an empty one also takes 4.
  const std::uint64_t padded = std::max<std::uint64_t>(4, (bytes.size() + 3) / 4 * 4);
  // The size is compared first, so a source larger than the buffer ends in the error below and no
  // write is requested.
  auto view = padded <= target.size() ? device.write_buffer_view(target, 0, padded) : nullptr;
  if (!view || view->bytes().size() != padded)
    return fail(ZudError::internal("GPU source upload allocation failed"));
  auto area = view->bytes();
  if (!bytes.empty()) std::memcpy(area.data(), bytes.data(), bytes.size());
  std::fill(area.begin() + static_cast<std::ptrdiff_t>(bytes.size()), area.end(), 0);
  // The unpadded length is returned, so the upload count reports 15 for the 15-byte image above,
  // not 16.
  return bytes.size();
}

// Fresh arena buffers for one general-road stage: the previous ones stay
// with the recorded commands that bind them.
Result<void> fresh_arenas(GpuDevice& device, BufferPool& set, StageKeep& keep) {
  // Pairs a pool slot with the label, starting size and usage of its replacement.
  struct Arena {
    ReusableGpuBuffer* slot;
    std::string_view label;
    std::uint64_t size;
    std::uint32_t usage;
  };
  // Starting sizes only; together they come to 4 + 4 + 4 + 1024 = 1036 bytes.
  const Arena arenas[] = {
      {&set.params, "gpu_stream_params", 4, USAGE_PARAMS},
      {&set.batch_img2, "gpu_stream_aux", 4, USAGE_STORAGE | USAGE_COPY_DST},
      {&set.batch_img3, "gpu_stream_mask", 4, USAGE_STORAGE | USAGE_COPY_DST},
      {&set.batch_lut, "gpu_stream_lut", 1024, USAGE_STORAGE | USAGE_COPY_DST},
  };
  for (const Arena& a : arenas) {
    BufferPtr b = device.create_buffer(a.label, a.size, a.usage);
    if (!b)
      return fail(ZudError::value(
          common::format("GPU buffer creation failed: \"{}\" of {} bytes", a.label, a.size)));
    // The commands run only after submission, so an earlier stage's parameters must stay untouched
    // until then. Writing the next stage's values into the same buffer would change what the
    // earlier commands read, hence a new buffer and the old one moved to `keep`.
    if (a.slot->buffer) keep.buffers.push_back(std::move(a.slot->buffer));
    a.slot->buffer = std::move(b);
    a.slot->capacity = a.size;
  }
  return {};
}

// The byte layouts the batch encoder reads and writes for the operation's
// switch; the standard transport (no facts) is the native layout of the
// four-channel modes.
GpuLayoutFacts switch_facts(const PlannedOp& planned, std::uint8_t channels) {
  GpuLayoutFacts f;
  switch (planned.layout) {
    case StageLayout::OutputOnly: f.output_only_constant = true; break;
    case StageLayout::LLookup: f.packed_luma_point = true; break;
    case StageLayout::LOrderFilter: f.packed_luma_order_filters = true; break;
    case StageLayout::GreyPacked: f.packed_filters = true; break;
    case StageLayout::RgbNative: f.native_rgb_input = true; break;
    case StageLayout::RgbGrayscale: f.native_grayscale_rgb = true; break;
    case StageLayout::LToRgba: f.native_convert_l_to_rgba = true; break;
    case StageLayout::LumaBand:
      // The band layout also needs the input's channel count, since the distance between two
      // samples of a band depends on it.
      f.native_extract_band = true;
      f.extract_band_channels = channels;
      break;
    default: break;
  }
  return f;
}

// Whether the encoder leaves the result in the output mode's own bytes.
bool native_result(const ResultReadback& r, std::uint8_t channels) {
  // Standard transport holds four bytes per pixel, so it passes only for four-channel outputs;
  // accepting it for RGB would hand on 4 bytes per pixel where the result is sized for 3.
  switch (r.transport) {
    case ResultTransport::PackedLuma: return channels == 1;
    case ResultTransport::NativeChannels: return r.channels == channels;
    case ResultTransport::Standard: return channels == 4;
    default: return false;
  }
}

// The transport code of a native layout: "L", "LA" and "RGB" as their own
// codes, and the four-channel modes as the shaders know them.
std::uint32_t transport_mode_code(Mode m) {
  if (m == Mode::L) return gpu_mode::L;
  if (m == Mode::LA) return gpu_mode::LA;
  if (m == Mode::RGB) return gpu_mode::RGB;
  return execution_mode_code(DynamicVariant::ImageRgba8, m);
}

// One operation through the general batch encoder, in the layout its
// switch names. Answers the new parity and adds the arenas' sizes to
// `generated`.
Result<bool> encode_general(GpuInner& gpu, GpuCommandEncoder& encoder, BufferPool& set,
                            const PlannedOp& planned, bool parity, StageKeep& keep,
                            std::uint64_t& generated) {
  // The luma of a grey image is its first band.
  const bool luma_band = planned.layout == StageLayout::LumaBand && planned.op.is<op::Grayscale>();
  // From here on `op` is what gets encoded, and it may differ from `planned.op`: a Grayscale in
  // the band layout becomes extraction of band 0, so the output mode below is derived from the
  // replacement.
  const PipelineOp op = luma_band ? PipelineOp(op::ExtractBand{0}) : planned.op;
  const Mode mode = planned.input_mode;
  const auto after = known_op_mode(op, mode);
  const auto in_channels = native_channels(mode);
  const auto out_channels = after ? native_channels(*after) : std::nullopt;
  auto unencoded = [&] {
    return ZudError::internal(common::format("GPU streamed {} on {} has no native result layout",
                                             variant_key(op), mode_text(mode)));
  };
  // Refuses an operation whose output mode is unknown, a mode without a channel count, and a
  // layout that does not fit the input's channels, before any buffer is created.
  if (!in_channels || !out_channels || !layout_fits_channels(planned.layout, *in_channels))
    return fail(unencoded());
  const GpuLayoutFacts facts = switch_facts(planned, *in_channels);
  GpuDevice& device = gpu.device();
  if (auto r = fresh_arenas(device, set, keep); !r) return fail(r.error());
  const std::uint32_t w = planned.input_width;
  const std::uint32_t h = planned.input_height;
  const std::uint32_t mode_code = transport_mode_code(mode);
  auto aux = extract_auxiliary_images(op, w, h, nullptr);
  if (!aux) return fail(aux.error());

  const DeviceLimits limits = device.limits();
  // The estimate must see the same capacity, alignments and mode as the ChunkStart filled further
  // down, otherwise the limit check would judge a different layout from the one prepared.
  ResourceEstimateInput in;
  in.second = aux->second.get();
  in.third = aux->third.get();
  in.pixel_capacity = set.capacity;
  in.params_alignment = std::max<std::uint64_t>(4, limits.min_storage_buffer_offset_alignment);
  in.storage_alignment = ARENA_ALIGNMENT;
  in.width = w;
  in.height = h;
  in.mode_code = mode_code;
  in.mode = mode;
  auto estimate = estimate_resource_bytes(op, in);
  if (!estimate) return fail(estimate.error());
  // Checked before the auxiliary upload and preparation, so a stage that would outgrow the
  // reservation made at admission fails without queuing its data.
  if (*estimate > STREAM_STAGE_ARENA_LIMIT)
    return fail(ZudError::value("GPU stage arenas exceed their bounded admission reservation"));

  // Views of one element over the locals `op` and `aux`, which have to stay alive until
  // encode_gpu_batch returns.
  const std::span<const PipelineOp> ops(&op, 1);
  const std::span<const AuxiliaryImages> auxes(&*aux, 1);
  auto cache = GpuAuxiliaryCache::from_batch(ops, auxes, mode_code, set.capacity, ARENA_ALIGNMENT);
  if (!cache) return fail(cache.error());
  if (auto r = upload_gpu_auxiliary_cache(device, set, *cache, ARENA_ALIGNMENT); !r)
    return fail(r.error());
  ChunkStart start;
  start.width = w;
  start.height = h;
  start.mode_code = mode_code;
  start.mode = mode;
  start.pixel_capacity = set.capacity;
  start.params_alignment = in.params_alignment;
  start.storage_alignment = ARENA_ALIGNMENT;
  start.cache = &*cache;
  start.max_workgroups = limits.max_compute_workgroups_per_dimension;
  start.max_binding = limits.max_storage_buffer_binding_size;
  start.max_buffer = limits.max_buffer_size;
  start.facts = facts;
  auto prepared = prepare_gpu_batch(gpu, set, ops, auxes, start);
  if (!prepared) return fail(prepared.error());
  const auto [fw, fh] = prepared->params.final_size;
  // No copy is made here; the choice is asked for only to learn which byte layout the encoder
  // would leave, and a non-native one is refused before this stage is recorded.
  auto readback = choose_gpu_result_readback(ops, facts, prepared->params, mode, fw, fh);
  if (!readback) return fail(readback.error());
  if (!native_result(*readback, *out_channels)) return fail(unencoded());
  const auto encoding = gpu_encoding_plan(ops, start.facts, prepared->params.plans(), mode, w, h);
  auto resolved = resolve_gpu_encoding(gpu, ops, encoding, mode);
  if (!resolved) return fail(resolved.error());
  // `parity` tells the encoder which buffer holds the input, and the returned flag is true when
  // the result ended in the first buffer.
  auto in_a = encode_gpu_batch(device, encoder, *prepared, *resolved, set, parity,
                               ROAD_MAX_WORKGROUPS_PER_DIMENSION, keep.objects);
  if (!in_a) return fail(in_a.error());
  // Summed after encoding from the slots' current capacities, so an arena that was enlarged on the
  // way is counted at its new size. The addition saturates instead of wrapping.
  for (const ReusableGpuBuffer* a : {&set.params, &set.batch_img2, &set.batch_img3, &set.batch_lut})
    generated = common::saturating_add(generated, a->capacity);
  return *in_a;
}

}  // namespace

// On success the returned buffer holds the last stage's result once the commands have run; with no
// operations it is simply the uploaded source.
Result<EncodedGraph> encode_graph(const Plan& plan, GpuInner& gpu, GpuCommandEncoder& encoder,
                                  StageKeep& keep) {
  auto pixels = source_pixels(plan);
  if (!pixels) return fail(pixels.error());
  GpuDevice& device = gpu.device();
  auto created = BufferPool::create(device, plan.largest_pixels, 0);
  if (!created) return fail(created.error());
  keep.pools.push_back(std::move(*created));
  // The pool stays at its place in `keep` while this graph is recorded:
  // auxiliary graphs add theirs before it is taken.
  const std::size_t pool_index = keep.pools.size() - 1;
  // Looked up by index on each use, because an auxiliary graph adding its pool could move the
  // stored ones and leave a held reference dangling.
  auto set = [&]() -> BufferPool& { return keep.pools[pool_index]; };

  EncodedGraph out;
  auto uploaded = upload_source(device, *set().buf_a, plan, **pixels);
  if (!uploaded) return fail(uploaded.error());
  out.upload_bytes = *uploaded;
  // Two pixel buffers at 4 bytes per pixel give the factor 8: a largest stage of 1,000 pixels
  // counts 8,000 + 5,128 = 13,128 bytes. Arenas of general stages are added as they are encoded.
  out.generated_bytes = 8 * std::uint64_t{plan.largest_pixels} + WORKING_SET_FIXED_BYTES;
  // The upload went to `buf_a`, so the flag starts true; a stage that writes to the other buffer
  // turns it false, and a second such stage brings it back.
  bool parity = true;
  for (const PlannedOp& planned : plan.ops) {
    // A device that reported an error (out of memory, lost) gets no more
    // buffers or commands.
    if (auto r = gpu.ensure_healthy("GPU stream encoding"); !r) return fail(r.error());
    std::shared_ptr<GpuBuffer> operand;
    if (planned.aux) {
      // The auxiliary chain is recorded into the same encoder ahead of the stage that reads it, so
      // its output is ready when that stage runs. Its bytes and dispatches count towards this
      // graph.
      auto second = encode_graph(*planned.aux, gpu, encoder, keep);
      if (!second) return fail(second.error());
      out.generated_bytes = common::saturating_add(out.generated_bytes, second->generated_bytes);
      out.upload_bytes = common::saturating_add(out.upload_bytes, second->upload_bytes);
      out.dispatches = common::saturating_add(out.dispatches, second->dispatches);
      operand = std::move(second->output);
    }
    // Built after the recursion above, since it refers directly to the pool's buffers.
    StageFrame frame{gpu, encoder, *set().buf_a, *set().buf_b, set().capacity, keep};
    Result<bool> next = parity;
    if (planned.layout == StageLayout::RgbBlur) {
      next = encode_rgb_blur_stage(frame, planned, parity);
    } else if (planned.op.is<op::Paste>()) {
      // Paste is picked by operation, not by layout, and cannot run without its encoded source; a
      // byte stage instead receives a pointer that may be null.
      if (!operand) return fail(ZudError::internal("GPU Paste source was not encoded"));
      next = encode_paste_stage(frame, planned, *operand, parity);
    } else if (planned.layout == StageLayout::Relocation) {
      next = encode_relocation_stage(frame, planned, parity);
    } else if (planned.layout == StageLayout::ByteStage) {
      next = encode_byte_stage(frame, planned, operand.get(), parity);
    } else {
      next = encode_general(gpu, encoder, set(), planned, parity, keep, out.generated_bytes);
    }
    if (!next) return fail(next.error());
    parity = *next;
    // The operand was moved out of its own pool, so this is what keeps it alive past the
    // iteration, until the commands that bind it have run.
    if (operand) keep.shared_buffers.push_back(std::move(operand));
    const PipelineOp one[1] = {planned.op};
    out.dispatches = common::saturating_add(
        out.dispatches,
        gpu_dispatch_count(one, planned.input_mode, planned.input_width, planned.input_height));
  }
  // Moving the buffer out leaves its pool slot without it, so nothing may be encoded with this
  // pool afterwards; the other pixel buffer stays in `keep`.
  BufferPtr& result = parity ? set().buf_a : set().buf_b;
  out.output = std::shared_ptr<GpuBuffer>(std::move(result));
  return out;
}

}  // namespace quarne::compute::pool_gpu::stream

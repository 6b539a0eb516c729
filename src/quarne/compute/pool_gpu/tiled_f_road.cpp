/*
 * Resizes a mode F image on the device in small pieces, for filters whose coefficients need tiles.
 * The choice function builds both axes' tables and accepts the job; the run function then takes
 * the horizontal pass before the vertical one, swapping two image buffers after each. A pass is
 * cut into tiles, a tile's tap windows into slices, and each slice's record is uploaded and
 * accumulated into a shared state buffer before one store writes the tile out. The slices of a
 * tile must therefore all run before its store, and the store before the next tile.
 */
#include "quarne/compute/pool_gpu/tiled_f_road.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/format.h"
#include "common/log.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/ops/resize.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/encode.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"

namespace quarne::compute::pool_gpu {

namespace {

constexpr std::uint64_t COMPACT_BOX_RATIO = 8'388'607;
constexpr std::uint32_t F_MODE_CODE = 8;
// Must equal the number of words that open the record in gpu_tiled_f_record, since the weight
// offsets are counted from it.
constexpr std::uint32_t RECORD_HEADER_WORDS = 6;

// A Box axis the general road's compact rows serve.
bool compact_box_axis(std::uint32_t in, std::uint32_t out) {
  // The zero test comes first because the remainder would divide by zero. The ratio must be whole
  // and strictly above the bound: 16'777'216 to 2 gives 8'388'608 and passes, while a ratio of
  // 8'388'607 does not.
  return out != 0 && in % out == 0 && in / out > COMPACT_BOX_RATIO;
}

// The taps of a window of `n` taps that slice `s` holds.
std::uint32_t slice_taps(std::size_t n, std::uint32_t s) {
  // The product is taken in 64 bits so that a high slice number cannot wrap. With T taps to a
  // slice, a window of 2T + 3 taps gives T, T, 3, and then 0 for later slices.
  const std::uint64_t first = std::uint64_t{s} * TILED_F_SLICE_TAPS;
  if (n <= first) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n - first, TILED_F_SLICE_TAPS));
}

// A view, not a copy: the words must outlive its use, and they go out in the host's byte order.
std::span<const std::uint8_t> bytes_of(std::span<const std::uint32_t> words) {
  return {reinterpret_cast<const std::uint8_t*>(words.data()), words.size() * 4};
}

}  // namespace

std::optional<TiledFResize> gpu_tiled_f_resize_choice(std::span<const PipelineOp> ops,
                                                      std::optional<Mode> mode,
                                                      const TypedResizeFacts& facts,
                                                      std::uint32_t width, std::uint32_t height) {
  // The cheap tests run first, so coefficient tables are built only for a single F resize that
  // could qualify.
  if (mode != Mode::F || ops.size() != 1 || !(facts.f64 || facts.ordered))
    return std::nullopt;
  const auto* r = ops[0].get_if<op::Resize>();
  if (r == nullptr || r->filter == ResampleFilter::Nearest) return std::nullopt;
  if (r->filter == ResampleFilter::Box &&
      (compact_box_axis(width, r->width) || compact_box_axis(height, r->height)))
    return std::nullopt;
  const resample::FilterSpec spec = pool_cpu::ops::resize::f_resize_spec(r->filter);
  auto h = resample::precompute_coeffs_f64(r->width, width, spec.kernel, spec.support);
  if (!h) return std::nullopt;
  auto v = resample::precompute_coeffs_f64(r->height, height, spec.kernel, spec.support);
  if (!v) return std::nullopt;
  // One axis needing tiles is enough to take this road, and both tables are then handed over
  // because the run does both passes.
  if (!gpu_f_resize_coefficients_need_tiles(**h) && !gpu_f_resize_coefficients_need_tiles(**v))
    return std::nullopt;
  return TiledFResize{r->width, r->height, std::move(*h), std::move(*v)};
}

// Covers each output and line once, group by group. Zero lines or an empty table give no tiles.
std::vector<TiledFTile> gpu_tiled_f_tiles(const FilterCoeffsF64& table, std::uint32_t lines) {
  std::vector<TiledFTile> tiles;
  const std::size_t n = table.tap_count.size();
  if (lines == 0) return tiles;
  for (std::size_t first = 0; first < n; first += TILED_F_MAX_GROUP) {
    const auto g = static_cast<std::uint32_t>(std::min<std::size_t>(TILED_F_MAX_GROUP, n - first));
    // Starting at 1 gives a group whose windows are all empty one slice, so a record is still
    // uploaded for its store to read.
    std::size_t most = 1;
    for (std::size_t k = first; k < first + g; ++k) most = std::max(most, table.tap_count[k]);
    const auto slices = static_cast<std::uint32_t>((most + TILED_F_SLICE_TAPS - 1) / TILED_F_SLICE_TAPS);
    // Keeps outputs times lines within the state buffer. TILED_F_MAX_STATES must be no less than
    // TILED_F_MAX_GROUP, or the chunk would be 0 and the loop below would not advance.
    const std::uint32_t chunk = TILED_F_MAX_STATES / g;
    // Stepping by the clipped chunk ends exactly at the line count and cannot wrap. With a chunk
    // of 100, 250 lines give tiles of 100, 100 and 50.
    for (std::uint32_t l = 0; l < lines; l += std::min(chunk, lines - l))
      tiles.push_back({static_cast<std::uint32_t>(first), g, l, std::min(chunk, lines - l), slices});
  }
  return tiles;
}

// Lays out header, then four words per output, then the weights, four words each. For two outputs
// with 3 and 1 taps in this slice, the weights start at words 14 and 26 and the record ends at 30.
Result<CoeffWords> gpu_tiled_f_record(const FilterCoeffsF64& table, bool vertical,
                                      const TiledFTile& tile, std::uint32_t slice) {
  const std::size_t n = table.tap_count.size();
  // The first output is compared with n before the subtraction, which would otherwise wrap.
  if (tile.outputs == 0 || tile.outputs > TILED_F_MAX_GROUP || tile.first_output > n ||
      tile.outputs > n - tile.first_output || table.first_tap.size() != n ||
      table.weights.size() != n)
    return fail(ZudError::internal("GPU tiled F resize tile does not match its table"));
  CoeffWords words{vertical ? 1u : 0u, tile.first_output, tile.first_line, tile.outputs,
                   tile.lines, slice * TILED_F_SLICE_TAPS};
  std::uint32_t offset = RECORD_HEADER_WORDS + 4 * tile.outputs;
  for (std::uint32_t k = 0; k < tile.outputs; ++k) {
    const std::size_t i = tile.first_output + k;
    const std::uint32_t taps = slice_taps(table.tap_count[i], slice);
    // An output carries its full tap count beside this slice's share, which is 0 once its window
    // has ended before the group's longest.
    words.insert(words.end(), {static_cast<std::uint32_t>(table.first_tap[i]),
                               static_cast<std::uint32_t>(table.tap_count[i]), taps, offset});
    offset += 4 * taps;
  }
  words.reserve(offset);
  for (std::uint32_t k = 0; k < tile.outputs; ++k) {
    const std::size_t i = tile.first_output + k;
    const std::uint32_t taps = slice_taps(table.tap_count[i], slice);
    const std::size_t first = std::size_t{slice} * TILED_F_SLICE_TAPS;
    // An output with no taps here is exempt, as its weights may rightly end before this slice
    // begins.
    if (taps != 0 && table.weights[i].size() < first + taps)
      return fail(ZudError::internal("GPU tiled F resize tile does not match its table"));
    for (std::uint32_t t = 0; t < taps; ++t) {
      const double w = table.weights[i][first + t];
      // Zero passes; subnormal, infinite and NaN weights fail the whole resize.
      if (w != 0.0 && !std::isnormal(w))
        return fail(ZudError::internal("GPU tiled F coefficient is invalid"));
      push_f64_weight(words, w);
    }
  }
  return words;
}

std::array<std::uint32_t, 8> gpu_tiled_f_params(std::uint32_t src_w, std::uint32_t src_h,
                                                std::uint32_t dst_w, std::uint32_t dst_h,
                                                std::uint32_t marker) {
  return {src_w, src_h, F_MODE_CODE, 0, dst_w, dst_h, 1, marker};
}

Result<TiledFOutcome> run_gpu_tiled_f_resize(GpuInner& gpu, BufferPool& set,
                                             const TiledFResize& plan, std::uint32_t width,
                                             std::uint32_t height) {
  if (!plan.horizontal || !plan.vertical || !set.buf_a || !set.buf_b)
    return fail(ZudError::internal("GPU tiled F resize lacks its tables or image buffers"));
  auto pipeline = resolve_gpu_variant(gpu, "__internal_resize_tiled_f", "Resize");
  if (!pipeline) return fail(pipeline.error());
  GpuDevice& device = gpu.device();
  // The three working buffers have fixed sizes and are reused by every tile, so they do not grow
  // with the image.
  auto states = make_buffer(device, "gpu_f_resize_tile_states", TILED_F_STATE_BYTES,
                            USAGE_STORAGE | USAGE_COPY_DST);
  if (!states) return fail(states.error());
  auto coefficients = make_buffer(device, "gpu_f_resize_tile_coefficients",
                                  TILED_F_COEFFICIENT_BYTES, USAGE_STORAGE | USAGE_COPY_DST);
  if (!coefficients) return fail(coefficients.error());
  auto params = make_buffer(device, "gpu_f_resize_tile_parameters", TILED_F_PARAMETER_BYTES,
                            USAGE_PARAMS);
  if (!params) return fail(params.error());

  TiledFOutcome out;
  const GpuCall call;  // the tiles and the readback wait for others' work as one call
  out.width = width;
  out.height = height;
  const auto submit = [&](GpuBuffer& source, GpuBuffer& destination, const TiledFTile& tile,
                          std::span<const std::uint32_t, 8> words) -> Result<void> {
    device.write_buffer(**params, 0, bytes_of(words));
    const std::array<GpuBuffer*, 4> bound{&source, &destination, params->get(),
                                          coefficients->get()};
    // The device's door lets a tile in once the one before has run: the
    // queue never holds more than one.
    if (auto r = gpu.submit_f_resize_tile(**pipeline, bound, tile.outputs, tile.lines); !r)
      return r;
    ++out.submissions;
    return {};
  };

  // The vertical pass works on the width the horizontal one left. For 800x600 to 800x300 the first
  // pass is skipped and the second runs 800 lines through a table of 300 outputs.
  for (const bool vertical : {false, true}) {
    const std::uint32_t target = vertical ? plan.target_height : plan.target_width;
    if (target == (vertical ? out.height : out.width)) continue;
    const FilterCoeffsF64& table = vertical ? *plan.vertical : *plan.horizontal;
    if (table.tap_count.size() != target)
      return fail(ZudError::internal("GPU tiled F resize tile does not match its table"));
    const std::uint32_t dst_w = vertical ? out.width : target;
    const std::uint32_t dst_h = vertical ? target : out.height;
    // in_a names the buffer holding the current image; the other one receives the pass.
    GpuBuffer& source = out.in_a ? *set.buf_a : *set.buf_b;
    GpuBuffer& destination = out.in_a ? *set.buf_b : *set.buf_a;
    const auto accumulate = gpu_tiled_f_params(out.width, out.height, dst_w, dst_h,
                                               TILED_F_ACCUMULATE);
    const auto store = gpu_tiled_f_params(out.width, out.height, dst_w, dst_h, TILED_F_STORE);
    for (const TiledFTile& tile : gpu_tiled_f_tiles(table, vertical ? out.width : out.height)) {
      for (std::uint32_t s = 0; s < tile.slices; ++s) {
        auto record = gpu_tiled_f_record(table, vertical, tile, s);
        if (!record) return fail(record.error());
        // Each slice overwrites the same coefficient buffer, so it has to be submitted before the
        // next upload. A tile of 3 slices makes 4 submissions, the store included.
        device.write_buffer(**coefficients, 0, bytes_of(*record));
        out.record_bytes += 4 * std::uint64_t{record->size()};
        if (auto r = submit(source, **states, tile, accumulate); !r) return fail(r.error());
      }
      // The store reads the last slice's record for its group and lines.
      if (auto r = submit(**states, destination, tile, store); !r) return fail(r.error());
    }
    // Size and buffer change only after the pass's last tile, since all its tiles read the same
    // source.
    out.width = dst_w;
    out.height = dst_h;
    out.in_a = !out.in_a;
  }
  ZLOG(Debug, "compute::gpu",
       common::format("[GPU] tiled F resize: {} submissions to {}x{}", out.submissions,
                      out.width, out.height));

  // The size is checked at 4 bytes a pixel before the readback length is computed: 640x480 reads
  // back 1'228'800 bytes.
  if (auto d = CheckedDims::create(out.width, out.height, 4); !d) return fail(d.error());
  out.readback_bytes = 4 * std::uint64_t{out.width} * out.height;
  GpuBuffer& result = out.in_a ? *set.buf_a : *set.buf_b;
  auto target = gpu.prepare_readback(result, out.readback_bytes);
  if (!target) return fail(target.error());
  // With a staging buffer the result is copied there and waited for, even when neither pass ran.
  if (target->staging) {
    auto encoder = device.create_command_encoder("gpu_f_resize_tile_readback");
    if (!encoder) return fail(ZudError::value("GPU command encoder creation failed"));
    encoder->copy_buffer_to_buffer(result, 0, *target->staging->buffer, 0, out.readback_bytes);
    if (auto r = gpu.submit("GPU tiled F resize readback", std::move(encoder)); !r)
      return fail(r.error());
    if (auto r = gpu.poll_device("GPU tiled F resize readback"); !r) return fail(r.error());
  } else if (out.submissions == 0) {
    // The upload alone must reach the buffer before it is mapped.
    if (auto r = gpu.submit("GPU tiled F resize identity upload",
                            std::vector<std::unique_ptr<GpuCommandEncoder>>{});
        !r)
      return fail(r.error());
    if (auto r = gpu.poll_device("GPU tiled F resize identity upload"); !r)
      return fail(r.error());
  }
  // The target is handed over unread; getting the pixels out of it is left to the caller.
  out.target = std::move(*target);
  return out;
}

}  // namespace quarne::compute::pool_gpu

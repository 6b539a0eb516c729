// The tiled road of a float ("F") resize whose coefficient tables are too
// large for one dispatch: which resizes take it, how each pass is cut into
// tiles (groups of outputs by chunks of lines by slices of taps), the words
// each tile submission binds, and the run of the whole road on the device.
// The horizontal shader carries every tile's partial sums in a state buffer
// as exact double-precision accumulators, so cutting a window into slices
// adds no rounding: only the last submission of a tile rounds to f32.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarne/compute/mod.h"
#include "quarne/compute/pool_gpu/pools.h"
#include "quarne/compute/pool_gpu/resize_coeffs.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"
#include "quarne/error.h"
#include "quarne/mode.h"

namespace quarne::compute::pool_gpu {

class GpuInner;

// Outputs of one group, accumulator states on the device, taps of one slice.
inline constexpr std::uint32_t TILED_F_MAX_GROUP = 8;
inline constexpr std::uint32_t TILED_F_MAX_STATES = 32'768;
inline constexpr std::uint32_t TILED_F_SLICE_TAPS = 16'384;
// The three tile buffers: six words a state, the largest record (a header
// and four words a tap of a full group), the eight parameter words.
inline constexpr std::uint64_t TILED_F_STATE_BYTES = 786'432;
inline constexpr std::uint64_t TILED_F_COEFFICIENT_BYTES = 2'097'408;
inline constexpr std::uint64_t TILED_F_PARAMETER_BYTES = 256;
// Path markers of the tile submissions.
inline constexpr std::uint32_t TILED_F_ACCUMULATE = 14;
inline constexpr std::uint32_t TILED_F_STORE = 15;

// The one Resize of a batch that takes the tiled road, with the CPU's
// double-precision tables of both axes.
struct TiledFResize {
  std::uint32_t target_width = 0, target_height = 0;
  resample::SharedCoeffsF64 horizontal, vertical;
};

// The tiled road's resize when the batch is one filtered Resize of an "F"
// image that a replay proof covers (`facts`), other than a Box downscale by
// a whole ratio above 8,388,607 on an axis, and a table of either axis is
// too large for one dispatch: more than 16,384 taps on a horizontal output,
// a horizontal table whose words do not count or exceed 128 MiB, or a
// vertical table that must be tiled. None sends the batch down the general
// road.
std::optional<TiledFResize> gpu_tiled_f_resize_choice(std::span<const PipelineOp> ops,
                                                      std::optional<Mode> mode,
                                                      const TypedResizeFacts& facts,
                                                      std::uint32_t width, std::uint32_t height);

// One tile of a pass: a group of 1 to 8 consecutive outputs over a chunk of
// lines (rows for the horizontal pass, columns for the vertical one), whose
// windows are accumulated slice by slice and then stored.
struct TiledFTile {
  std::uint32_t first_output = 0, outputs = 0;
  std::uint32_t first_line = 0, lines = 0;
  std::uint32_t slices = 0;  // ceil(max(largest window, 1) / 16,384)
  bool operator==(const TiledFTile&) const = default;
};

// The tiles of a pass over `lines` lines with this table, group by group
// and chunk by chunk; a group holds 32,768 / outputs lines a chunk. No tile
// when there are no lines.
std::vector<TiledFTile> gpu_tiled_f_tiles(const FilterCoeffsF64& table, std::uint32_t lines);

// The coefficient record of slice `slice` of a tile: pass (0 horizontal, 1
// vertical), first output, first line, outputs, lines, first tap; then for
// each output its first source index, total taps, taps in the slice and the
// word where its weights start; then four words a weight. A weight that is
// infinite, NaN or subnormal fails.
Result<CoeffWords> gpu_tiled_f_record(const FilterCoeffsF64& table, bool vertical,
                                      const TiledFTile& tile, std::uint32_t slice);

// The parameter words of a tile submission over a src_w × src_h image into
// a dst_w × dst_h one.
std::array<std::uint32_t, 8> gpu_tiled_f_params(std::uint32_t src_w, std::uint32_t src_h,
                                                std::uint32_t dst_w, std::uint32_t dst_h,
                                                std::uint32_t marker);

// What the road leaves: the result's readback, its size and buffer, and the
// counts the batch reports.
struct TiledFOutcome {
  ReadbackTarget target;
  std::uint32_t width = 0, height = 0;
  bool in_a = true;             // the result lies in the set's first buffer
  std::uint64_t submissions = 0;
  std::uint64_t record_bytes = 0;
  std::uint64_t readback_bytes = 0;
};

// Runs the road on the image in the set's first buffer: the horizontal pass
// when the width changes, then the vertical one when the height changes,
// each tile submitted on its own with a bounded wait for the queue after
// every eighth submission; then prepares the readback of the result.
Result<TiledFOutcome> run_gpu_tiled_f_resize(GpuInner& gpu, BufferPool& set,
                                             const TiledFResize& plan, std::uint32_t width,
                                             std::uint32_t height);

}  // namespace quarne::compute::pool_gpu

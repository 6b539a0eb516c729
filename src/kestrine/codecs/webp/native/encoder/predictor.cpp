#include "kestrine/codecs/webp/native/encoder/predictor.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "common/parallel.h"
#include "kestrine/codecs/webp/native/encoder/entropy.h"
#include "kestrine/codecs/webp/native/encoder/sampling.h"
#include "kestrine/codecs/webp/predictors.h"

namespace kestrine::codecs::webp::native::predictor {

namespace {

constexpr std::uint32_t OPAQUE_BLACK = 0xFF000000u;
constexpr std::uint32_t FIXED_MODE_ENTRY = 0xFF000C00u;  // predictor 12
// 15 bits: the reward for repeating a neighbouring tile's predictor.
constexpr std::int64_t NEIGHBOUR_BONUS = 125829120;

using Channels = std::array<std::array<std::uint32_t, 256>, 4>;
using cross_color::BinCount;
using cross_color::TileCounts;
using cross_color::TileTerms;
using TileChannels = std::array<TileCounts, 4>;

// Residual of C[x] at (x, y) with U the row above. A fully transparent
// pixel keeps only its alpha residual and takes the prediction's colour,
// as a decoder will rebuild it. A rewritten first pixel is also the
// top-right neighbour of its own row's last pixel (U[width]).
inline std::uint32_t residual(unsigned mode, std::uint32_t* c, std::uint32_t* u, std::uint32_t x, std::uint32_t y,
                              std::uint32_t width) {
  std::uint32_t pred;
  if (y == 0) pred = x == 0 ? OPAQUE_BLACK : c[x - 1];
  else if (x == 0) pred = u[0];
  else pred = predict(mode, c[x - 1], u[x - 1], u[x], u[x + 1]);
  const std::uint32_t px = c[x];
  if ((px >> 24) != 0) return sub_px(px, pred);
  c[x] = pred & 0x00FFFFFFu;
  if (x == 0 && y > 0) u[width] = c[0];
  return sub_px(px, pred) & 0xFF000000u;
}

inline void count(TileChannels& h, std::uint32_t r) {
  h[0].add(static_cast<std::uint8_t>(r >> 24));
  h[1].add(static_cast<std::uint8_t>(r >> 16));
  h[2].add(static_cast<std::uint8_t>(r >> 8));
  h[3].add(static_cast<std::uint8_t>(r));
}

// One check per 1024-pixel piece of a row load.
EncodeStep row_load_checks(std::uint32_t width, const WorkToken* token) {
  if (token == nullptr) return {};
  for (std::uint32_t k = width / 1024; k > 0; --k) WEBP_ENC_TRY(check_cancelled(token));
  return {};
}

struct Tile {
  std::uint32_t x0, x1, y0, y1;
};

// Loads columns [x0 - 1, x1] of row y (those a tile's residuals read) and
// the first pixel of row `next` (0 past the last row) into buf[width].
void load_window(std::uint32_t* buf, std::span<const std::uint32_t> pixels, std::uint32_t width,
                 std::uint32_t height, const Tile& t, std::uint32_t y, std::uint32_t next) {
  const std::uint32_t from = t.x0 > 0 ? t.x0 - 1 : 0;
  const std::uint32_t to = std::min(t.x1 + 1, width);
  std::copy(pixels.begin() + std::size_t{y} * width + from, pixels.begin() + std::size_t{y} * width + to, buf + from);
  buf[width] = next < height ? pixels[std::size_t{next} * width] : 0;
}

// The residual histogram of one tile under predictor `mode`, from the
// untransformed pixels, with u and c two rows of width + 1 words.
void tile_histogram(TileChannels& h, unsigned mode, std::span<const std::uint32_t> pixels, std::uint32_t width,
                    std::uint32_t height, const Tile& t, std::uint32_t* u, std::uint32_t* c) {
  if (t.y0 > 0) load_window(u, pixels, width, height, t, t.y0 - 1, t.y0);
  for (std::uint32_t y = t.y0; y < t.y1; ++y) {
    load_window(c, pixels, width, height, t, y, y + 1);
    for (std::uint32_t x = t.x0; x < t.x1; ++x) count(h, residual(mode, c, u, x, y, width));
    std::swap(u, c);
  }
}

// The work checks one tile histogram is charged: its row loads, and one
// per row plus one per 16 rows.
EncodeStep tile_histogram_checks(std::uint32_t width, const Tile& t, const WorkToken* token) {
  if (token == nullptr) return {};
  if (t.y0 > 0) WEBP_ENC_TRY(row_load_checks(width, token));
  for (std::uint32_t y = t.y0; y < t.y1; ++y) {
    if ((y - t.y0) % 16 == 0) WEBP_ENC_TRY(check_token(token));
    WEBP_ENC_TRY(row_load_checks(width, token));
    WEBP_ENC_TRY(check_token(token));
  }
  return {};
}

using Terms = std::array<cross_color::AccumulatedTerms, 4>;

// What one predictor's residuals in one tile cost apart from the
// accumulated populations: per channel the tile's own terms and its used
// bins, and the four channels' near-zero bonuses.
struct ModeSummary {
  std::array<TileTerms, 4> own;
  std::array<std::uint32_t, 4> used;
  std::int64_t bonus;
};

// The summaries of every predictor for a run of tiles of one tile row.
struct TileRun {
  std::uint32_t capacity = 0;      // bins kept per channel
  std::vector<ModeSummary> modes;  // NUM_PREDICTORS per tile
  std::vector<BinCount> bins;      // `capacity` per channel of each summary
  std::span<const BinCount> channel(std::size_t summary, std::size_t k) const {
    return {bins.data() + (summary * 4 + k) * capacity, modes[summary].used[k]};
  }
};

// Tiles a run holds: enough to share among the pool, few enough to stay
// in cache.
constexpr std::uint32_t RUN_TILES = 64;

// The summaries read only the untransformed pixels, so the tiles run on
// the pool.
void summarise(TileRun& run, std::span<const std::uint32_t> pixels, std::uint32_t width, std::uint32_t height,
               unsigned bits, std::uint32_t ty, std::uint32_t tx0, std::uint32_t tx1) {
  run.capacity = static_cast<std::uint32_t>(std::min<std::uint64_t>(256, std::uint64_t{1} << (2 * bits)));
  run.modes.resize(std::size_t{tx1 - tx0} * NUM_PREDICTORS);
  run.bins.resize(run.modes.size() * 4 * run.capacity);
  common::parallel::for_each_band(tx1 - tx0, 1, [&](std::size_t first, std::size_t last) {
    std::vector<std::uint32_t> rows(2 * (std::size_t{width} + 1));
    TileChannels h;
    for (std::uint32_t tx = tx0 + static_cast<std::uint32_t>(first); tx != tx0 + last; ++tx) {
      const Tile t{tx << bits, std::min(width, (tx + 1) << bits), ty << bits, std::min(height, (ty + 1) << bits)};
      for (unsigned p = 0; p < NUM_PREDICTORS; ++p) {
        tile_histogram(h, p, pixels, width, height, t, rows.data(), rows.data() + width + 1);
        const std::size_t i = std::size_t{tx - tx0} * NUM_PREDICTORS + p;
        ModeSummary& m = run.modes[i];
        m.bonus = 0;
        for (std::size_t k = 0; k < 4; ++k) {
          m.bonus += near_zero_bonus(h[k].counts, 1, 94);
          BinCount* out = run.bins.data() + (i * 4 + k) * run.capacity;
          TileTerms own;
          for (std::uint32_t j = 0; j < h[k].used_count; ++j) {
            const std::uint32_t bin = h[k].used[j], x = h[k].counts[bin];
            out[j] = {bin, x};
            own.sum += x;
            own.xlog2x_total += xlog2x_fixed(x);
          }
          m.own[k] = own;
          m.used[k] = h[k].used_count;
          h[k].clear();
        }
      }
    }
  });
}

void prepare_rows(PredictorScratch& s, std::uint32_t width) {
  s.upper.assign(std::size_t{width} + 1, 0);
  s.current.assign(std::size_t{width} + 1, 0);
}

// Residuals of rows [y_begin, y_end) in order, s.upper holding row
// y_begin - 1 as it was before its own residuals.
EncodeStep apply_rows(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height, unsigned bits,
                      PredictorScratch& s, std::uint32_t y_begin, std::uint32_t y_end, const WorkToken* token) {
  const std::uint32_t tiles_w = tiles_for(width, bits);
  for (std::uint32_t y = y_begin; y < y_end; ++y) {
    if (y % 16 == 0) WEBP_ENC_TRY(check_token(token));
    // Row y is read before its residuals overwrite it; row y + 1 is still
    // untouched.
    std::uint32_t* row = pixels.data() + std::size_t{y} * width;
    std::uint32_t* u = s.upper.data();
    std::uint32_t* c = s.current.data();
    std::copy(row, row + width, c);
    c[width] = y + 1 < height ? row[width] : 0;
    WEBP_ENC_TRY(row_load_checks(width, token));
    const std::uint32_t* modes = s.modes.data() + std::size_t{y >> bits} * tiles_w;
    std::uint64_t done = std::uint64_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x) {
      row[x] = residual((modes[x >> bits] >> 8) & 255, c, u, x, y, width);
      WEBP_ENC_TRY(check_every_1024(++done, token));
    }
    std::swap(s.upper, s.current);
  }
  return {};
}

CodecResult<unsigned> sample(PredictorScratch& s, std::uint32_t width, std::uint32_t height, unsigned bits,
                             const WorkToken* token) {
  auto best = cross_color::optimize_sampling(s.modes, width, height, bits, token);
  if (!best) return best;
  s.modes.resize(std::size_t{tiles_for(width, *best)} * tiles_for(height, *best));
  return best;
}

// Chooses the modes of one tile row against the populations accumulated
// over the tiles before it.
class ModeSearch {
 public:
  ModeSearch(std::span<const std::uint32_t> pixels, std::uint32_t width, std::uint32_t height, unsigned bits,
             std::vector<std::uint32_t>& modes)
      : pixels_(pixels), width_(width), height_(height), bits_(bits), tiles_w_(tiles_for(width, bits)),
        modes_(modes) {}

  EncodeStep row(std::uint32_t ty, const WorkToken* token) {
    for (std::uint32_t tx0 = 0; tx0 < tiles_w_; tx0 += RUN_TILES) {
      const std::uint32_t tx1 = std::min(tiles_w_, tx0 + RUN_TILES);
      summarise(run_, pixels_, width_, height_, bits_, ty, tx0, tx1);
      for (std::uint32_t tx = tx0; tx < tx1; ++tx) {
        if (tx % 4 == 0) WEBP_ENC_TRY(check_token(token));
        WEBP_ENC_TRY(choose(tx, ty, tx0, token));
      }
    }
    return {};
  }

 private:
  EncodeStep choose(std::uint32_t tx, std::uint32_t ty, std::uint32_t tx0, const WorkToken* token) {
    const Tile t{tx << bits_, std::min(width_, (tx + 1) << bits_), ty << bits_, std::min(height_, (ty + 1) << bits_)};
    const int left = tx > 0 ? static_cast<int>((modes_[std::size_t{ty} * tiles_w_ + tx - 1] >> 8) & 255) : -1;
    const int above = ty > 0 ? static_cast<int>((modes_[std::size_t{ty - 1} * tiles_w_ + tx] >> 8) & 255) : -1;
    std::int64_t best_cost = std::numeric_limits<std::int64_t>::max();
    std::size_t best = 0;
    for (unsigned p = 0; p < NUM_PREDICTORS; ++p) {
      WEBP_ENC_TRY(tile_histogram_checks(width_, t, token));
      const std::size_t i = std::size_t{tx - tx0} * NUM_PREDICTORS + p;
      std::int64_t cost = run_.modes[i].bonus;
      for (std::size_t k = 0; k < 4; ++k)
        cost += static_cast<std::int64_t>(cross_color::combined_shannon_entropy(
            run_.modes[i].own[k], run_.channel(i, k), accumulated_[k], terms_[k]));
      if (static_cast<int>(p) == left) cost -= NEIGHBOUR_BONUS;
      if (static_cast<int>(p) == above) cost -= NEIGHBOUR_BONUS;
      if (cost < best_cost) {
        best_cost = cost;
        best = i;
      }
    }
    for (std::size_t k = 0; k < 4; ++k)
      for (const BinCount& b : run_.channel(best, k)) cross_color::accumulate(accumulated_[k], terms_[k], b.bin, b.count);
    modes_[std::size_t{ty} * tiles_w_ + tx] = OPAQUE_BLACK + (static_cast<std::uint32_t>(best % NUM_PREDICTORS) << 8);
    return {};
  }

  std::span<const std::uint32_t> pixels_;
  std::uint32_t width_, height_;
  unsigned bits_;
  std::uint32_t tiles_w_;
  std::vector<std::uint32_t>& modes_;
  Channels accumulated_{};
  Terms terms_;
  TileRun run_;
};

}  // namespace

EncodeStep apply_modes(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height, unsigned bits,
                       PredictorScratch& s, const WorkToken* token) {
  prepare_rows(s, width);
  return apply_rows(pixels, width, height, bits, s, 0, height, token);
}

// A tile row's residuals are written once the next tile row's modes are
// chosen: that search is the last to read its bottom row untransformed.
CodecResult<unsigned> select_and_apply(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height,
                                       unsigned bits, PredictorScratch& s, const WorkToken* token) {
  const std::uint32_t tiles_w = tiles_for(width, bits), tiles_h = tiles_for(height, bits);
  s.modes.assign(std::size_t{tiles_w} * tiles_h, OPAQUE_BLACK);
  prepare_rows(s, width);
  ModeSearch search(pixels, width, height, bits, s.modes);
  for (std::uint32_t ty = 0; ty < tiles_h; ++ty) {
    WEBP_ENC_TRY_UNEXPECTED(search.row(ty, token));
    if (ty == 0) continue;
    WEBP_ENC_TRY_UNEXPECTED(apply_rows(pixels, width, height, bits, s, (ty - 1) << bits, ty << bits, token));
  }
  WEBP_ENC_TRY_UNEXPECTED(apply_rows(pixels, width, height, bits, s, (tiles_h - 1) << bits, height, token));
  return sample(s, width, height, bits, token);
}

CodecResult<unsigned> apply_fixed(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height,
                                  unsigned bits, PredictorScratch& s, const WorkToken* token) {
  s.modes.assign(std::size_t{tiles_for(width, bits)} * tiles_for(height, bits), FIXED_MODE_ENTRY);
  WEBP_ENC_TRY_UNEXPECTED(apply_modes(pixels, width, height, bits, s, token));
  return sample(s, width, height, bits, token);
}

}  // namespace kestrine::codecs::webp::native::predictor

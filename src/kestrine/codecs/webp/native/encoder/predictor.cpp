#include "kestrine/codecs/webp/native/encoder/predictor.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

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

inline void count(Channels& h, std::uint32_t r) {
  ++h[0][r >> 24];
  ++h[1][(r >> 16) & 255];
  ++h[2][(r >> 8) & 255];
  ++h[3][r & 255];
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
// untransformed pixels.
EncodeStep tile_histogram(Channels& h, unsigned mode, std::span<const std::uint32_t> pixels, std::uint32_t width,
                          std::uint32_t height, const Tile& t, PredictorScratch& s, const WorkToken* token) {
  for (auto& ch : h) ch.fill(0);
  std::uint32_t* u = s.upper.data();
  std::uint32_t* c = s.current.data();
  if (t.y0 > 0) {
    load_window(u, pixels, width, height, t, t.y0 - 1, t.y0);
    WEBP_ENC_TRY(row_load_checks(width, token));
  }
  for (std::uint32_t y = t.y0; y < t.y1; ++y) {
    if ((y - t.y0) % 16 == 0) WEBP_ENC_TRY(check_token(token));
    load_window(c, pixels, width, height, t, y, y + 1);
    WEBP_ENC_TRY(row_load_checks(width, token));
    WEBP_ENC_TRY(check_token(token));
    for (std::uint32_t x = t.x0; x < t.x1; ++x) count(h, residual(mode, c, u, x, y, width));
    std::swap(u, c);
  }
  return {};
}

using Terms = std::array<cross_color::AccumulatedTerms, 4>;

std::int64_t tile_cost(const Channels& tile, const Channels& accumulated, const Terms& terms) {
  std::int64_t cost = 0;
  for (std::size_t k = 0; k < 4; ++k)
    cost += near_zero_bonus(tile[k], 1, 94) +
            static_cast<std::int64_t>(cross_color::combined_shannon_entropy(tile[k], accumulated[k], terms[k]));
  return cost;
}

void prepare_rows(PredictorScratch& s, std::uint32_t width) {
  s.upper.assign(std::size_t{width} + 1, 0);
  s.current.assign(std::size_t{width} + 1, 0);
}

CodecResult<unsigned> finish(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height,
                             unsigned bits, PredictorScratch& s, const WorkToken* token) {
  WEBP_ENC_TRY_UNEXPECTED(apply_modes(pixels, width, height, bits, s, token));
  auto best = cross_color::optimize_sampling(s.modes, width, height, bits, token);
  if (!best) return best;
  s.modes.resize(std::size_t{tiles_for(width, *best)} * tiles_for(height, *best));
  return best;
}

}  // namespace

EncodeStep apply_modes(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height, unsigned bits,
                       PredictorScratch& s, const WorkToken* token) {
  prepare_rows(s, width);
  std::uint32_t* u = s.upper.data();
  std::uint32_t* c = s.current.data();
  const std::uint32_t tiles_w = tiles_for(width, bits);
  std::uint64_t done = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    if (y % 16 == 0) WEBP_ENC_TRY(check_token(token));
    // Row y is read before its residuals overwrite it; row y + 1 is still
    // untouched.
    std::uint32_t* row = pixels.data() + std::size_t{y} * width;
    std::copy(row, row + width, c);
    c[width] = y + 1 < height ? row[width] : 0;
    WEBP_ENC_TRY(row_load_checks(width, token));
    const std::uint32_t* modes = s.modes.data() + std::size_t{y >> bits} * tiles_w;
    for (std::uint32_t x = 0; x < width; ++x) {
      row[x] = residual((modes[x >> bits] >> 8) & 255, c, u, x, y, width);
      WEBP_ENC_TRY(check_every_1024(++done, token));
    }
    std::swap(u, c);
  }
  return {};
}

CodecResult<unsigned> select_and_apply(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height,
                                       unsigned bits, PredictorScratch& s, const WorkToken* token) {
  const std::uint32_t tiles_w = tiles_for(width, bits), tiles_h = tiles_for(height, bits);
  s.modes.assign(std::size_t{tiles_w} * tiles_h, OPAQUE_BLACK);
  prepare_rows(s, width);
  Channels accumulated{}, candidate, best;
  for (std::uint32_t ty = 0; ty < tiles_h; ++ty)
    for (std::uint32_t tx = 0; tx < tiles_w; ++tx) {
      if (tx % 4 == 0) WEBP_ENC_TRY_UNEXPECTED(check_token(token));
      const Tile t{tx << bits, std::min(width, (tx + 1) << bits), ty << bits, std::min(height, (ty + 1) << bits)};
      const int left = tx > 0 ? static_cast<int>((s.modes[std::size_t{ty} * tiles_w + tx - 1] >> 8) & 255) : -1;
      const int above = ty > 0 ? static_cast<int>((s.modes[std::size_t{ty - 1} * tiles_w + tx] >> 8) & 255) : -1;
      Terms terms;
      for (std::size_t k = 0; k < 4; ++k) terms[k] = cross_color::accumulated_terms(accumulated[k]);
      std::int64_t best_cost = std::numeric_limits<std::int64_t>::max();
      unsigned best_mode = 0;
      for (unsigned p = 0; p < NUM_PREDICTORS; ++p) {
        WEBP_ENC_TRY_UNEXPECTED(tile_histogram(candidate, p, pixels, width, height, t, s, token));
        std::int64_t cost = tile_cost(candidate, accumulated, terms);
        if (static_cast<int>(p) == left) cost -= NEIGHBOUR_BONUS;
        if (static_cast<int>(p) == above) cost -= NEIGHBOUR_BONUS;
        if (cost < best_cost) {
          best_cost = cost;
          best_mode = p;
          best = candidate;
        }
      }
      for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t i = 0; i < 256; ++i) accumulated[k][i] += best[k][i];
      s.modes[std::size_t{ty} * tiles_w + tx] = OPAQUE_BLACK + (best_mode << 8);
    }
  return finish(pixels, width, height, bits, s, token);
}

CodecResult<unsigned> apply_fixed(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height,
                                  unsigned bits, PredictorScratch& s, const WorkToken* token) {
  s.modes.assign(std::size_t{tiles_for(width, bits)} * tiles_for(height, bits), FIXED_MODE_ENTRY);
  return finish(pixels, width, height, bits, s, token);
}

}  // namespace kestrine::codecs::webp::native::predictor

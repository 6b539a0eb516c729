#include "quarne/ops/histogram.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/alloc.h"
#include "quarne/image/row_chunks.h"
#include "quarne/parallel.h"

namespace quarne::analysis {

using raster::DynamicImage;
using raster::DynamicVariant;

namespace {

using Bins = std::array<std::uint32_t, 256>;

// Chunks of about 1 MiB: enough work per chunk that merging the bins of all
// chunks costs little.
constexpr std::size_t BIN_CHUNK_BYTES = std::size_t{1} << 20;

// Unmasked counts of every channel of `C`-channel pixels, a byte at a time:
// each byte of a step of whole pixels has bins of its own (the bins of byte j
// belong to channel j % C), so that no increment waits on another from the
// same step, and the loop is unrolled over the step so that every byte index
// comes out of a register. The bins of a step fit the first-level cache.
template <std::size_t C>
constexpr std::size_t BYTE_STEP = C == 3 ? 24 : 16;
template <std::size_t C>
using ByteBins = std::array<Bins, BYTE_STEP<C>>;

template <std::size_t C>
void count_bytes(const std::uint8_t* p, std::size_t bytes, ByteBins<C>& bins) {
  constexpr std::size_t G = BYTE_STEP<C>;
  std::size_t i = 0;
  for (; i + G <= bytes; i += G) {
    std::uint64_t w[G / 8];
    std::memcpy(w, p + i, G);
#pragma GCC unroll 24
    for (std::size_t j = 0; j < G; ++j) ++bins[j][(w[j / 8] >> (8 * (j % 8))) & 255];
  }
  // Counts start on pixel boundaries and steps hold whole pixels, so byte i
  // of the tail belongs to channel i % C.
  for (; i < bytes; ++i) ++bins[i % C][p[i]];
}

// Adds the bins of each channel into band-major counts.
template <std::size_t C>
void fold_bytes(const ByteBins<C>& bins, std::uint32_t* out) {
  for (std::size_t j = 0; j < BYTE_STEP<C>; ++j)
    for (std::size_t v = 0; v < 256; ++v) out[256 * (j % C) + v] += bins[j][v];
}

// Large images may instead be counted two bytes at a time. Pair tables hold
// one counter per 16-bit key of two neighbouring bytes: the key of bytes 2j
// and 2j + 1 of each step of whole pixels goes to table j % T (for four
// channels the (R, G) and (B, A) pairs; for three (R, G), (B, R) and (G, B);
// for one and two channels every pair into the one table). Each worker keeps
// its own tables, 256 KiB each, over all its rows, and folds them into
// 256-bin bands at the end: the low byte of a key of table t belongs to
// channel 2t % C, the high byte to channel (2t + 1) % C.
//
// A pair table does not fit the first-level cache. Where the keys of a stretch
// of the image vary but stay within a small set (smooth images with a little
// noise, one alpha throughout) its lines stay there anyway and pairs count
// fastest, by up to three to two: one increment for two bytes. On noisy pixels
// every pair increment waits on the next cache level, and where one key
// repeats (flat areas, long gradients) each increment waits on the one before
// it; bytes then win by about three to two, since their bins stay in the
// first level and a repeated value spreads over the bins of a whole step.
// Which way counts a chunk is chosen by how fast each ran lately (see Pace);
// both count the same.
constexpr std::size_t PAIR_KEYS = 65536;
template <std::size_t C>
constexpr std::size_t PAIR_TABLES = C == 4 ? 2 : C == 3 ? 3 : 1;
template <std::size_t C>
constexpr std::size_t PAIR_STEP = C == 3 ? 12 : 8;
// Below this the tables (up to 768 KiB per worker) cost more than they save.
constexpr std::size_t PAIR_MIN_BYTES = std::size_t{16} << 20;
// Chunks of the paired count: its tables are per worker, not per chunk, so
// small chunks cost nothing to merge and keep the workers evenly loaded.
constexpr std::size_t PAIR_CHUNK_BYTES = std::size_t{256} << 10;

template <std::size_t C>
void count_pairs(const std::uint8_t* p, std::size_t bytes, std::uint32_t* tables,
                 ByteBins<C>& rest) {
  constexpr std::size_t G = PAIR_STEP<C>, T = PAIR_TABLES<C>;
  std::uint32_t* const t0 = tables;
  std::uint32_t* const t1 = tables + (1 % T) * PAIR_KEYS;
  std::uint32_t* const t2 = tables + (2 % T) * PAIR_KEYS;
  std::size_t i = 0;
  for (; i + G <= bytes; i += G) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    ++t0[w & 0xFFFF];
    ++t1[(w >> 16) & 0xFFFF];
    if constexpr (C == 3) {
      std::uint32_t u;
      std::memcpy(&u, p + i + 8, 4);
      ++t2[(w >> 32) & 0xFFFF];
      ++t0[w >> 48];
      ++t1[u & 0xFFFF];
      ++t2[u >> 16];
    } else {
      ++t0[(w >> 32) & 0xFFFF];
      ++t1[w >> 48];
    }
  }
  // Chunks start on pixel boundaries, so the tail starts on one too.
  count_bytes<C>(p + i, bytes - i, rest);
}

// A worker's choice between two ways of counting: the one that ran faster
// per byte lately, except that now and then a chunk runs the other, so that a
// change in the image is noticed. The first two chunks try both; a trial that
// loses waits twice as long for the next one (up to LAST chunks), one that
// wins brings them back to every FIRST chunks. A way's cost is the least of
// its last KEEP chunks: a busy machine only ever makes a chunk look slower,
// and one chunk slowed that way must not turn the choice for long.
class Pace {
 public:
  bool next() {
    const bool best = cost(true) < cost(false);
    trial_ = ++since_ >= every_;
    way_ = trial_ ? !best : best;
    start_ = std::chrono::steady_clock::now();
    return way_;
  }
  void done(std::size_t bytes) {
    const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start_;
    seen_[way_][runs_[way_]++ % KEEP] = t.count() / static_cast<double>(std::max<std::size_t>(bytes, 1));
    if (!trial_) return;
    since_ = 0;
    every_ = cost(way_) < cost(!way_) ? FIRST : std::min(2 * every_, LAST);
  }

 private:
  // Seconds per byte; 0 for a way that has not run yet.
  double cost(bool way) const {
    const std::size_t n = std::min(runs_[way], KEEP);
    return n == 0 ? 0 : *std::min_element(seen_[way], seen_[way] + n);
  }

  static constexpr std::size_t FIRST = 16, LAST = 128, KEEP = 4;
  double seen_[2][KEEP] = {};  // the last chunks' seconds per byte of each way
  std::size_t runs_[2] = {0, 0};
  std::size_t since_ = 0, every_ = FIRST;
  bool way_ = false, trial_ = false;
  std::chrono::steady_clock::time_point start_;
};

template <std::size_t C>
std::optional<Counts> count_all_bands_paired(std::span<const std::uint8_t> samples,
                                             std::uint32_t width, std::uint32_t height) {
  constexpr std::size_t T = PAIR_TABLES<C>;
  struct alignas(64) Worker {
    std::optional<common::Samples<std::uint32_t>> tables;
    ByteBins<C> bytes{};
    Pace pace;
    bool used = false;
  };
  std::vector<Worker> workers(parallel::worker_count());
  // Each worker clears its own tables on first use: in parallel, and only
  // for the workers that take part.
  for (Worker& w : workers) {
    w.tables = common::try_uninit_samples<std::uint32_t>(T * PAIR_KEYS);
    if (!w.tables) return std::nullopt;
  }
  const std::size_t row = std::size_t{width} * C;
  const std::size_t per = image::rows_per_chunk(row, PAIR_CHUNK_BYTES);
  const std::size_t chunks = (height + per - 1) / per;
  parallel::for_each_band_per_worker(chunks, 1, [&](std::size_t k, std::size_t a, std::size_t b) {
    Worker& w = workers[k];
    if (!w.used) std::memset(w.tables->data(), 0, T * PAIR_KEYS * sizeof(std::uint32_t));
    w.used = true;
    for (std::size_t c = a; c < b; ++c) {
      const std::size_t y0 = c * per, y1 = std::min<std::size_t>(height, (c + 1) * per);
      const std::size_t bytes = (y1 - y0) * row;
      const std::uint8_t* p = samples.data() + y0 * row;
      if (w.pace.next())
        count_pairs<C>(p, bytes, w.tables->data(), w.bytes);
      else
        count_bytes<C>(p, bytes, w.bytes);
      w.pace.done(bytes);
    }
  });
  // Each worker folds its own tables; the sums of the folds are exact in any order.
  std::vector<Counts> folds(workers.size());
  parallel::for_each_band(workers.size(), 1, [&](std::size_t a, std::size_t b) {
    for (std::size_t k = a; k < b; ++k) {
      const Worker& w = workers[k];
      if (!w.used) continue;
      Counts& out = folds[k];
      out.assign(256 * C, 0);
      fold_bytes<C>(w.bytes, out.data());
      for (std::size_t t = 0; t < T; ++t) {
        const std::uint32_t* tab = w.tables->data() + t * PAIR_KEYS;
        std::uint32_t* lo = out.data() + 256 * ((2 * t) % C);
        std::uint32_t* hi = out.data() + 256 * ((2 * t + 1) % C);
        for (std::size_t h = 0; h < 256; ++h) {
          std::uint32_t sum = 0;
          for (std::size_t l = 0; l < 256; ++l) {
            lo[l] += tab[256 * h + l];
            sum += tab[256 * h + l];
          }
          hi[h] += sum;
        }
      }
    }
  });
  Counts out(256 * C, 0);
  for (const Counts& f : folds)
    for (std::size_t i = 0; i < f.size(); ++i) out[i] += f[i];
  return out;
}

template <std::size_t C>
Result<Counts> count_all_bands(std::span<const std::uint8_t> samples, std::uint32_t width,
                               std::uint32_t height) {
  // No pair counter can pass 2^32 − 1 while the image holds fewer bytes.
  if (samples.size() >= PAIR_MIN_BYTES && samples.size() < (std::uint64_t{1} << 32))
    if (auto paired = count_all_bands_paired<C>(samples, width, height)) return std::move(*paired);
  const std::size_t row = std::size_t{width} * C;
  auto parts = image::map_row_chunks<ByteBins<C>>(height, row, [&](std::size_t y0, std::size_t y1) {
    ByteBins<C> bins{};
    count_bytes<C>(samples.data() + y0 * row, (y1 - y0) * row, bins);
    return bins;
  }, BIN_CHUNK_BYTES);
  Counts out(256 * C, 0);
  for (const ByteBins<C>& part : parts) fold_bytes<C>(part, out.data());
  return out;
}

}  // namespace

Result<MaskBytes> resolve_mask(const Image& mask, std::uint32_t width, std::uint32_t height) {
  auto px = mask.materialized_shared();
  if (!px) return fail(std::move(px.error()));
  MaskBytes out;
  out.pixels = std::move(*px);
  if (out.pixels->width() != width || out.pixels->height() != height)
    return fail(ZudError::value("images do not match"));
  auto mode = mask.mode();
  if (!mode) return fail(std::move(mode.error()));
  if (!mode_in(*mode, {Mode::One, Mode::L})) return fail(ZudError::value("bad transparency mask"));
  if (const auto* l = out.pixels->get_if<raster::Luma8Buffer>()) {
    out.bytes = l->samples();
  } else {
    auto c = out.pixels->to_luma8();
    if (!c) return fail(std::move(c.error()));
    out.converted.emplace(std::move(*c));
    out.bytes = out.converted->samples();
  }
  return out;
}

Result<Counts> count_bands(std::span<const std::uint8_t> samples, std::size_t channels,
                           std::span<const std::uint8_t> picks, std::uint32_t width,
                           std::uint32_t height, const MaskBytes* mask) {
  bool all = !mask && picks.size() == channels;
  for (std::size_t i = 0; all && i < picks.size(); ++i) all = picks[i] == i;
  if (all) {
    switch (channels) {
      case 1: return count_all_bands<1>(samples, width, height);
      case 2: return count_all_bands<2>(samples, width, height);
      case 3: return count_all_bands<3>(samples, width, height);
      case 4: return count_all_bands<4>(samples, width, height);
      default: break;
    }
  }
  const std::size_t bands = picks.size();
  using Partial = std::array<Bins, 4>;
  if (bands > 4) return fail(ZudError::internal("too many histogram bands"));
  const std::size_t row = std::size_t{width} * channels;
  auto parts = image::map_row_chunks<Partial>(height, row, [&](std::size_t y0, std::size_t y1) {
    Partial bins{};
    const std::size_t first = y0 * width, last = y1 * width;
    const std::uint8_t* p = samples.data() + first * channels;
    for (std::size_t i = first; i < last; ++i, p += channels) {
      if (mask && mask->bytes[i] == 0) continue;
      for (std::size_t b = 0; b < bands; ++b) ++bins[b][p[picks[b]]];
    }
    return bins;
  }, BIN_CHUNK_BYTES);
  Counts out(256 * bands, 0);
  for (const Partial& part : parts)
    for (std::size_t b = 0; b < bands; ++b)
      for (std::size_t v = 0; v < 256; ++v) out[256 * b + v] += part[b][v];
  return out;
}

namespace {

constexpr std::uint8_t PICKS[] = {0, 1, 2, 3};

template <class Buffer>
Result<Counts> count_buffer(const Buffer& b, std::size_t channels, const MaskBytes* mask) {
  return count_bands(b.samples(), channels, std::span(PICKS, channels), b.width(), b.height(),
                     mask);
}

template <class Buffer>
Result<Counts> count_converted(Result<Buffer> b, std::size_t channels, const MaskBytes* mask) {
  if (!b) return fail(std::move(b.error()));
  return count_buffer(*b, channels, mask);
}

}  // namespace

Result<Counts> storage_histogram(const DynamicImage& px, const MaskBytes* mask) {
  switch (px.variant()) {
    case DynamicVariant::ImageLuma8:
      return count_buffer(*px.get_if<raster::Luma8Buffer>(), 1, mask);
    case DynamicVariant::ImageLumaA8:
      return count_buffer(*px.get_if<raster::LumaA8Buffer>(), 2, mask);
    case DynamicVariant::ImageRgb8:
      return count_buffer(*px.get_if<raster::Rgb8Buffer>(), 3, mask);
    case DynamicVariant::ImageRgba8:
      return count_buffer(*px.get_if<raster::Rgba8Buffer>(), 4, mask);
    case DynamicVariant::ImageLuma16: return count_converted(px.to_luma8(), 1, mask);
    case DynamicVariant::ImageLumaA16: return count_converted(px.to_luma_alpha8(), 2, mask);
    case DynamicVariant::ImageRgb16: return count_converted(px.to_rgb8(), 3, mask);
    case DynamicVariant::ImageRgba16:
    case DynamicVariant::ImageRgb32F:
    case DynamicVariant::ImageRgba32F: return count_converted(px.to_rgba8(), 4, mask);
  }
  return fail(ZudError::internal("unknown pixel storage"));
}

std::pair<std::int32_t, std::int32_t> int_word_range(std::span<const std::uint8_t> bytes) {
  const std::size_t words = bytes.size() / 4;
  using Range = std::pair<std::int32_t, std::int32_t>;
  auto parts = image::map_row_chunks<Range>(words, 4, [&](std::size_t a, std::size_t b) {
    Range r{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()};
    for (std::size_t i = a; i < b; ++i) {
      const std::int32_t v = word_int(bytes.data() + 4 * i);
      r.first = std::min(r.first, v);
      r.second = std::max(r.second, v);
    }
    return r;
  });
  Range out{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()};
  for (const Range& r : parts) {
    out.first = std::min(out.first, r.first);
    out.second = std::max(out.second, r.second);
  }
  return out;
}

std::pair<float, float> float_word_range(std::span<const std::uint8_t> bytes) {
  const std::size_t words = bytes.size() / 4;
  if (words == 0) return {0.0f, 0.0f};
  // A NaN first sample stays the minimum and maximum, since nothing compares
  // below or above it; later NaN samples never win a comparison.
  float lo = word_float(bytes.data()), hi = lo;
  if (std::isnan(lo)) return {lo, hi};
  struct Range {
    float lo = 0, hi = 0;
    bool any = false;
  };
  auto parts = image::map_row_chunks<Range>(words, 4, [&](std::size_t a, std::size_t b) {
    Range r;
    for (std::size_t i = a; i < b; ++i) {
      const float v = word_float(bytes.data() + 4 * i);
      if (std::isnan(v)) continue;
      if (!r.any) {
        r = {v, v, true};
        continue;
      }
      if (v < r.lo) r.lo = v;
      if (v > r.hi) r.hi = v;
    }
    return r;
  });
  // Chunks fold in row order with the same strict comparisons, so the first
  // of equal values (0.0 before -0.0) is kept as a serial pass keeps it.
  for (const Range& r : parts) {
    if (!r.any) continue;
    if (r.lo < lo) lo = r.lo;
    if (r.hi > hi) hi = r.hi;
  }
  return {lo, hi};
}

Counts histogram_i_quarne(const DynamicImage& px) {
  const auto bytes = px.as_bytes();
  if (bytes.size() < 4) return Counts(256, 0);
  const auto [lo32, hi32] = int_word_range(bytes);
  const std::int64_t lo = lo32, hi = hi32;
  if (lo == hi) return Counts(256, 0);
  return count_words(bytes, [&](const std::uint8_t* p) {
    const std::int64_t bin = ((word_int(p) - lo) * 255) / (hi - lo);
    return static_cast<std::size_t>(std::clamp<std::int64_t>(bin, 0, 255));
  });
}

Counts histogram_f_quarne(const DynamicImage& px) {
  const auto bytes = px.as_bytes();
  if (bytes.size() < 4) return Counts(256, 0);
  const auto [lo, hi] = float_word_range(bytes);
  if (lo == hi) return Counts(256, 0);
  const float scale = 255.0f / (hi - lo);
  return count_words(bytes, [&](const std::uint8_t* p) -> std::size_t {
    const float t = (word_float(p) - lo) * scale;
    if (!std::isfinite(t)) return 0;
    return static_cast<std::size_t>(std::clamp(std::floor(t), 0.0f, 255.0f));
  });
}

Result<Counts> histogram_with_mask(const Image& image, const std::optional<Image>& mask) {
  auto px = image.materialized_shared();
  if (!px) return fail(std::move(px.error()));
  const DynamicImage& pixels = **px;
  const Mode mode = image.mode_from_materialized(pixels.variant());
  std::optional<MaskBytes> m;
  if (mask) {
    auto r = resolve_mask(*mask, pixels.width(), pixels.height());
    if (!r) return fail(std::move(r.error()));
    m.emplace(std::move(*r));
  }
  if (mode_in(mode, {Mode::I, Mode::F})) {
    if (m) return fail(ZudError::value("image has wrong mode"));
    if (pixels.width() == 0 || pixels.height() == 0)
      return fail(ZudError::value("min/max not given"));
    return mode == Mode::I ? histogram_i_quarne(pixels) : histogram_f_quarne(pixels);
  }
  return storage_histogram(pixels, m ? &*m : nullptr);
}

}  // namespace quarne::analysis

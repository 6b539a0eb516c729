#include "kestrine/codecs/webp/native/encoder/sampling.h"

#include <algorithm>
#include <cstring>

namespace kestrine::codecs::webp::native::cross_color {

namespace {

#define SAMPLING_TRY(expr) \
  if (auto ok_ = (expr); !ok_) return std::unexpected(std::move(ok_.error()))

// Counts compared entries: one check per 1024.
struct Counter {
  const WorkToken* token;
  std::uint64_t done = 0;
  EncodeStep add(std::uint64_t n) {
    if (token == nullptr) return {};
    const std::uint64_t before = done;
    done += n;
    for (std::uint64_t k = done / 1024 - before / 1024; k > 0; --k) WEBP_ENC_TRY(check_cancelled(token));
    return {};
  }
};

}  // namespace

CodecResult<unsigned> optimize_sampling(std::span<std::uint32_t> image, std::uint32_t width, std::uint32_t height,
                                        unsigned bits, const WorkToken* token) {
  const std::size_t w = tiles_for(width, bits), h = tiles_for(height, bits);
  Counter counter{token};
  unsigned best = bits;
  // Rows: groups of 2s rows whose first rows agree (rows inside each group
  // already agree from the level before).
  while (best < MAX_TRANSFORM_BITS) {
    SAMPLING_TRY(check_token(token));
    const std::size_t s = std::size_t{1} << (best - bits);
    bool equal = true;
    for (std::size_t y = 0; y + s < h && equal; y += 2 * s) {
      equal = std::memcmp(&image[y * w], &image[(y + s) * w], w * 4) == 0;
      SAMPLING_TRY(counter.add(w));
    }
    if (!equal) break;
    ++best;
  }
  if (best == bits) return bits;
  // Columns: every row, blocks of s entries equal to their first.
  while (best > bits) {
    SAMPLING_TRY(check_token(token));
    const std::size_t s = std::size_t{1} << (best - bits);
    bool equal = true;
    for (std::size_t y = 0; y < h && equal; ++y) {
      const std::uint32_t* row = &image[y * w];
      for (std::size_t x0 = 0; x0 < w && equal; x0 += s) {
        const std::size_t x1 = std::min(w, x0 + s);
        equal = std::all_of(row + x0, row + x1, [&](std::uint32_t v) { return v == row[x0]; });
      }
      SAMPLING_TRY(counter.add(w));
    }
    if (equal) break;
    --best;
  }
  if (best == bits) return bits;
  const std::size_t s = std::size_t{1} << (best - bits);
  const std::size_t nw = tiles_for(width, best), nh = tiles_for(height, best);
  std::uint64_t copied = 0;
  for (std::size_t r = 0; r < nh; ++r) {
    if (r % 16 == 0) SAMPLING_TRY(check_token(token));
    for (std::size_t c = 0; c < nw; ++c) {
      image[r * nw + c] = image[s * (r * w + c)];
      SAMPLING_TRY(check_every_1024(++copied, token));
    }
  }
  return best;
}

#undef SAMPLING_TRY

}  // namespace kestrine::codecs::webp::native::cross_color

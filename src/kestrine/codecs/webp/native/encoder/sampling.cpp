#include "kestrine/codecs/webp/native/encoder/sampling.h"

#include <algorithm>
#include <cstring>

namespace kestrine::codecs::webp::native::cross_color {

template <class Entry>
CodecResult<unsigned> optimize_sampling(std::span<Entry> image, std::uint32_t width, std::uint32_t height,
                                        unsigned bits, const WorkToken* token) {
  const std::size_t w = tiles_for(width, bits), h = tiles_for(height, bits);
  std::uint64_t compared = 0;  // one check per 1024 entries
  unsigned best = bits;
  // Rows: groups of 2s rows whose first rows agree (rows inside each group
  // already agree from the level before).
  while (best < MAX_TRANSFORM_BITS) {
    WEBP_ENC_TRY_UNEXPECTED(check_token(token));
    const std::size_t s = std::size_t{1} << (best - bits);
    bool equal = true;
    for (std::size_t y = 0; y + s < h && equal; y += 2 * s) {
      equal = std::memcmp(&image[y * w], &image[(y + s) * w], w * sizeof(Entry)) == 0;
      WEBP_ENC_TRY_UNEXPECTED(check_per_1024_crossed(compared, w, token));
    }
    if (!equal) break;
    ++best;
  }
  if (best == bits) return bits;
  // Columns: every row, blocks of s entries equal to their first.
  while (best > bits) {
    WEBP_ENC_TRY_UNEXPECTED(check_token(token));
    const std::size_t s = std::size_t{1} << (best - bits);
    bool equal = true;
    for (std::size_t y = 0; y < h && equal; ++y) {
      const Entry* row = &image[y * w];
      for (std::size_t x0 = 0; x0 < w && equal; x0 += s) {
        const std::size_t x1 = std::min(w, x0 + s);
        equal = std::all_of(row + x0, row + x1, [&](Entry v) { return v == row[x0]; });
      }
      WEBP_ENC_TRY_UNEXPECTED(check_per_1024_crossed(compared, w, token));
    }
    if (equal) break;
    --best;
  }
  if (best == bits) return bits;
  const std::size_t s = std::size_t{1} << (best - bits);
  const std::size_t nw = tiles_for(width, best), nh = tiles_for(height, best);
  std::uint64_t copied = 0;
  for (std::size_t r = 0; r < nh; ++r) {
    if (r % 16 == 0) WEBP_ENC_TRY_UNEXPECTED(check_token(token));
    for (std::size_t c = 0; c < nw; ++c) {
      image[r * nw + c] = image[s * (r * w + c)];
      WEBP_ENC_TRY_UNEXPECTED(check_every_1024(++copied, token));
    }
  }
  return best;
}

template CodecResult<unsigned> optimize_sampling(std::span<std::uint32_t>, std::uint32_t, std::uint32_t, unsigned,
                                                 const WorkToken*);
template CodecResult<unsigned> optimize_sampling(std::span<std::uint16_t>, std::uint32_t, std::uint32_t, unsigned,
                                                 const WorkToken*);

}  // namespace kestrine::codecs::webp::native::cross_color

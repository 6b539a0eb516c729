/*
 * Transforms pixels in place before they are entropy coded: it tests for grey, subtracts green, or
 * replaces colours with packed palette indices. For the palette, the order is settled first, then
 * the table is written as differences through the image stream writer, and last the pixels are
 * overwritten with indices into that same order. Errors and cancellation from the work token end
 * each step early, possibly with the pixels partly rewritten.
 */
#include "kestrine/codecs/webp/native/encoder/palette.h"

#include <algorithm>
#include <array>
#include <utility>

#include "kestrine/codecs/webp/predictors.h"

namespace kestrine::codecs::webp::native {

namespace {

// With 18 colours, dropping one writes 17, which still means one index per word. Dropping one of
// 17 would write 16, and a decoder would then expect two indices per word while the packing here
// goes by the full count.
constexpr std::size_t DROP_BLACK_FROM = 18;

unsigned channel_distance(std::uint32_t a, std::uint32_t b, unsigned shift) {
  // The distance is taken around the circle of 256 values: 250 and 5 differ by 245 one way and 11
  // the other, so the result is 11.
  const unsigned d = ((a >> shift) - (b >> shift)) & 255;
  return std::min(d, 256 - d);
}

// Colour differences weigh nine times alpha differences.
unsigned step_cost(std::uint32_t candidate, std::uint32_t predict) {
  return 9 * (channel_distance(candidate, predict, 16) + channel_distance(candidate, predict, 8) +
              channel_distance(candidate, predict, 0)) +
         channel_distance(candidate, predict, 24);
}

}  // namespace

CodecResult<bool> pixels_are_grayscale_with_checkpoint(std::span<const std::uint32_t> pixels,
                                                       const WorkToken* token) {
  std::uint64_t done = 0;
  for (std::uint32_t p : pixels) {
    const std::uint32_t g = (p >> 8) & 255;
    // Alpha plays no part in the test.
    if (((p >> 16) & 255) != g || (p & 255) != g) return false;
    WEBP_ENC_TRY_UNEXPECTED(check_every_1024(++done, token));
  }
  return true;
}

EncodeStep subtract_green_with_checkpoint(std::span<std::uint32_t> pixels, const WorkToken* token) {
  std::uint64_t done = 0;
  for (std::uint32_t& p : pixels) {
    const std::uint32_t g = (p >> 8) & 255;
    // Green and alpha have zero subtracted and stay as they are. Red and blue wrap modulo 256: red
    // 10 with green 20 becomes 246.
    p = sub_px(p, g << 16 | g);
    WEBP_ENC_TRY(check_every_1024(++done, token));
  }
  return {};
}

CodecResult<std::size_t> reorder_palette(std::vector<std::uint32_t>& palette, const WorkToken* token) {
  const std::size_t n = palette.size();
  bool rise[3] = {}, fall[3] = {};
  std::uint32_t prev = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 64 == 0) WEBP_ENC_TRY_UNEXPECTED(check_token(token));
    for (unsigned c = 0; c < 3; ++c) {
      // Differences are taken modulo 256, and 128 or more counts as a fall. A step from 250 to 5
      // is 11, a rise; the first entry is compared with 0, so a first value of 200 is a fall.
      const unsigned d = ((palette[i] >> (8 * c)) - (prev >> (8 * c))) & 255;
      if (d >= 128) fall[c] = true;
      else if (d != 0) rise[c] = true;
    }
    prev = palette[i];
  }
  // Reordering needs a single channel that both rises and falls. Otherwise the full count is
  // returned, with nothing dropped.
  if (!((rise[0] && fall[0]) || (rise[1] && fall[1]) || (rise[2] && fall[2]))) return n;
  std::size_t covered = n;
  if (n >= DROP_BLACK_FROM && palette[0] == 0) {
    // Transparent black moves to the end and out of the searched range, so the search below cannot
    // bring it forward again.
    std::swap(palette[0], palette[n - 1]);
    --covered;
  }
  std::uint32_t predict = 0;
  // A greedy selection: each slot takes the remaining colour cheapest to reach from the one
  // before, and the earliest wins a tie. The quadratic cost is bounded by the 256 colours
  // apply_palette accepts.
  for (std::size_t j = 0; j < covered; ++j) {
    if (j % 64 == 0) WEBP_ENC_TRY_UNEXPECTED(check_token(token));
    std::size_t best = j;
    unsigned best_cost = step_cost(palette[j], predict);
    for (std::size_t k = j + 1; k < covered; ++k) {
      if (token != nullptr && (k - j + 1) % 64 == 0) WEBP_ENC_TRY_UNEXPECTED(check_cancelled(token));
      const unsigned cost = step_cost(palette[k], predict);
      if (cost < best_cost) {
        best_cost = cost;
        best = k;
      }
    }
    std::swap(palette[j], palette[best]);
    predict = palette[j];
  }
  // The dropped colour stays in the vector at n - 1, so the caller can still map pixels to that
  // index.
  return n >= DROP_BLACK_FROM && palette[n - 1] == 0 ? n - 1 : n;
}

CodecResult<std::uint32_t> apply_palette(BitWriter& w, std::span<std::uint32_t> pixels, std::uint32_t width,
                                         std::uint32_t height, std::vector<std::uint32_t> palette, Bytes& trial,
                                         TokenStreamScratch& scratch, const WorkToken* token) {
  WEBP_ENC_TRY_UNEXPECTED(check_token(token));
  const std::size_t n = palette.size();
  // The count is written minus one in 8 bits, so it must lie between 1 and 256.
  if (n == 0 || n > 256)
    return std::unexpected(CodecError::malformed("palette construction must retain every encoded color"));
  auto encoded = reorder_palette(palette, token);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  WEBP_ENC_TRY_UNEXPECTED(w.write_bits(1, 1));
  WEBP_ENC_TRY_UNEXPECTED(w.write_bits(3, 2));
  WEBP_ENC_TRY_UNEXPECTED(w.write_bits(*encoded - 1, 8));

  std::array<std::uint32_t, 256> table;
  // Differences go into a separate table because palette must keep the real colours for the lookup
  // below.
  for (std::size_t i = 0; i < *encoded; ++i) table[i] = i == 0 ? palette[0] : sub_px(palette[i], palette[i - 1]);
  WEBP_ENC_TRY_UNEXPECTED(write_image_stream_configured_with_scratch(w, std::span(table).first(*encoded),
                                                     static_cast<std::uint32_t>(*encoded), {0, 3, 20, 0}, trial,
                                                     scratch, token));

  // Colour to index through a sorted copy; a lookup costs the checks of a
  // linear search up to the colour's place.
  std::array<std::pair<std::uint32_t, std::uint32_t>, 256> sorted;
  // All n colours are entered, not just the written ones. With 20 colours and black dropped, 19
  // are written and black pixels still get index 19.
  for (std::size_t i = 0; i < n; ++i) sorted[i] = {palette[i], static_cast<std::uint32_t>(i)};
  std::sort(sorted.begin(), sorted.begin() + n);
  // Runs of one colour skip the search. Starting from palette[0] and index 0 makes the pair valid
  // before the first pixel.
  std::uint32_t last_colour = palette[0], last_index = 0;
  std::uint64_t packed = 0;
  const unsigned xbits = index_xbits(n);
  const std::uint32_t* px = pixels.data();
  auto row = [&](std::uint32_t y) -> EncodeStep { return y % 64 == 0 ? check_token(token) : EncodeStep{}; };
  auto index = [&](std::uint32_t x, std::uint32_t y, std::uint32_t& out) -> EncodeStep {
    const std::uint32_t c = px[std::size_t{y} * width + x];
    if (c != last_colour) {
      // Index 0 is the smallest second member, so the bound lands on the entry for c if there is
      // one.
      auto at = std::lower_bound(sorted.begin(), sorted.begin() + n, std::pair{c, 0u});
      // The palette is built from these pixels; a miss is a fault of the
      // caller, never of the input.
      if (at == sorted.begin() + n || at->first != c)
        return std::unexpected(CodecError::malformed("palette construction must retain every encoded color"));
      last_colour = c;
      last_index = at->second;
    }
    out = last_index;
    if (token != nullptr) {
      // The checks depend on the index, not on whether a search ran: index 130 costs 131 / 64 = 2
      // for each such pixel.
      for (std::uint32_t k = (last_index + 1) / 64; k > 0; --k) WEBP_ENC_TRY(check_cancelled(token));
      WEBP_ENC_TRY(check_every_1024(++packed, token));
    }
    return {};
  };
  WEBP_ENC_TRY_UNEXPECTED(pack_indices(pixels.data(), width, height, xbits, row, index));
  // Rounds up to whole words: width 10 with xbits 2 gives 3 words per row. The packed image fills
  // only the front of pixels, with this as its row stride.
  return (width + (1u << xbits) - 1) >> xbits;
}

}  // namespace kestrine::codecs::webp::native

/*
 * Builds the tables that GPU shaders read in place of per-pixel arithmetic. Point operations get
 * the CPU's planar byte tables unchanged, while Eval, Colorize and RemapPalette are repacked into
 * 256 words that each hold four output bytes. Colour cubes become 16-bit fixed-point words.
 * Nothing is cached: each call computes from its arguments alone.
 */
#include "quarne/compute/pool_gpu/host_tables.h"

#include <algorithm>
#include <cmath>

#include "quarne/compute/core_op.h"
#include "quarne/compute/pool_cpu/ops/color.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/raster/traits/primitive.h"

namespace quarne::compute::pool_gpu {

namespace {

std::uint32_t transport_word(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return std::uint32_t{r} | (std::uint32_t{g} << 8) | (std::uint32_t{b} << 16) |
         (std::uint32_t{a} << 24);
}

// The Eval table length each transport mode code takes.
std::optional<std::size_t> eval_length(std::uint32_t mode_code) {
  switch (mode_code) {
    case gpu_mode::L:
    case gpu_mode::LA:
    case gpu_mode::RGB:
    case gpu_mode::RGBA:
    case gpu_mode::CMYK: return 256 * gpu_mode_row(mode_code).bands;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> gpu_point_lut(const PipelineOp& op,
                                                       std::uint32_t storage_kind) {
  // Only the 8-bit kinds have byte tables.
  if (storage_kind > 3) return std::nullopt;
  // Where the CPU sets alpha to 255 and the shader keeps it: only L and RGB.
  const bool alpha = storage_kind == 1 || storage_kind == 3;
  // Operations flagged this way are refused for LA and RGBA, because a table result would differ
  // from the CPU's in the alpha band.
  if (alpha && gpu_op(op).has(GPU_NOT_ON_ALPHA)) return std::nullopt;
  if (const auto* p = op.get_if<op::Posterize>(); p != nullptr && p->bits < 1) return std::nullopt;
  // The CPU's own tables; the channel inversion is the same table as Invert.
  const unsigned c = storage_kind + 1;
  return op_byte_tables(op.is<op::InvertChops>() ? PipelineOp(op::Invert{}) : op, c);
}

std::optional<LutWords> extract_lut(const PipelineOp& op, std::uint32_t mode_code) {
  LutWords words{};
  if (const auto* e = op.get_if<op::Eval>()) {
    const auto len = eval_length(mode_code);
    // The exact length check keeps the band offsets below in bounds: the loop reads t[256 + k] and
    // beyond without testing again.
    if (!len || !e->table || e->table->size() != *len) return std::nullopt;
    const std::vector<std::uint8_t>& t = *e->table;
    for (std::size_t k = 0; k < 256; ++k) {
      switch (mode_code) {
        case gpu_mode::L: words[k] = transport_word(t[k], t[k], t[k], 255); break;
        case gpu_mode::LA: words[k] = transport_word(t[k], t[k], t[k], t[256 + k]); break;
        case gpu_mode::RGB: words[k] = transport_word(t[k], t[256 + k], t[512 + k], 255); break;
        // Only RGBA and CMYK get here, since eval_length has refused the other codes; the fourth
        // band travels in the top byte.
        default: words[k] = transport_word(t[k], t[256 + k], t[512 + k], t[768 + k]); break;
      }
    }
    return words;
  }
  if (const auto* c = op.get_if<op::Colorize>()) {
    // The table is planar, 256 bytes each for red, green and blue. The mode code plays no part
    // here or for RemapPalette.
    const auto rgb = pool_cpu::ops::imageops::colorize_lut(c->black, c->white, c->mid,
                                                           c->blackpoint, c->midpoint,
                                                           c->whitepoint);
    for (std::size_t k = 0; k < 256; ++k)
      words[k] = transport_word(rgb[k], rgb[256 + k], rgb[512 + k], 255);
    return words;
  }
  if (const auto* r = op.get_if<op::RemapPalette>()) {
    std::array<std::uint8_t, 256> m{};
    if (r->dest_map) {
      const std::vector<std::uint8_t>& d = *r->dest_map;
      const std::size_t n = std::min<std::size_t>(d.size(), 256);
      // Inverts the map: dest_map lists old indexes by new position, and the shader needs the new
      // position for an old index. With {2, 0, 1}, m[2] = 0, m[0] = 1 and m[1] = 2. If an old
      // index occurs twice, the later position wins; indexes not listed stay 0, and entries past
      // 256 are ignored.
      for (std::size_t i = 0; i < n; ++i) m[d[i]] = static_cast<std::uint8_t>(i);
    }
    for (std::size_t k = 0; k < 256; ++k) words[k] = transport_word(m[k], m[k], m[k], m[k]);
    return words;
  }
  return std::nullopt;
}

Result<std::vector<std::uint32_t>> color3dlut_table_words(std::span<const double> values) {
  std::vector<std::uint32_t> words;
  words.reserve(values.size());
  for (double x : values) {
    if (!std::isfinite(x))
      return fail(ZudError::value("GPU Color3DLut table contains a non-finite value"));
    const float a = raster::traits::f64_to_f32(x) * 16320.0f;
    std::int32_t q;
    // Saturates before the integer cast, which is undefined for a float out of range. Inputs above
    // about 2.008 end at 32767.
    if (a >= 32766.5f) {
      q = 32767;
    } else if (a <= -32767.5f) {
      q = -32768;
    } else {
      // Adding or subtracting a half makes the truncating cast round to nearest, with halves going
      // away from zero. An input of -0.5 gives -8160, then -8160.5, and truncates to -8160.
      const float rounded = x < -0x1p-150 ? a - 0.5f : a + 0.5f;
      q = static_cast<std::int32_t>(std::clamp(rounded, -32768.0f, 32767.0f));
    }
    // Going through 16 bits clears the upper half of the word: -8160 is stored as 0xE020, without
    // sign extension.
    words.push_back(static_cast<std::uint16_t>(static_cast<std::int16_t>(q)));
  }
  return words;
}

}  // namespace quarne::compute::pool_gpu

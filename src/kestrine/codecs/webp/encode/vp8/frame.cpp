#include "kestrine/codecs/webp/encode/vp8/frame.h"

#include <algorithm>

#include "common/alloc.h"
#include "kestrine/codecs/webp/encode/vp8/chroma.h"
#include "kestrine/codecs/webp/encode/vp8/intra16.h"

namespace kestrine::codecs::webp::encoder {

namespace {

// Copies the 8x8 chroma block of macroblock (mb_x, mb_y).
std::array<std::uint8_t, 64> extract_8(const Bytes& plane, std::size_t stride, std::size_t mb_x, std::size_t mb_y) {
  std::array<std::uint8_t, 64> out;
  for (std::size_t r = 0; r < 8; ++r)
    std::copy_n(plane.begin() + static_cast<std::ptrdiff_t>((8 * mb_y + r) * stride + 8 * mb_x), 8,
                out.begin() + static_cast<std::ptrdiff_t>(8 * r));
  return out;
}

}  // namespace

CodecResult<std::vector<MacroblockRecord>> select_frame(const PaddedPlanes& planes, const SegmentQuant& quant,
                                                        const WorkToken* token) {
  const std::size_t width = planes.width, mb_w = width / 16, mb_h = planes.height / 16;
  std::vector<MacroblockRecord> records;
  std::vector<std::uint8_t> top_y, top_u, top_v;
  if (!common::try_reserve(records, mb_w * mb_h) || !common::try_reserve(top_y, width) ||
      !common::try_reserve(top_u, width / 2) || !common::try_reserve(top_v, width / 2))
    return std::unexpected(CodecError::dimensions(NO_MEMORY));
  // Above the frame the decoder predicts from 127, left of it from 129.
  top_y.assign(width, 127);
  top_u.assign(width / 2, 127);
  top_v.assign(width / 2, 127);
  std::uint64_t counter = 0;
  for (std::size_t mb_y = 0; mb_y < mb_h; ++mb_y) {
    std::array<std::uint8_t, 16> left_y;
    std::array<std::uint8_t, 8> left_u, left_v;
    left_y.fill(129);
    left_u.fill(129);
    left_v.fill(129);
    std::uint8_t corner_y = mb_y == 0 ? 127 : 129, corner_u = corner_y, corner_v = corner_y;
    for (std::size_t mb_x = 0; mb_x < mb_w; ++mb_x) {
      std::array<std::uint8_t, 256> src_y;
      for (std::size_t r = 0; r < 16; ++r)
        std::copy_n(planes.y.begin() + static_cast<std::ptrdiff_t>((16 * mb_y + r) * width + 16 * mb_x), 16,
                    src_y.begin() + static_cast<std::ptrdiff_t>(16 * r));
      const auto src_u = extract_8(planes.u, width / 2, mb_x, mb_y);
      const auto src_v = extract_8(planes.v, width / 2, mb_x, mb_y);
      const bool has_above = mb_y > 0, has_left = mb_x > 0;

      MacroblockRecord& rec = records.emplace_back();
      rec.x = mb_x;
      rec.y = mb_y;
      rec.segment = 0;
      rec.luma = intra16::reconstruct(
          0, src_y.data(), {&top_y[16 * mb_x], left_y.data(), corner_y, has_above, has_left}, quant);
      rec.chroma = chroma::reconstruct(0, src_u.data(), src_v.data(),
                                       {&top_u[8 * mb_x], left_u.data(), &top_v[8 * mb_x], left_v.data(), corner_u,
                                        corner_v, has_above, has_left},
                                       quant);

      // The next macroblock's corner is this one's top row end, read
      // before the row is overwritten.
      corner_y = top_y[16 * mb_x + 15];
      corner_u = top_u[8 * mb_x + 7];
      corner_v = top_v[8 * mb_x + 7];
      for (int i = 0; i < 16; ++i) {
        left_y[i] = rec.luma.recon[16 * i + 15];
        top_y[16 * mb_x + i] = rec.luma.recon[240 + i];
      }
      for (int i = 0; i < 8; ++i) {
        left_u[i] = rec.chroma.recon_u[8 * i + 7];
        left_v[i] = rec.chroma.recon_v[8 * i + 7];
        top_u[8 * mb_x + i] = rec.chroma.recon_u[56 + i];
        top_v[8 * mb_x + i] = rec.chroma.recon_v[56 + i];
      }
      if (token != nullptr && ++counter % 64 == 0)
        if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  return records;
}

}  // namespace kestrine::codecs::webp::encoder

#include "kestrine/codecs/png/inspect.h"

#include <algorithm>

#include "common/checked.h"
#include "kestrine/codecs/png/chunks.h"

namespace kestrine::codecs::png {

namespace {
CodecResult<RawChunk> located_chunk(std::span<const std::uint8_t> data, std::size_t p) {
  auto c = read_chunk(data, p);
  if (!c) return std::unexpected(CodecError::at(std::move(c.error()), p, "png_chunk"));
  return c;
}
}  // namespace

namespace inspect {

CodecResult<ImageInfo> inspect(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  if (n < 8) return std::unexpected(CodecError::need_more_data("truncated PNG signature", 8));
  if (!has_signature(data)) return std::unexpected(CodecError::malformed("invalid PNG signature"));

  auto ihdr = located_chunk(data, 8);
  if (!ihdr) return std::unexpected(ihdr.error());
  if (ihdr->type != IHDR || ihdr->length != 13)
    return std::unexpected(CodecError::malformed("PNG must begin with a 13-byte IHDR chunk"));
  const std::uint8_t* h = ihdr->payload.data();
  const std::uint32_t width = be32(h);
  const std::uint32_t height = be32(h + 4);
  const std::uint8_t depth = h[8];
  const std::uint8_t color_type = h[9];
  if (width == 0 || height == 0)
    return std::unexpected(CodecError::malformed("PNG dimensions must be nonzero"));
  if (std::uint64_t{width} * height > MAX_PIXELS)
    return std::unexpected(
        CodecError::dimensions("PNG dimensions exceed Quarne's decompression-bomb limit"));
  if (h[11] != 0) return std::unexpected(CodecError::malformed("invalid PNG filter method"));
  auto mode = png_mode(color_type, depth);
  if (!mode) return std::unexpected(mode.error());

  std::size_t p = 33;
  if (p >= n)
    return std::unexpected(
        CodecError::need_more_data("PNG ends immediately after its IHDR chunk", p + 8));

  std::uint32_t frame_count = 1;
  bool animation = false;
  bool frame_control_seen = false;
  std::uint32_t expected_sequence = 0;
  std::optional<std::span<const std::uint8_t>> palette;
  std::span<const std::uint8_t> transparency;
  std::optional<std::span<const std::uint8_t>> first_trns;

  while (p < n) {
    auto c = located_chunk(data, p);
    if (!c) return std::unexpected(c.error());
    p = c->end;
    const ChunkType& t = c->type;
    if (t == IDAT) {
      if (animation && !frame_control_seen && frame_count != 0xFFFFFFFFu) ++frame_count;
      break;
    }
    if (t == IEND) break;
    if (t == PLTE) {
      if (!palette && c->length >= 3) {
        const std::size_t entries = std::min<std::size_t>(c->length / 3, 256);
        palette = c->payload.first(entries * 3);
      }
    } else if (t == TRNS) {
      if (!first_trns) first_trns = c->payload;
      if (color_type == 3 && transparency.empty()) transparency = c->payload;
    } else if (t == ACTL) {
      if (c->length < 8)
        return std::unexpected(CodecError::malformed("invalid PNG animation control chunk"));
      if (animation) {
        animation = false;
        frame_count = 1;
      } else {
        const std::uint32_t count = be32(c->payload.data());
        if (count >= 1 && count <= 0x80000000u) {
          frame_count = count;
          animation = true;
        }
      }
    } else if (t == FCTL) {
      if (c->length < 26)
        return std::unexpected(CodecError::malformed("invalid PNG frame control chunk"));
      const std::uint8_t* f = c->payload.data();
      if (auto ok = consume_sequence(be32(f), expected_sequence); !ok)
        return std::unexpected(ok.error());
      const std::uint64_t fw = be32(f + 4), fh = be32(f + 8), fx = be32(f + 12), fy = be32(f + 16);
      if (fx + fw > width || fy + fh > height)
        return std::unexpected(CodecError::malformed("PNG animation frame rectangle is invalid"));
      frame_control_seen = true;
    }
  }

  ImageInfo info;
  info.format = ImageFormat::Png;
  info.width = width;
  info.height = height;
  info.mode = *mode;
  info.bit_depth = depth;
  if (*mode == ImageMode::P8 && palette) {
    ImagePalette pal;
    pal.rgb.assign(palette->begin(), palette->end());
    const std::size_t alpha = std::min(pal.entry_count(), transparency.size());
    pal.alpha.assign(transparency.begin(), transparency.begin() + alpha);
    info.palette = std::move(pal);
  }
  if (first_trns) {
    if (const auto key = color_key(color_type, depth, *first_trns)) {
      if (auto keyed = png_mode(color_type, depth, true)) info.mode = *keyed;
      info.color_key = decoded_color_key(color_type, depth, *key);
    }
  }
  info.frame_count = frame_count;
  info.frame_count_complete = true;
  info.container_complete = true;
  info.animated = frame_count >= 2;
  if (color_type == 4 || color_type == 6 || (color_type == 3 && !transparency.empty()))
    info.source.alpha_mode = AlphaMode::Straight;
  return info;
}

}  // namespace inspect

}  // namespace kestrine::codecs::png

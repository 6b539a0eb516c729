#include "kestrine/codecs/ico/decode.h"

#include "common/alloc.h"
#include "common/format.h"
#include "kestrine/codecs/bmp/decode.h"
#include "kestrine/codecs/bmp/swizzle.h"
#include "kestrine/codecs/ico/dib.h"
#include "kestrine/codecs/png/decode.h"

namespace kestrine::codecs::ico::decode {

namespace {

// Rgba8 rows, top first, from the colour rows and the AND mask at the end of
// the payload.
CodecResult<DecodedImage> decode_icon_dib(Span p, const WorkToken* token) {
  if (p.size() < DIB_HEADER_LEN)
    return std::unexpected(CodecError::malformed("truncated ICO DIB header"));
  auto geometry = icon_geometry(p);
  if (!geometry) return std::unexpected(std::move(geometry.error()));
  const IconGeometry& g = *geometry;
  if (g.needed > p.size())
    return std::unexpected(
        CodecError::malformed(common::format("truncated {}-bit ICO bitmap", g.bits)));
  const std::uint8_t* palette = p.data() + DIB_HEADER_LEN;
  if (auto ok = check_icon_indices(p, g); !ok) return std::unexpected(ok.error());

  const std::size_t out_row = std::size_t{g.width} * 4;
  auto pixels = common::try_zeroed(out_row * g.height);
  if (!pixels) return std::unexpected(CodecError::dimensions("ICO image does not fit in memory"));
  const std::uint8_t* colour_rows = palette + 4 * g.palette_entries;
  const std::uint8_t* mask_rows = p.data() + p.size() - g.mask_stride * g.height;
  for (std::uint32_t y = 0; y < g.height; ++y) {
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
    const std::uint8_t* src = colour_rows + (g.height - 1 - y) * g.stride;
    const std::uint8_t* mask = mask_rows + (g.height - 1 - y) * g.mask_stride;
    std::uint8_t* d = pixels->data() + y * out_row;
    if (g.bits == 32) {  // alpha bytes of their own; the mask is not read
      bmp::swap_red_blue4(src, d, g.width);
      continue;
    }
    for (std::uint32_t x = 0; x < g.width; ++x, d += 4) {
      if (g.bits == 24) {
        d[0] = src[3 * x + 2];
        d[1] = src[3 * x + 1];
        d[2] = src[3 * x];
      } else {
        const std::uint32_t index = g.bits == 8   ? src[x]
                                    : g.bits == 4 ? (x % 2 == 0 ? src[x / 2] >> 4 : src[x / 2] & 0x0F)
                                                  : (src[x / 8] >> (7 - x % 8)) & 1;
        // An 8-bit index past the palette shows black.
        if (index < g.palette_entries) {
          const std::uint8_t* e = palette + 4 * index;
          d[0] = e[2];
          d[1] = e[1];
          d[2] = e[0];
        }
      }
      d[3] = (mask[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
    }
  }
  DecodedImage image;
  image.pixels = std::move(*pixels);
  image.width = g.width;
  image.height = g.height;
  image.mode = ImageMode::Rgba8;
  image.color_type = ColorType::Rgba8;
  return image;
}

CodecResult<DecodedImage> decode_cursor_dib(Span p) {
  auto file = cursor_bmp_file(p, false);
  if (!file) return std::unexpected(std::move(file.error()));
  return bmp::decode::decode(*file, nullptr);
}

}  // namespace

CodecResult<DecodedImage> decode_entry(Span in, std::size_t index, bool cursor,
                                       const WorkToken* token) {
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  auto payload = entry_payload(in, 6 + 16 * index);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto wrap = [&](CodecError e, std::string_view label) {
    return std::unexpected(CodecError::at(terminalize(std::move(e)), payload->offset, label));
  };
  if (png_payload(payload->bytes, false)) {
    auto r = png::decode::decode(payload->bytes, token);
    if (!r) return wrap(std::move(r.error()), "ico_png");
    return std::move(r->image);
  }
  if (cursor) {
    auto r = decode_cursor_dib(payload->bytes);
    if (!r) return wrap(std::move(r.error()), "ico_cur_dib");
    return r;
  }
  auto r = decode_icon_dib(payload->bytes, token);
  if (!r) return wrap(std::move(r.error()), "ico_dib");
  return r;
}

CodecResult<DecodedImage> decode(Span in, const WorkToken* token) {
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  auto entry = choose_entry(in, DECODE_MESSAGES, token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto image = decode_entry(in, entry->index, entry->cursor, token);
  if (!image) return image;
  if (entry->cursor) image->hotspot = entry->hotspot;
  return image;
}

}  // namespace kestrine::codecs::ico::decode

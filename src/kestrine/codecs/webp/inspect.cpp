// Header inspection and the metadata measure: both walk the chunks with
// their own reader and decode no pixels.
#include <cstring>

#include "common/checked.h"
#include "kestrine/codecs/byte_order.h"
#include "kestrine/codecs/webp/decode.h"
#include "kestrine/codecs/webp/riff.h"

namespace kestrine::codecs::webp {

namespace {

using Span = std::span<const std::uint8_t>;

constexpr std::string_view CHUNK = "webp_chunk";

struct RawChunk {
  Span payload;
  std::uint32_t size = 0;
  const std::uint8_t* code = nullptr;
  std::uint64_t next = 0;
};

bool is(const std::uint8_t* code, const char* name) { return std::memcmp(code, name, 4) == 0; }

std::unexpected<CodecError> malformed_at(const char* m, std::uint64_t at) {
  return std::unexpected(CodecError::at(CodecError::malformed(m), at, CHUNK));
}

std::unexpected<CodecError> within_chunk(CodecError e, std::uint64_t at) {
  if (e.kind == CodecError::Kind::At) return std::unexpected(std::move(e));
  return std::unexpected(CodecError::at(std::move(e), at, CHUNK));
}

CodecResult<RawChunk> read_chunk(Span in, std::uint64_t p) {
  if (in.size() < p + 8)
    return std::unexpected(CodecError::at(
        CodecError::need_more_data("truncated WebP chunk header", p + 8), p, CHUNK));
  const std::uint32_t size = le32(in.data() + p + 4);
  const std::uint64_t end = p + 8 + size + (size & 1);
  if (in.size() < end)
    return std::unexpected(
        CodecError::at(CodecError::need_more_data("truncated WebP chunk payload", end), p, CHUNK));
  return RawChunk{in.subspan(p + 8, size), size, in.data() + p, end};
}

ImageInfo describe(std::uint32_t w, std::uint32_t h, ImageMode mode, std::uint32_t frames) {
  ImageInfo info;
  info.format = ImageFormat::WebP;
  info.width = w;
  info.height = h;
  info.mode = mode;
  info.bit_depth = 8;
  info.frame_count = frames;
  info.animated = frames >= 2;
  if (mode == ImageMode::Rgba8) info.source.alpha_mode = AlphaMode::Straight;
  return info;
}

CodecResult<ImageInfo> still_info(std::uint32_t w, std::uint32_t h, ImageMode mode) {
  if (w == 0 || h == 0) return std::unexpected(CodecError::malformed("WebP dimensions must be nonzero"));
  if (w * h > MAX_WEBP_PIXELS)
    return std::unexpected(CodecError::malformed("WebP dimensions exceed decoder limits"));
  return describe(w, h, mode, 1);
}

CodecResult<ImageInfo> inspect_vp8(Span b) {
  if (b.size() < 10) return std::unexpected(CodecError::malformed("truncated WebP VP8 header"));
  if ((b[0] & 1) != 0 || b[3] != 0x9D || b[4] != 0x01 || b[5] != 0x2A)
    return std::unexpected(CodecError::malformed("invalid WebP VP8 keyframe"));
  if ((le24(b.data()) >> 5) + 10 > b.size())
    return std::unexpected(CodecError::malformed("truncated WebP VP8 first partition"));
  return still_info(le16(b.data() + 6) & 0x3FFF, le16(b.data() + 8) & 0x3FFF, ImageMode::Rgb8);
}

CodecResult<ImageInfo> inspect_vp8l(Span b) {
  if (b.size() <= 4) return std::unexpected(CodecError::malformed("truncated WebP VP8L header"));
  if (b[0] != 0x2F) return std::unexpected(CodecError::malformed("invalid WebP VP8L signature"));
  if (b[4] > 0x1F) return std::unexpected(CodecError::malformed("invalid WebP VP8L version"));
  const std::uint32_t header = le32(b.data() + 1);
  return still_info((header & 0x3FFF) + 1, ((header >> 14) & 0x3FFF) + 1,
                    b[4] >= 0x10 ? ImageMode::Rgba8 : ImageMode::Rgb8);
}

// Whether an animation frame holds an image chunk the decoder can read.
CodecResult<bool> frame_has_image(Span payload) {
  const Span sub = payload.subspan(16);
  auto first = read_chunk(sub, 0);
  if (!first) return std::unexpected(terminalize(std::move(first.error())));
  RawChunk image = *first;
  if (is(first->code, "ALPH")) {
    auto second = read_chunk(sub.subspan(first->next), 0);
    if (!second) return std::unexpected(terminalize(std::move(second.error())));
    image = *second;
  }
  const Span b = image.payload;
  if (is(image.code, "VP8 ")) {
    if (b.size() < 10) return std::unexpected(CodecError::malformed("truncated animated WebP VP8 header"));
    if (b[3] != 0x9D || b[4] != 0x01 || b[5] != 0x2A)
      return std::unexpected(CodecError::malformed("invalid animated WebP VP8 keyframe"));
    return true;
  }
  if (is(image.code, "VP8L")) {
    if (b.size() < 5) return std::unexpected(CodecError::malformed("truncated animated WebP VP8L header"));
    if (b[0] != 0x2F || b[4] >= 0x20)
      return std::unexpected(CodecError::malformed("invalid animated WebP VP8L header"));
    return true;
  }
  return false;
}

CodecResult<ImageInfo> inspect_extended(Span in, Span vp8x, std::uint64_t start) {
  if (vp8x.size() < 10) return std::unexpected(CodecError::malformed("truncated WebP VP8X header"));
  const std::uint32_t cw = le24(vp8x.data() + 4) + 1;
  const std::uint32_t ch = le24(vp8x.data() + 7) + 1;
  if (std::uint64_t{cw} * ch > MAX_WEBP_PIXELS)
    return std::unexpected(CodecError::malformed("WebP dimensions exceed decoder limits"));
  const ImageMode mode = (vp8x[0] & 0x10) ? ImageMode::Rgba8 : ImageMode::Rgb8;
  const bool animation = (vp8x[0] & 0x02) != 0;
  std::uint32_t frames = 0;
  bool still_seen = false;
  bool anim_seen = false;
  std::uint64_t p = start;
  while (p < in.size()) {
    auto chunk = read_chunk(in, p);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    const std::uint8_t* code = chunk->code;
    const bool lossy = is(code, "VP8 ");
    if (lossy || is(code, "VP8L")) {
      auto info = lossy ? inspect_vp8(chunk->payload) : inspect_vp8l(chunk->payload);
      if (!info) return within_chunk(std::move(info.error()), p);
      if (info->width != cw || info->height != ch)
        return malformed_at(lossy ? "WebP VP8 dimensions disagree with the canvas"
                                  : "WebP VP8L dimensions disagree with the canvas",
                            p);
      frames = 1;
      still_seen = true;
    } else if (is(code, "ANIM")) {
      anim_seen = true;
      if (chunk->size < 6) return malformed_at("invalid WebP animation control chunk", p);
    } else if (is(code, "ANMF")) {
      const Span f = chunk->payload;
      if (f.size() < 16) return malformed_at("truncated WebP animation-frame header", p);
      const std::uint64_t x = 2 * std::uint64_t{le24(f.data())};
      const std::uint64_t y = 2 * std::uint64_t{le24(f.data() + 3)};
      const std::uint64_t w = std::uint64_t{le24(f.data() + 6)} + 1;
      const std::uint64_t h = std::uint64_t{le24(f.data() + 9)} + 1;
      if (x + w > cw || y + h > ch) return malformed_at("WebP animation frame lies outside the canvas", p);
      auto counted = frame_has_image(f);
      if (!counted) return within_chunk(std::move(counted.error()), p);
      if (*counted) ++frames;
    }
    p = chunk->next;
  }
  if (animation ? !(frames >= 1 && anim_seen) : !still_seen) {
    const char* m = animation ? "animated WebP lacks animation control or frames"
                              : "extended WebP contains no image chunk";
    return std::unexpected(CodecError::at(CodecError::need_more_data(m, p + 8), p, CHUNK));
  }
  return describe(cw, ch, mode, frames);
}

}  // namespace

CodecResult<ImageInfo> inspect(Span in) {
  if (in.size() < 12)
    return std::unexpected(CodecError::at(
        CodecError::need_more_data("truncated WebP RIFF header", 12), 0, "webp_header"));
  if (!is(in.data(), "RIFF") || !is(in.data() + 8, "WEBP"))
    return std::unexpected(
        CodecError::at(CodecError::malformed("invalid WebP signature"), 0, "webp_header"));
  auto first = read_chunk(in, 12);
  if (!first) return std::unexpected(std::move(first.error()));
  const std::uint8_t* code = first->code;
  CodecResult<ImageInfo> info = std::unexpected(CodecError::malformed("WebP contains no recognized image header"));
  if (std::memcmp(code, "VP8", 3) == 0) {
    if (code[3] == 'X') info = inspect_extended(in, first->payload, first->next);
    else if (code[3] == 'L') info = inspect_vp8l(first->payload);
    else if (code[3] == ' ') info = inspect_vp8(first->payload);
  }
  if (!info) return within_chunk(std::move(info.error()), 12);
  return info;
}

CodecResult<std::uint64_t> measure_metadata(Span in) {
  constexpr const char* SIGNATURE = "invalid WebP RIFF signature";
  if (in.size() < 4) return std::unexpected(CodecError::need_more_data(SIGNATURE, 4));
  if (!is(in.data(), "RIFF")) return std::unexpected(CodecError::malformed(SIGNATURE));
  if (in.size() < 12) return std::unexpected(CodecError::need_more_data(SIGNATURE, 12));
  if (!is(in.data() + 8, "WEBP")) return std::unexpected(CodecError::malformed(SIGNATURE));
  const std::uint32_t riff_size = le32(in.data() + 4);
  const std::uint64_t riff_end = std::uint64_t{riff_size} + 8;
  if (riff_end > in.size())
    return std::unexpected(
        CodecError::need_more_data("WebP RIFF size exceeds the input length", riff_end));
  std::uint64_t image = 0;
  if (riff_size >= 5) {
    std::uint64_t p = 12;
    while (p < riff_end) {
      if (p + 8 > riff_end)
        return std::unexpected(CodecError::at(
            CodecError::need_more_data("truncated WebP chunk header", p + 8), p, CHUNK));
      const std::uint8_t* h = in.data() + p;
      const std::uint32_t size = le32(h + 4);
      const std::uint64_t end = common::saturating_add<std::uint64_t>(p + 8, size);
      if (end > riff_end) return malformed_at("WebP chunk exceeds the RIFF size", p);
      if (is(h, "VP8 ") || is(h, "ALPH") || is(h, "VP8L"))
        image = common::saturating_add<std::uint64_t>(image, size);
      p = end >= riff_end ? end : end + (end & 1);
    }
  }
  return riff_end - std::min(image, riff_end);
}

}  // namespace kestrine::codecs::webp

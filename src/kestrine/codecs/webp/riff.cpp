#include "kestrine/codecs/webp/riff.h"

#include <algorithm>
#include <cstring>

#include "kestrine/codecs/byte_order.h"

namespace kestrine::codecs::webp {

namespace {

using Kind = WebPRiffChunk::Kind;

constexpr std::array<std::string_view, 20> ERROR_NAMES = {
    "IoError",          "WebpSignatureInvalid",   "ChunkMissing",
    "ChunkHeaderInvalid", "InvalidAlphaPreprocessing", "InvalidCompressionMethod",
    "ImageTooLarge",    "FrameOutsideImage",      "LosslessSignatureInvalid",
    "VersionNumberInvalid", "InvalidColorCacheBits", "HuffmanError",
    "BitStreamError",   "TransformError",         "Vp8MagicInvalid",
    "ColorSpaceInvalid", "InconsistentImageSizes", "UnsupportedFeature",
    "InvalidChunkSize", "NoMoreFrames"};

constexpr std::array<const char*, WebPRiffChunk::NAMED> CODES = {
    "RIFF", "WEBP", "VP8 ", "VP8L", "VP8X", "ANIM", "ANMF", "ALPH", "ICCP", "EXIF", "XMP "};

std::uint32_t rounded(std::uint32_t size) {
  return size == UINT32_MAX ? size : size + (size & 1);
}

// Reads at a position of the whole input; a short read is IoError.
struct Cursor {
  std::span<const std::uint8_t> in;
  std::uint64_t pos = 0;

  DecodeResult<const std::uint8_t*> take(std::uint64_t n) {
    if (pos > in.size() || in.size() - pos < n) {
      pos = in.size();
      return std::unexpected(DecodingError::IoError);
    }
    const std::uint8_t* p = in.data() + pos;
    pos += n;
    return p;
  }
  DecodeResult<WebPRiffChunk> read_fourcc() {
    auto p = take(4);
    if (!p) return std::unexpected(p.error());
    return WebPRiffChunk::from_fourcc(*p);
  }
  DecodeResult<std::uint32_t> read_u32() {
    auto p = take(4);
    if (!p) return std::unexpected(p.error());
    return le32(*p);
  }
};

struct ChunkHeader {
  WebPRiffChunk chunk;
  std::uint32_t size = 0;
  std::uint32_t rounded_size = 0;
};

DecodeResult<ChunkHeader> read_chunk_header(Cursor& c) {
  auto kind = c.read_fourcc();
  if (!kind) return std::unexpected(kind.error());
  auto size = c.read_u32();
  if (!size) return std::unexpected(size.error());
  return ChunkHeader{*kind, *size, rounded(*size)};
}

DecodeResult<ExtendedHeader> read_extended_header(Cursor& c) {
  auto p = c.take(10);
  if (!p) return std::unexpected(p.error());
  const std::uint8_t* b = *p;
  ExtendedHeader h;
  h.alpha = (b[0] & 0x10) != 0;
  h.animation = (b[0] & 0x02) != 0;
  h.canvas_width = (std::uint32_t{b[4]} | std::uint32_t{b[5]} << 8 | std::uint32_t{b[6]} << 16) + 1;
  h.canvas_height = (std::uint32_t{b[7]} | std::uint32_t{b[8]} << 8 | std::uint32_t{b[9]} << 16) + 1;
  if (std::uint64_t{h.canvas_width} * h.canvas_height > UINT32_MAX)
    return std::unexpected(DecodingError::ImageTooLarge);
  return h;
}

bool is_metadata(Kind k) { return k == Kind::Iccp || k == Kind::Exif || k == Kind::Xmp; }

}  // namespace

std::string_view debug_name(DecodingError e) { return ERROR_NAMES.at(static_cast<std::size_t>(e)); }

WebPRiffChunk WebPRiffChunk::from_fourcc(const std::uint8_t* bytes) {
  WebPRiffChunk c;
  c.code = le32(bytes);
  for (std::size_t i = 0; i < NAMED; ++i)
    if (std::memcmp(bytes, CODES[i], 4) == 0) c.kind = static_cast<Kind>(i);
  return c;
}

std::array<std::uint8_t, 4> WebPRiffChunk::fourcc() const {
  std::array<std::uint8_t, 4> out{};
  if (kind == Kind::Unknown) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(code >> (8 * i));
  } else {
    std::memcpy(out.data(), CODES[static_cast<std::size_t>(kind)], 4);
  }
  return out;
}

DecodeResult<WebPDecoder> WebPDecoder::create(std::span<const std::uint8_t> input) {
  WebPDecoder d;
  d.input = input;
  if (auto ok = d.read_container(); !ok) return std::unexpected(ok.error());
  return d;
}

DecodeResult<void> WebPDecoder::read_container() {
  Cursor c{input, 0};
  auto riff = c.read_fourcc();
  if (!riff) return std::unexpected(riff.error());
  auto riff_size = c.read_u32();
  if (!riff_size) return std::unexpected(riff_size.error());
  if (riff->kind != Kind::Riff) return std::unexpected(DecodingError::ChunkHeaderInvalid);
  auto form = c.read_fourcc();
  if (!form) return std::unexpected(form.error());
  if (form->kind != Kind::Webp) return std::unexpected(DecodingError::WebpSignatureInvalid);
  auto first = read_chunk_header(c);
  if (!first) return std::unexpected(first.error());
  const ChunkRange payload{20, 20 + std::uint64_t{first->size}};
  switch (first->chunk.kind) {
    case Kind::Vp8: {
      auto tag = c.take(3);
      if (!tag) return std::unexpected(tag.error());
      if ((**tag & 1) != 0) return std::unexpected(DecodingError::UnsupportedFeature);
      auto magic = c.take(3);
      if (!magic) return std::unexpected(magic.error());
      if ((*magic)[0] != 0x9D || (*magic)[1] != 0x01 || (*magic)[2] != 0x2A)
        return std::unexpected(DecodingError::Vp8MagicInvalid);
      auto w = c.take(2);
      if (!w) return std::unexpected(w.error());
      auto h = c.take(2);
      if (!h) return std::unexpected(h.error());
      width = le16(*w) & 0x3FFF;
      height = le16(*h) & 0x3FFF;
      if (width == 0 || height == 0) return std::unexpected(DecodingError::InconsistentImageSizes);
      enter(Kind::Vp8, payload);
      return {};
    }
    case Kind::Vp8l: {
      auto sig = c.take(1);
      if (!sig) return std::unexpected(sig.error());
      if (**sig != 0x2F) return std::unexpected(DecodingError::LosslessSignatureInvalid);
      auto header = c.read_u32();
      if (!header) return std::unexpected(header.error());
      if ((*header >> 29) != 0) return std::unexpected(DecodingError::VersionNumberInvalid);
      width = (*header & 0x3FFF) + 1;
      height = ((*header >> 14) & 0x3FFF) + 1;
      has_alpha = ((*header >> 28) & 1) != 0;
      enter(Kind::Vp8l, payload);
      return {};
    }
    case Kind::Vp8x: {
      auto header = read_extended_header(c);
      if (!header) return std::unexpected(header.error());
      extended = *header;
      width = header->canvas_width;
      height = header->canvas_height;
      has_alpha = header->alpha;
      return read_extended(20 + std::uint64_t{first->rounded_size}, *riff_size);
    }
    default: return std::unexpected(DecodingError::ChunkHeaderInvalid);
  }
}

DecodeResult<void> WebPDecoder::read_extended(std::uint64_t walk_start, std::uint32_t riff_size) {
  Cursor c{input, walk_start};
  const std::uint64_t limit = walk_start + (std::max<std::uint32_t>(riff_size, 12) - 12);
  while (c.pos < limit) {
    const std::uint64_t p = c.pos;
    auto header = read_chunk_header(c);
    if (!header) break;  // the walk ends quietly at the end of the input
    const ChunkRange r{p + 8, p + 8 + std::uint64_t{header->size}};
    const bool whole = r.end <= input.size();
    auto copy = [&] {
      return KeptChunk{header->chunk.fourcc(),
                       Bytes(input.begin() + static_cast<std::ptrdiff_t>(r.start),
                             input.begin() + static_cast<std::ptrdiff_t>(r.end))};
    };
    const Kind k = header->chunk.kind;
    if (k == Kind::Unknown) {
      if (whole) unknown_chunks.push_back(copy());
    } else if (k == Kind::Anmf) {
      if (header->size < 24) return std::unexpected(DecodingError::InvalidChunkSize);
      c.pos = p + 20;
      if (auto skipped = c.take(4); !skipped) return std::unexpected(skipped.error());
      auto sub = c.read_fourcc();
      if (!sub) return std::unexpected(sub.error());
      enter(Kind::Anmf, r);
      const Kind sk = sub->kind;
      if (sk == Kind::Vp8 || sk == Kind::Vp8l || sk == Kind::Alph) ++frame_count;
    } else {
      enter(k, r);
      if (is_metadata(k) && whole) metadata_chunks.push_back(copy());
    }
    c.pos = p + 8 + std::uint64_t{header->rounded_size};
  }

  const bool animated = extended->animation;
  if (animated) {
    const auto anim = range(Kind::Anim);
    if (!anim || !range(Kind::Anmf)) return std::unexpected(DecodingError::ChunkMissing);
    if (anim->end - anim->start < 6) return std::unexpected(DecodingError::InvalidChunkSize);
    Cursor a{input, anim->start};
    auto b = a.take(6);
    if (!b) return std::unexpected(b.error());
    extended->background = {(*b)[2], (*b)[1], (*b)[0], (*b)[3]};
    loop_count = le16(*b + 4);
    animation.next_frame_position = range(Kind::Anmf)->start - 8;
  } else if (range(Kind::Vp8).has_value() == range(Kind::Vp8l).has_value()) {
    return std::unexpected(DecodingError::ChunkMissing);
  }
  if (range(Kind::Anmf))
    if (auto ok = read_first_frame_chunks(animated); !ok) return ok;
  if (animated && frame_count == 0) return std::unexpected(DecodingError::ChunkMissing);
  return {};
}

DecodeResult<void> WebPDecoder::read_first_frame_chunks(bool animated) {
  const ChunkRange frame = *range(Kind::Anmf);
  // A still file decodes its own top-level image chunk, never a stray frame's.
  auto enter_sub = [&](Kind k, ChunkRange r) {
    if (!animated && (k == Kind::Vp8 || k == Kind::Vp8l)) return;
    if (k != Kind::Unknown) enter(k, r);
  };
  Cursor c{input, frame.start + 16};
  auto first = read_chunk_header(c);
  if (!first) return std::unexpected(first.error());
  enter_sub(first->chunk.kind, {frame.start + 24, frame.start + 24 + std::uint64_t{first->size}});
  const std::uint64_t q = frame.start + 24 + std::uint64_t{first->rounded_size};
  if (q + 8 <= frame.end) {
    c.pos = q;
    auto second = read_chunk_header(c);
    if (!second) return std::unexpected(second.error());
    enter_sub(second->chunk.kind, {q + 8, q + 8 + std::uint64_t{second->size}});
  }
  return {};
}

CodecError decode_error(DecodingError e, std::uint64_t input_length,
                        std::optional<std::pair<std::string_view, std::uint64_t>> context) {
  CodecError out = e == DecodingError::IoError
                       ? CodecError::need_more_data("WebP decoder failure: IoError", input_length + 1)
                       : CodecError::malformed(std::string("WebP decoder failure: ") +
                                               std::string(debug_name(e)));
  if (context) return CodecError::at(std::move(out), context->second, context->first);
  return out;
}

BoundedReader BoundedReader::over(std::span<const std::uint8_t> input, ChunkRange r) {
  BoundedReader b;
  b.data = input.data();
  b.pos = static_cast<std::size_t>(std::min<std::uint64_t>(r.start, input.size()));
  b.end = static_cast<std::size_t>(std::min<std::uint64_t>(r.end, input.size()));
  b.cut = r.end > input.size();
  return b;
}

}  // namespace kestrine::codecs::webp

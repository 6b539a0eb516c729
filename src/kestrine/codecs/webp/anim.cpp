// Animation frames: reading an ANMF chunk, decoding its image and drawing
// it onto the canvas.
#include "kestrine/codecs/webp/anim.h"

#include <algorithm>
#include <cstring>

#include "common/alloc.h"
#include "kestrine/codecs/byte_order.h"
#include "kestrine/codecs/webp/alpha.h"
#include "kestrine/codecs/webp/lossless.h"
#include "kestrine/codecs/webp/vp8.h"

namespace kestrine::codecs::webp {

namespace {

constexpr std::uint32_t MAX_FRAME_SIDE_MINUS_ONE = 16384;

struct DecodedFrame {
  std::vector<std::uint8_t> pixels;
  FrameRect rect;
  bool has_alpha = false;
};

bool outside(const FrameRect& r, std::uint32_t cw, std::uint32_t ch) {
  return std::uint64_t{r.x} + r.width > cw || std::uint64_t{r.y} + r.height > ch;
}

DecodeResult<std::vector<std::uint8_t>> frame_buffer(const FrameRect& r, std::size_t bpp) {
  auto buf = common::try_zeroed(std::size_t{r.width} * r.height * bpp);
  if (!buf) return std::unexpected(DecodingError::ImageTooLarge);
  return std::move(*buf);
}

}  // namespace

std::array<std::uint8_t, 4> blend_pixel(const std::uint8_t* s, const std::uint8_t* d) {
  const std::uint32_t sa = s[3], da = d[3];
  if (sa == 255 || da == 0) return {s[0], s[1], s[2], s[3]};
  if (sa == 0) return {d[0], d[1], d[2], d[3]};
  const std::uint32_t u = ((256 - sa) * da) >> 8;
  const std::uint32_t a = sa + u;
  const std::uint32_t k = (1u << 24) / a;
  std::array<std::uint8_t, 4> out{};
  for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>(((s[c] * sa + d[c] * u) * k) >> 24);
  out[3] = static_cast<std::uint8_t>(a);
  return out;
}

void composite_frame(std::span<std::uint8_t> canvas, std::uint32_t cw, std::uint32_t ch,
                     std::optional<std::array<std::uint8_t, 4>> clear, std::span<const std::uint8_t> frame,
                     FrameRect r, bool frame_has_alpha, bool blend, FrameRect prev) {
  const bool full = r.x == 0 && r.y == 0 && r.width == cw && r.height == ch;
  const std::size_t bpp = frame_has_alpha ? 4 : 3;
  if (full && !blend) {
    if (frame_has_alpha) {
      std::copy(frame.begin(), frame.begin() + canvas.size(), canvas.begin());
    } else {
      for (std::size_t i = 0; i < std::size_t{cw} * ch; ++i) {
        std::memcpy(&canvas[4 * i], &frame[3 * i], 3);
        canvas[4 * i + 3] = 255;
      }
    }
    return;
  }
  if (clear) {
    const FrameRect area = full ? r : prev;
    for (std::uint32_t y = area.y; y < std::uint64_t{area.y} + area.height && y < ch; ++y)
      for (std::uint32_t x = area.x; x < std::uint64_t{area.x} + area.width && x < cw; ++x)
        std::memcpy(&canvas[4 * (std::size_t{y} * cw + x)], clear->data(), 4);
  }
  const std::uint32_t rows = r.y < ch ? std::min(r.height, ch - r.y) : 0;
  const std::uint32_t cols = r.x < cw ? std::min(r.width, cw - r.x) : 0;
  for (std::uint32_t k = 0; k < rows; ++k) {
    const std::uint8_t* src = frame.data() + std::size_t{k} * r.width * bpp;
    std::uint8_t* dst = canvas.data() + (std::size_t{r.y + k} * cw + r.x) * 4;
    if (!frame_has_alpha) {
      for (std::uint32_t j = 0; j < cols; ++j) {
        std::memcpy(dst + 4 * j, src + 3 * j, 3);
        dst[4 * j + 3] = 255;
      }
    } else if (blend) {
      for (std::uint32_t j = 0; j < cols; ++j) {
        const auto px = blend_pixel(src + 4 * j, dst + 4 * j);
        std::memcpy(dst + 4 * j, px.data(), 4);
      }
    } else {
      std::memcpy(dst, src, std::size_t{cols} * 4);
    }
  }
}

DecodeResult<FrameFacts> WebPDecoder::read_frame(std::span<std::uint8_t> out) {
  const std::uint32_t cw = width, ch = height;
  auto at = [&](std::uint64_t pos, std::size_t n) -> const std::uint8_t* {
    if (pos > input.size() || input.size() - pos < n) return nullptr;
    return input.data() + pos;
  };
  auto payload = [&](std::uint64_t start, std::uint32_t size) {
    return BoundedReader::over(input, ChunkRange{start, start + size});
  };
  for (;;) {
    if (animation.frame_index == frame_count) return std::unexpected(DecodingError::NoMoreFrames);
    const std::uint64_t p = animation.next_frame_position;
    const std::uint8_t* head = at(p, 8);
    if (!head) return std::unexpected(DecodingError::IoError);
    const std::uint32_t anmf_size = le32(head + 4);
    if (std::memcmp(head, "ANMF", 4) != 0 || anmf_size < 32)
      return std::unexpected(DecodingError::ChunkHeaderInvalid);
    const std::uint8_t* f = at(p + 8, 16);
    if (!f) return std::unexpected(DecodingError::IoError);
    FrameFacts facts;
    facts.rect.x = 2 * le24(f);
    facts.rect.y = 2 * le24(f + 3);
    const std::uint32_t stored_w = le24(f + 6), stored_h = le24(f + 9);
    facts.duration = le24(f + 12);
    facts.dispose = (f[15] & 1) != 0;
    facts.blend = (f[15] & 2) == 0;
    std::optional<std::array<std::uint8_t, 4>> clear;
    if (animation.dispose) clear = extended->background;

    const std::uint8_t* sub = at(p + 24, 8);
    if (!sub) return std::unexpected(DecodingError::IoError);
    const std::uint32_t s = le32(sub + 4);
    const std::uint64_t rounded = std::uint64_t{s} + (s & 1);
    if (rounded + 24 > anmf_size) return std::unexpected(DecodingError::ChunkHeaderInvalid);

    DecodedFrame frame;
    FrameRect& rect = facts.rect;
    // Every size is checked against the canvas before anything is allocated.
    auto place = [&](std::uint32_t w, std::uint32_t h) -> DecodeResult<void> {
      rect.width = w;
      rect.height = h;
      if (outside(rect, cw, ch)) return std::unexpected(DecodingError::FrameOutsideImage);
      return {};
    };
    if (std::memcmp(sub, "VP8 ", 4) == 0) {
      auto size = peek_vp8_size(payload(p + 32, s));
      if (!size) return std::unexpected(size.error());
      if (*size) {
        if ((*size)->first == 0 || (*size)->second == 0)
          return std::unexpected(DecodingError::InconsistentImageSizes);
        if (auto ok = place((*size)->first, (*size)->second); !ok) return std::unexpected(ok.error());
      }
      auto vp8 = Vp8Decoder::decode_frame(payload(p + 32, s));
      if (!vp8) return std::unexpected(vp8.error());
      auto buf = frame_buffer(rect, 3);
      if (!buf) return std::unexpected(buf.error());
      vp8->fill_rgb(*buf);
      frame.pixels = std::move(*buf);
    } else if (std::memcmp(sub, "VP8L", 4) == 0) {
      if (stored_w >= MAX_FRAME_SIDE_MINUS_ONE || stored_h >= MAX_FRAME_SIDE_MINUS_ONE)
        return std::unexpected(DecodingError::ImageTooLarge);
      if (auto ok = place(stored_w + 1, stored_h + 1); !ok) return std::unexpected(ok.error());
      auto buf = frame_buffer(rect, 4);
      if (!buf) return std::unexpected(buf.error());
      LosslessDecoder lossless(payload(p + 32, s));
      auto ok = has_alpha ? lossless.decode_frame(rect.width, rect.height, *buf)
                          : lossless.decode_frame_rgb(rect.width, rect.height, *buf);
      if (!ok) return std::unexpected(ok.error());
      frame.has_alpha = has_alpha;
      if (!has_alpha) buf->resize(std::size_t{rect.width} * rect.height * 3);
      frame.pixels = std::move(*buf);
    } else if (std::memcmp(sub, "ALPH", 4) == 0) {
      if (stored_w >= MAX_FRAME_SIDE_MINUS_ONE || stored_h >= MAX_FRAME_SIDE_MINUS_ONE)
        return std::unexpected(DecodingError::ImageTooLarge);
      if (rounded + 32 > anmf_size) return std::unexpected(DecodingError::ChunkHeaderInvalid);
      const std::uint8_t* next = at(p + 32 + rounded, 8);
      if (!next) return std::unexpected(DecodingError::IoError);
      const std::uint32_t s2 = le32(next + 4);
      // The rounded size: the lossy payload must end inside this ANMF chunk.
      if (std::uint64_t{s2} + rounded + 32 > anmf_size) return std::unexpected(DecodingError::ChunkHeaderInvalid);
      if (auto ok = place(stored_w + 1, stored_h + 1); !ok) return std::unexpected(ok.error());
      auto alpha = read_alpha_chunk(payload(p + 32, s), rect.width, rect.height);
      if (!alpha) return std::unexpected(alpha.error());
      auto vp8 = Vp8Decoder::decode_frame(payload(p + 40 + rounded, s2), std::pair{rect.width, rect.height});
      if (!vp8) return std::unexpected(vp8.error());
      auto buf = frame_buffer(rect, 4);
      if (!buf) return std::unexpected(buf.error());
      vp8->fill_rgba(*buf);
      apply_alpha_chunk(*alpha, rect.width, rect.height, *buf);
      frame.has_alpha = true;
      frame.pixels = std::move(*buf);
    } else {
      animation.next_frame_position = p + anmf_size + 8;
      continue;
    }

    if (!animation.canvas) {
      auto canvas = common::try_zeroed(std::size_t{cw} * ch * 4);
      if (!canvas) return std::unexpected(DecodingError::ImageTooLarge);
      for (std::size_t i = 0; i < canvas->size(); i += 4)
        std::memcpy(canvas->data() + i, extended->background.data(), 4);
      animation.canvas = std::move(*canvas);
    }
    composite_frame(*animation.canvas, cw, ch, clear, frame.pixels, rect, frame.has_alpha, facts.blend,
                    animation.previous);
    animation.previous = rect;
    animation.dispose = facts.dispose;
    animation.next_frame_position = p + anmf_size + 8;
    ++animation.frame_index;

    const std::vector<std::uint8_t>& canvas = *animation.canvas;
    if (has_alpha) {
      std::copy(canvas.begin(), canvas.end(), out.begin());
    } else {
      for (std::size_t i = 0; i < std::size_t{cw} * ch; ++i) std::memcpy(&out[3 * i], &canvas[4 * i], 3);
    }
    return facts;
  }
}

}  // namespace kestrine::codecs::webp

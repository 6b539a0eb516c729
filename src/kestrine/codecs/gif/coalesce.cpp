#include <algorithm>
#include <cstring>
#include <numeric>

#include "common/alloc.h"
#include "common/checked.h"
#include "kestrine/codecs/gif/encode.h"

namespace kestrine::codecs::gif {

namespace {

CodecError no_memory() { return CodecError::dimensions("GIF canvas does not fit in memory"); }

// A frame that covers the canvas becomes a plain rectangle frame at (0, 0).
DecodedFrame normalised(const DecodedFrame& f, const DecodedSequence& s) {
  DecodedFrame out = f;
  if (out.covers_canvas) {
    out.left = out.top = 0;
    out.width = s.canvas_width;
    out.height = s.canvas_height;
    out.disposal.kind = Disposal::Kind::Unspecified;
    out.blend = 0;
    out.interlaced = false;
    out.covers_canvas = false;
  }
  return out;
}

CodecResult<void> composite_image(std::vector<std::uint8_t>& canvas, std::uint32_t canvas_width,
                                  const DecodedImage& image, std::uint32_t x, std::uint32_t y,
                                  bool skip_transparent) {
  const std::size_t cw = canvas_width;
  const std::uint8_t* px = image.pixels.data();
  for (std::uint32_t i = 0; i < image.height; ++i) {
    for (std::uint32_t j = 0; j < image.width; ++j) {
      const std::size_t k = std::size_t{i} * image.width + j;
      std::uint8_t c[4];
      switch (image.mode) {
        case ImageMode::P8: {
          const ImagePalette& p = *image.palette;
          const std::uint8_t idx = px[k];
          const std::uint8_t a = idx < p.alpha.size() ? p.alpha[idx] : 255;
          if (skip_transparent && a == 0) continue;
          const bool inside = std::size_t{idx} * 3 + 2 < p.rgb.size();
          c[0] = inside ? p.rgb[3 * idx] : 0;
          c[1] = inside ? p.rgb[3 * idx + 1] : 0;
          c[2] = inside ? p.rgb[3 * idx + 2] : 0;
          c[3] = a;
          break;
        }
        case ImageMode::L8: c[0] = c[1] = c[2] = px[k], c[3] = 255; break;
        case ImageMode::Rgb8: std::memcpy(c, px + 3 * k, 3), c[3] = 255; break;
        case ImageMode::Rgba8: std::memcpy(c, px + 4 * k, 4); break;
        default: return std::unexpected(CodecError::unsupported("GIF cannot composite this image mode"));
      }
      std::memcpy(canvas.data() + 4 * ((std::size_t{y} + i) * cw + x + j), c, 4);
    }
  }
  return {};
}

CodecResult<void> add_frame_durations(DecodedFrame& last, const DecodedFrame& f) {
  if (last.duration_denominator == 0 || f.duration_denominator == 0)
    return std::unexpected(CodecError::parameter("GIF frame duration denominator must be non-zero"));
  const std::uint64_t g = std::gcd(last.duration_denominator, f.duration_denominator);
  const std::uint64_t mine = f.duration_denominator / g;
  const std::uint64_t theirs = last.duration_denominator / g;
  auto den = common::checked_mul(last.duration_denominator, mine);
  auto a = common::checked_mul(last.duration_numerator, mine);
  auto b = common::checked_mul(f.duration_numerator, theirs);
  std::optional<std::uint64_t> num;
  if (a && b) num = common::checked_add(*a, *b);
  if (!den || !num) return std::unexpected(CodecError::parameter("GIF frame duration overflows"));
  last.duration_numerator = *num;
  last.duration_denominator = *den;
  return {};
}

CodecResult<std::uint8_t> disposal_method(const DecodedFrame& f) {
  if (f.disposal.kind != Disposal::Kind::Other) return static_cast<std::uint8_t>(f.disposal.kind);
  if (f.disposal.raw >= 8)
    return std::unexpected(CodecError::parameter("GIF disposal value exceeds its three-bit field"));
  return f.disposal.raw;
}

}  // namespace

CodecResult<std::uint8_t> frame_disposal_method(const DecodedFrame& f) { return disposal_method(f); }

CodecResult<std::vector<DecodedFrame>> coalesce_identical_frames_with_token(
    const DecodedSequence& sequence, std::size_t n, bool disposal_imposed,
    std::uint8_t imposed_disposal, const WorkToken* token) {
  std::vector<DecodedFrame> out;
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
  n = std::min(n, sequence.frames.size());
  if (n <= 1) {
    if (n == 1) out.push_back(normalised(sequence.frames[0], sequence));
    return out;
  }
  const std::uint64_t cw = sequence.canvas_width;
  const std::uint64_t ch = sequence.canvas_height;
  if (cw * ch >= (std::uint64_t{1} << 62))
    return std::unexpected(CodecError::dimensions("GIF canvas byte size overflows"));
  auto canvas = common::try_zeroed<std::uint8_t>(cw * ch * 4);
  if (!canvas) return std::unexpected(no_memory());
  std::optional<std::vector<std::uint8_t>> previous;

  for (std::size_t i = 0; i < n; ++i) {
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
    const DecodedFrame& f = sequence.frames[i];
    bool restored = false;
    if (i > 0 && !sequence.frames[i - 1].covers_canvas) {
      const DecodedFrame& p = sequence.frames[i - 1];
      auto method = disposal_imposed ? CodecResult<std::uint8_t>(imposed_disposal) : disposal_method(p);
      if (!method) return std::unexpected(std::move(method.error()));
      if (*method == 2) {
        for (std::uint64_t y = p.top; y < std::uint64_t{p.top} + p.image.height && y < ch; ++y) {
          const std::uint64_t x0 = std::min<std::uint64_t>(p.left, cw);
          const std::uint64_t x1 = std::min<std::uint64_t>(std::uint64_t{p.left} + p.image.width, cw);
          std::memset(canvas->data() + 4 * (y * cw + x0), 0, 4 * (x1 - x0));
        }
        restored = true;
      }
    }
    auto drawn = f.covers_canvas
                     ? composite_image(*canvas, sequence.canvas_width, f.image, 0, 0, false)
                     : composite_image(*canvas, sequence.canvas_width, f.image, f.left, f.top, true);
    if (!drawn) return std::unexpected(std::move(drawn.error()));

    if (previous && *previous == *canvas) {
      if (auto ok = add_frame_durations(out.back(), f); !ok) return std::unexpected(std::move(ok.error()));
    } else {
      if (!previous) {
        out.push_back(normalised(f, sequence));
      } else {
        std::uint64_t x0 = cw, y0 = ch, x1 = 0, y1 = 0;
        for (std::uint64_t y = 0; y < ch; ++y)
          for (std::uint64_t x = 0; x < cw; ++x)
            if (std::memcmp(canvas->data() + 4 * (y * cw + x), previous->data() + 4 * (y * cw + x), 4) != 0) {
              x0 = std::min(x0, x), x1 = std::max(x1, x + 1);
              y0 = std::min(y0, y), y1 = std::max(y1, y + 1);
            }
        DecodedImage render;
        render.width = sequence.canvas_width;
        render.height = sequence.canvas_height;
        const bool rgba = f.image.mode == ImageMode::Rgba8;
        render.mode = rgba ? ImageMode::Rgba8 : ImageMode::Rgb8;
        render.color_type = rgba ? ColorType::Rgba8 : ColorType::Rgb8;
        if (rgba) {
          render.pixels = *canvas;
        } else {
          auto rgb = common::try_zeroed<std::uint8_t>(cw * ch * 3);
          if (!rgb) return std::unexpected(no_memory());
          for (std::size_t k = 0; k < cw * ch; ++k) std::memcpy(rgb->data() + 3 * k, canvas->data() + 4 * k, 3);
          render.pixels = std::move(*rgb);
        }
        auto prepared = prepare_image_with_token(render, token);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        if (!prepared->transparent_index && !restored && prepared->palette.size() / 3 < 256) {
          prepared->transparent_index = static_cast<std::uint8_t>(prepared->palette.size() / 3);
          prepared->palette.insert(prepared->palette.end(), 3, 0);
        }
        DecodedImage cut;
        cut.width = static_cast<std::uint32_t>(x1 - x0);
        cut.height = static_cast<std::uint32_t>(y1 - y0);
        cut.mode = ImageMode::P8;
        cut.color_type = ColorType::L8;
        cut.pixels.reserve(cut.width * std::size_t{cut.height});
        for (std::uint64_t y = y0; y < y1; ++y) {
          const auto row = prepared->indices.begin() + static_cast<std::ptrdiff_t>(y * cw + x0);
          cut.pixels.insert(cut.pixels.end(), row, row + static_cast<std::ptrdiff_t>(x1 - x0));
        }
        ImagePalette palette;
        palette.rgb = std::move(prepared->palette);
        palette.alpha.assign(palette.rgb.size() / 3, 255);
        if (prepared->transparent_index) palette.alpha[*prepared->transparent_index] = 0;
        cut.palette = std::move(palette);
        DecodedFrame frame = normalised(f, sequence);
        frame.image = std::move(cut);
        frame.left = static_cast<std::uint32_t>(x0);
        frame.top = static_cast<std::uint32_t>(y0);
        frame.width = frame.image.width;
        frame.height = frame.image.height;
        frame.covers_canvas = false;
        out.push_back(std::move(frame));
      }
      previous = *canvas;
    }
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
  }
  return out;
}

}  // namespace kestrine::codecs::gif

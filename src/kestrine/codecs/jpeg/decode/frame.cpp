#include "kestrine/codecs/jpeg/decode/frame.h"

#include <algorithm>
#include <cstring>

#include "common/alloc.h"
#include "common/checked.h"
#include "kestrine/codecs/jpeg/decode/color.h"
#include "kestrine/codecs/png/chunks.h"

namespace kestrine::codecs::jpeg {

namespace {

constexpr std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return (a + b - 1) / b; }

CodecError no_memory() { return CodecError::dimensions("JPEG image does not fit in memory"); }

// The conversion places chroma by whole factors of the largest sampling.
bool layout_supported(const JpegInfo& info) {
  const auto& c = info.components;
  auto divides = [&](const JpegComponent& k) {
    return info.max_h % k.h == 0 && info.max_v % k.v == 0;
  };
  if (info.component_count == 3)
    return c[0].h == info.max_h && c[0].v == info.max_v && c[1].h == c[2].h && c[1].v == c[2].v &&
           divides(c[1]);
  if (info.component_count == 4) return std::all_of(c.begin(), c.end(), divides);
  return true;
}

}  // namespace

CodecResult<Frame> make_frame(const JpegInfo& info, std::uint32_t ring_mcu_rows) {
  if (std::uint64_t{info.width} * info.height > png::MAX_PIXELS)
    return std::unexpected(
        CodecError::dimensions("JPEG dimensions exceed Quarne's decompression-bomb limit"));
  if (!layout_supported(info))
    return std::unexpected(CodecError::malformed("unsupported JPEG sampling layout"));
  Frame f;
  f.mcus_x = ceil_div(info.width, 8u * info.max_h);
  f.mcus_y = ceil_div(info.height, 8u * info.max_v);
  f.ring_mcu_rows = ring_mcu_rows;
  for (const JpegComponent& c : info.components) {
    Plane p;
    p.blocks_x = f.mcus_x * c.h;
    p.blocks_y = f.mcus_y * c.v;
    p.stride = std::size_t{p.blocks_x} * 8;
    p.rows = p.blocks_y * 8;
    if (ring_mcu_rows) {
      p.ring_blocks = ring_mcu_rows * c.v;
      p.rows = p.ring_blocks * 8;
    }
    auto size = common::checked_mul<std::size_t>(p.stride, p.rows);
    if (!size) return std::unexpected(no_memory());
    auto bytes = common::try_filled<std::uint8_t>(*size, 128);
    if (!bytes) return std::unexpected(no_memory());
    p.data = std::move(*bytes);
    f.planes.push_back(std::move(p));
  }
  return f;
}

void clear_mcu_row(Frame& frame, std::uint32_t row) {
  for (Plane& p : frame.planes) {
    const std::uint32_t v = p.ring_blocks / frame.ring_mcu_rows;
    std::memset(p.block(0, row * v), 128, p.stride * 8 * v);
  }
}

CodecResult<Dequant> dequant_table(const JpegInfo& info, std::size_t component) {
  const auto& q = info.quant_tables[info.components[component].tq];
  if (!q) return std::unexpected(CodecError::malformed("missing JPEG quantization table"));
  Dequant d{};
  for (int k = 0; k < 64; ++k) d[ZIGZAG[k]] = (*q)[k];
  return d;
}

CodecResult<ScanLayout> scan_layout(const JpegInfo& info, const Frame& frame,
                                    std::span<const ScanComponent> components) {
  ScanLayout l;
  if (components.size() == 1) {
    const JpegComponent& c = info.components[components[0].index];
    const std::uint32_t wc = ceil_div(std::uint32_t{info.width} * c.h, info.max_h);
    const std::uint32_t hc = ceil_div(std::uint32_t{info.height} * c.v, info.max_v);
    l.mcus_x = ceil_div(wc, 8);
    l.total = l.mcus_x * ceil_div(hc, 8);
    l.blocks.push_back({0, 0, 0});
    l.factors.push_back({1, 1});
    return l;
  }
  l.interleaved = true;
  l.mcus_x = frame.mcus_x;
  l.total = frame.mcus_x * frame.mcus_y;
  for (std::size_t s = 0; s < components.size(); ++s) {
    const JpegComponent& c = info.components[components[s].index];
    l.factors.push_back({c.h, c.v});
    for (std::uint8_t v = 0; v < c.v; ++v)
      for (std::uint8_t h = 0; h < c.h; ++h)
        l.blocks.push_back({static_cast<std::uint8_t>(s), h, v});
    if (l.blocks.size() > 16)
      return std::unexpected(CodecError::malformed("JPEG scan has more than 16 blocks per MCU"));
  }
  return l;
}

Segments scan_segments(std::span<const std::uint8_t> data, const ScanInfo& scan) {
  if (scan.restart_interval != 0) return extract_entropy_segments(data, scan.data_start, scan.data_end);
  Segments s;
  s.list.emplace_back(scan.data_start, scan.data_end);
  return s;
}

CodecResult<FrameConverter> FrameConverter::make(const JpegInfo& info, const Frame& frame) {
  const std::uint32_t channels = info.component_count == 1 ? 1 : info.component_count;
  auto size = common::checked_mul<std::size_t>(info.width, info.height, channels);
  if (!size) return std::unexpected(no_memory());
  auto pixels = common::try_zeroed<std::uint8_t>(*size);
  if (!pixels) return std::unexpected(no_memory());
  return FrameConverter(info, frame, std::move(*pixels));
}

ColorCoding color_coding(const JpegInfo& info) {
  const std::optional<std::uint8_t> t = info.adobe_transform;
  switch (info.component_count) {
    case 1: return ColorCoding::Grey;
    case 3: {
      if (t) return *t == 0 ? ColorCoding::Rgb : ColorCoding::YCbCr;
      const auto& c = info.components;
      return c[0].id == 'R' && c[1].id == 'G' && c[2].id == 'B' ? ColorCoding::Rgb : ColorCoding::YCbCr;
    }
    default: return t == 2 ? ColorCoding::Ycck : ColorCoding::Cmyk;
  }
}

FrameConverter::FrameConverter(const JpegInfo& info, const Frame& frame, Bytes pixels)
    : info_(&info), frame_(&frame), pixels_(std::move(pixels)), coding_(color_coding(info)) {
  auto upsample = [&](std::size_t c, const JpegComponent& factors) {
    const std::uint32_t fh = info.max_h / factors.h, fv = info.max_v / factors.v;
    const std::uint32_t w = ceil_div(info.width, fh), h = ceil_div(info.height, fv);
    up_.emplace_back(frame.planes[c].view(), w, h, fh, fv);
    up_rows_.emplace_back(std::size_t{w} * fh);
  };
  if (coding_ == ColorCoding::YCbCr || coding_ == ColorCoding::Rgb) {
    // Both chroma planes take the factors of the first one.
    for (std::size_t c = 1; c < 3; ++c) upsample(c, info.components[1]);
  } else if (coding_ == ColorCoding::Ycck) {
    for (std::size_t c = 0; c < 4; ++c) upsample(c, info.components[c]);
    rgb_row_.resize(std::size_t{info.width} * 3);
  }
}

void FrameConverter::convert_mcu_row(std::uint32_t k) {
  const std::uint32_t band = 8u * info_->max_v;
  const std::uint64_t y0 = std::uint64_t{k} * band;
  if (y0 >= info_->height) return;
  convert_rows(static_cast<std::uint32_t>(y0), static_cast<std::uint32_t>(std::min<std::uint64_t>(info_->height, y0 + band)));
}

void FrameConverter::convert_rows(std::uint32_t y0, std::uint32_t y1) {
  const JpegInfo& info = *info_;
  const std::uint32_t w = info.width;
  const std::uint32_t channels = info.component_count;
  const std::size_t out_row = std::size_t{w} * channels;
  std::uint8_t* out = pixels_.data();
  // Four-component samples are inverted exactly when an Adobe segment said
  // they are stored so.
  const std::uint8_t flip = info.adobe_transform ? 255 : 0;
  switch (coding_) {
    case ColorCoding::Grey: {
      const PlaneView p = frame_->planes[0].view();
      for (std::uint32_t y = y0; y < y1; ++y) std::memcpy(out + y * out_row, p.row(y), w);
      break;
    }
    case ColorCoding::YCbCr: {
      const PlaneView luma = frame_->planes[0].view();
      for (std::uint32_t y = y0; y < y1; ++y) {
        up_[0].row(y, up_rows_[0].data());
        up_[1].row(y, up_rows_[1].data());
        ycc_to_rgb_batch({luma.row(y), w}, {up_rows_[0].data(), w}, {up_rows_[1].data(), w},
                         {out + y * out_row, out_row});
      }
      break;
    }
    case ColorCoding::Rgb: {
      const PlaneView red = frame_->planes[0].view();
      for (std::uint32_t y = y0; y < y1; ++y) {
        up_[0].row(y, up_rows_[0].data());
        up_[1].row(y, up_rows_[1].data());
        const std::uint8_t* r = red.row(y);
        std::uint8_t* dst = out + y * out_row;
        for (std::uint32_t x = 0; x < w; ++x) {
          dst[3 * x] = r[x];
          dst[3 * x + 1] = up_rows_[0][x];
          dst[3 * x + 2] = up_rows_[1][x];
        }
      }
      break;
    }
    case ColorCoding::Ycck: {
      // Y, Cb, Cr give the colour whose complement is stored as C, M, Y;
      // the stored samples then read as all four-component ones do.
      for (std::uint32_t y = y0; y < y1; ++y) {
        for (std::size_t c = 0; c < 4; ++c) up_[c].row(y, up_rows_[c].data());
        ycc_to_rgb_batch({up_rows_[0].data(), w}, {up_rows_[1].data(), w}, {up_rows_[2].data(), w}, rgb_row_);
        std::uint8_t* dst = out + y * out_row;
        for (std::uint32_t x = 0; x < w; ++x) {
          for (std::size_t c = 0; c < 3; ++c)
            dst[4 * x + c] = static_cast<std::uint8_t>(255 - rgb_row_[3 * x + c]) ^ flip;
          dst[4 * x + 3] = up_rows_[3][x] ^ flip;
        }
      }
      break;
    }
    case ColorCoding::Cmyk:
      for (std::size_t c = 0; c < 4; ++c) {
        const PlaneView p = frame_->planes[c].view();
        const std::uint32_t sx = info.max_h / info.components[c].h;
        const std::uint32_t sy = info.max_v / info.components[c].v;
        for (std::uint32_t y = y0; y < y1; ++y) {
          const std::uint8_t* src = p.row(y / sy);
          std::uint8_t* dst = out + y * out_row + c;
          if (sx == 1)
            for (std::uint32_t x = 0; x < w; ++x) dst[4 * x] = src[x] ^ flip;
          else
            for (std::uint32_t x = 0; x < w; ++x) dst[4 * x] = src[x / sx] ^ flip;
        }
      }
      break;
  }
}

DecodedImage FrameConverter::finish() && {
  DecodedImage img;
  switch (info_->component_count) {
    case 1:
      img.mode = ImageMode::L8;
      img.color_type = ColorType::L8;
      break;
    case 3:
      img.mode = ImageMode::Rgb8;
      img.color_type = ColorType::Rgb8;
      break;
    default:
      img.mode = ImageMode::Cmyk8;
      img.color_type = ColorType::Cmyk8;
  }
  img.pixels = std::move(pixels_);
  img.width = info_->width;
  img.height = info_->height;
  return img;
}

CodecResult<DecodedImage> frame_to_image(const JpegInfo& info, const Frame& frame) {
  auto conv = FrameConverter::make(info, frame);
  if (!conv) return std::unexpected(std::move(conv.error()));
  for (std::uint32_t k = 0; k < frame.mcus_y; ++k) conv->convert_mcu_row(k);
  return std::move(*conv).finish();
}

}  // namespace kestrine::codecs::jpeg

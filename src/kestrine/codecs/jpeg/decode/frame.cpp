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

CodecResult<Frame> make_frame(const JpegInfo& info) {
  if (std::uint64_t{info.width} * info.height > png::MAX_PIXELS)
    return std::unexpected(
        CodecError::dimensions("JPEG dimensions exceed Quarne's decompression-bomb limit"));
  if (!layout_supported(info))
    return std::unexpected(CodecError::malformed("unsupported JPEG sampling layout"));
  Frame f;
  f.mcus_x = ceil_div(info.width, 8u * info.max_h);
  f.mcus_y = ceil_div(info.height, 8u * info.max_v);
  for (const JpegComponent& c : info.components) {
    Plane p;
    p.blocks_x = f.mcus_x * c.h;
    p.blocks_y = f.mcus_y * c.v;
    p.stride = std::size_t{p.blocks_x} * 8;
    p.rows = p.blocks_y * 8;
    auto size = common::checked_mul<std::size_t>(p.stride, p.rows);
    if (!size) return std::unexpected(no_memory());
    auto bytes = common::try_filled<std::uint8_t>(*size, 128);
    if (!bytes) return std::unexpected(no_memory());
    p.data = std::move(*bytes);
    f.planes.push_back(std::move(p));
  }
  return f;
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

CodecResult<DecodedImage> frame_to_image(const JpegInfo& info, const Frame& frame) {
  const std::uint32_t w = info.width, h = info.height;
  const std::uint32_t channels = info.component_count == 1 ? 1 : info.component_count;
  auto size = common::checked_mul<std::size_t>(w, h, channels);
  if (!size) return std::unexpected(no_memory());
  auto pixels = common::try_zeroed<std::uint8_t>(*size);
  if (!pixels) return std::unexpected(no_memory());
  std::uint8_t* out = pixels->data();
  const std::size_t out_row = std::size_t{w} * channels;

  DecodedImage img;
  if (info.component_count == 1) {
    const Plane& p = frame.planes[0];
    for (std::uint32_t y = 0; y < h; ++y) std::memcpy(out + y * out_row, p.data.data() + y * p.stride, w);
    img.mode = ImageMode::L8;
    img.color_type = ColorType::L8;
  } else if (info.component_count == 3) {
    const std::uint32_t fh = info.max_h / info.components[1].h;
    const std::uint32_t fv = info.max_v / info.components[1].v;
    const std::uint32_t cw = ceil_div(w, fh), ch = ceil_div(h, fv);
    const Plane& luma = frame.planes[0];
    Upsampler cb({frame.planes[1].data.data(), frame.planes[1].stride}, cw, ch, fh, fv);
    Upsampler cr({frame.planes[2].data.data(), frame.planes[2].stride}, cw, ch, fh, fv);
    Bytes cb_row(std::size_t{cw} * fh), cr_row(std::size_t{cw} * fh);
    for (std::uint32_t y = 0; y < h; ++y) {
      cb.row(y, cb_row.data());
      cr.row(y, cr_row.data());
      ycc_to_rgb_batch({luma.data.data() + y * luma.stride, w}, {cb_row.data(), w},
                       {cr_row.data(), w}, {out + y * out_row, out_row});
    }
    img.mode = ImageMode::Rgb8;
    img.color_type = ColorType::Rgb8;
  } else {
    // Inverted exactly when an Adobe segment said the samples are stored so.
    const std::uint8_t flip = info.adobe_transform ? 255 : 0;
    for (std::size_t c = 0; c < 4; ++c) {
      const Plane& p = frame.planes[c];
      const std::uint32_t sx = info.max_h / info.components[c].h;
      const std::uint32_t sy = info.max_v / info.components[c].v;
      for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* src = p.data.data() + (y / sy) * p.stride;
        std::uint8_t* dst = out + y * out_row + c;
        if (sx == 1)
          for (std::uint32_t x = 0; x < w; ++x) dst[4 * x] = src[x] ^ flip;
        else
          for (std::uint32_t x = 0; x < w; ++x) dst[4 * x] = src[x / sx] ^ flip;
      }
    }
    img.mode = ImageMode::Cmyk8;
    img.color_type = ColorType::Cmyk8;
  }
  img.pixels = std::move(*pixels);
  img.width = w;
  img.height = h;
  return img;
}

}  // namespace kestrine::codecs::jpeg

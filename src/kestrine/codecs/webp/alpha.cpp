#include "kestrine/codecs/webp/alpha.h"

#include <algorithm>

#include "common/alloc.h"
#include "kestrine/codecs/webp/lossless.h"

namespace kestrine::codecs::webp {

DecodeResult<AlphaChunk> read_alpha_chunk(BoundedReader source, std::uint32_t width,
                                          std::uint32_t height) {
  auto header = source.read_u8();
  if (!header) return std::unexpected(header.error());
  if ((*header & 0x20) != 0) return std::unexpected(DecodingError::InvalidAlphaPreprocessing);
  AlphaChunk out;
  out.preprocessing = (*header & 0x10) != 0;
  out.filtering_method = static_cast<AlphaFilter>((*header >> 2) & 3);
  const std::size_t n = std::size_t{width} * height;
  switch (*header & 3) {
    case 0: {
      if (source.available() < n) return std::unexpected(DecodingError::IoError);
      const std::uint8_t* p = source.data + source.pos;
      out.data.assign(p, p + n);
      return out;
    }
    case 1: {
      auto rgba = common::try_zeroed<std::uint8_t>(4 * n);
      if (!rgba || !common::try_reserve(out.data, n))
        return std::unexpected(DecodingError::ImageTooLarge);
      LosslessDecoder decoder(source);
      decoder.set_size(width, height);
      auto xsize = decoder.read_transforms();
      if (!xsize) return std::unexpected(xsize.error());
      const std::span<std::uint8_t> all(*rgba);
      if (auto ok = decoder.decode_image_stream(*xsize, height, true,
                                                all.first(std::size_t{*xsize} * height * 4));
          !ok)
        return std::unexpected(ok.error());
      decoder.apply_transforms(all, *xsize);
      out.data.resize(n);
      for (std::size_t i = 0; i < n; ++i) out.data[i] = (*rgba)[4 * i + 1];
      return out;
    }
    default: return std::unexpected(DecodingError::InvalidCompressionMethod);
  }
}

std::uint8_t get_alpha_predictor(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                 AlphaFilter method, std::span<const std::uint8_t> rgba) {
  auto a = [&](std::uint32_t ax, std::uint32_t ay) {
    return rgba[4 * (std::size_t{ay} * width + ax) + 3];
  };
  if (method == AlphaFilter::None || (x == 0 && y == 0)) return 0;
  if (y == 0) return a(x - 1, 0);
  if (x == 0) return a(0, y - 1);
  switch (method) {
    case AlphaFilter::Horizontal: return a(x - 1, y);
    case AlphaFilter::Vertical: return a(x, y - 1);
    default: {
      const int g = int{a(x - 1, y)} + int{a(x, y - 1)} - int{a(x - 1, y - 1)};
      return static_cast<std::uint8_t>(std::clamp(g, 0, 255));
    }
  }
}

void apply_alpha_chunk(const AlphaChunk& alpha, std::uint32_t width, std::uint32_t height,
                       std::span<std::uint8_t> rgba) {
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t i = std::size_t{y} * width + x;
      rgba[4 * i + 3] = static_cast<std::uint8_t>(
          get_alpha_predictor(x, y, width, alpha.filtering_method, rgba) + alpha.data[i]);
    }
}

}  // namespace kestrine::codecs::webp

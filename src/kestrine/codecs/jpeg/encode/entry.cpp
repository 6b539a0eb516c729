#include "kestrine/codecs/jpeg/encode/entry.h"

#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "kestrine/codecs/jpeg/encode/block_rows.h"
#include "kestrine/codecs/jpeg/encode/planes.h"
#include "kestrine/codecs/jpeg/encode/stream420.h"
#include "kestrine/codecs/jpeg/encode/whole_image.h"
#include "kestrine/codecs/mod.h"

namespace kestrine::codecs::jpeg::encode {

namespace {

CompData layout(std::uint8_t id, std::uint8_t h, std::uint8_t v, std::uint8_t table) {
  CompData c;
  c.id = id;
  c.h = h;
  c.v = v;
  c.tq = c.dc_table = c.ac_table = table;
  return c;
}

constexpr std::uint8_t SAMPLING[3][2] = {{1, 1}, {2, 1}, {2, 2}};  // "444", "422", "420"

// `image` checked already.
CodecResult<Bytes> encode_checked(const PixelsView& image, const JpegEncodeOptions& options, const WorkToken* token) {
  if (auto c = check_cancelled(token); !c) return std::unexpected(std::move(c.error()));
  const ImageMode mode = image.mode;
  const bool grey = mode == ImageMode::L1 || mode == ImageMode::L8;
  const bool colour = mode == ImageMode::Rgb8;
  const bool cmyk = mode == ImageMode::Cmyk8;
  if (!grey && !colour && !cmyk)
    return std::unexpected(CodecError::unsupported("JPEG cannot encode mode " + std::string(debug_name(mode))));
  const bool progressive = options.progressive.value_or(false);
  if (cmyk && progressive)
    return std::unexpected(CodecError::unsupported("progressive CMYK JPEG encoding is not supported"));
  // The 16-bit frame fields would silently wrap a larger side.
  if (image.width > 65535 || image.height > 65535)
    return std::unexpected(CodecError::dimensions("JPEG dimensions exceed 65535 pixels"));
  if (options.subsampling > 3)
    return std::unexpected(CodecError::parameter("JPEG subsampling index is out of range"));
  const bool optimize = options.optimize.value_or(false);
  // The streaming members write standard-table baseline files only.
  const bool plain = !token && !progressive && !optimize;

  std::vector<QuantTable> tables{scaled_table(BASE_LUMA, options.quality)};
  if (colour) tables.push_back(scaled_table(BASE_CHROMA, options.quality));
  std::vector<QuantDivisors> divisors;
  for (const auto& t : tables) divisors.push_back(quant_divisors(t));

  const std::size_t w = image.width, h = image.height;
  // The routes compare the quality as given; the tables clamp it.
  const std::uint8_t quality = options.quality.value_or(75);
  const std::uint64_t area = std::uint64_t{w} * h;
  const bool aligned32 = w % 32 == 0 && h % 8 == 0;
  const bool streams_420 = colour && plain && options.subsampling >= 2 && area >= 1024;
  if (streams_420 && quality >= 26)
    return encode_baseline_420_mcu_row_streaming(Interleaved{image.pixels}, image.width, image.height, tables,
                                                 divisors[0], divisors[1], options);

  std::vector<PlaneInput> planes;
  std::vector<Bytes> owned;
  owned.reserve(4);
  auto add = [&](std::span<const std::uint8_t> samples, std::size_t pw, std::size_t ph, CompData comp) {
    planes.push_back({samples, pw, ph, comp, &divisors[comp.tq]});
  };
  if (grey) {
    std::span<const std::uint8_t> samples = image.pixels;
    if (mode == ImageMode::L1) {
      auto expanded = expand_l1(image.pixels, w, h);
      if (!expanded) return std::unexpected(std::move(expanded.error()));
      owned.push_back(std::move(*expanded));
      samples = owned.back();
    }
    if (plain && (area >= 1024 || aligned32))
      return encode_baseline_grayscale_block_row_streaming(samples, w, h, tables, divisors[0], options);
    add(samples, w, h, layout(1, 1, 1, 0));
  } else if (cmyk) {
    auto inks = cmyk_planes(image.pixels, w, h);
    if (!inks) return std::unexpected(std::move(inks.error()));
    constexpr std::uint8_t IDS[4] = {'C', 'M', 'Y', 'K'};
    if (!token && !optimize && (area >= 1024 || aligned32))
      return encode_baseline_cmyk_block_row_streaming({(*inks)[0], (*inks)[1], (*inks)[2], (*inks)[3]}, w, h,
                                                      tables[0], divisors[0], options);
    for (std::size_t c = 0; c < 4; ++c) {
      owned.push_back(std::move((*inks)[c]));
      add(owned.back(), w, h, layout(IDS[c], 1, 1, 0));
    }
  } else {
    const std::uint8_t hf = SAMPLING[std::min<std::uint8_t>(options.subsampling, 2)][0];
    const std::uint8_t vf = SAMPLING[std::min<std::uint8_t>(options.subsampling, 2)][1];
    const std::size_t cw = 8 * ((w + 8 * hf - 1) / (8 * hf)), ch = (h + vf - 1) / vf;
    // 4:2:2 and 4:4:4 members convert a block row at a time.
    if (plain && options.subsampling == 1 && (area >= 1024 || (w % 64 == 0 && h % 8 == 0)))
      return encode_baseline_422_block_row_streaming(Interleaved{image.pixels}, w, h, tables, divisors[0],
                                                     divisors[1], options);
    if (plain && options.subsampling == 0 && ((area >= 1024 && w % 8 == 0) || (area < 1024 && aligned32)))
      return encode_baseline_444_block_row_streaming(Interleaved{image.pixels}, w, h, tables, divisors[0],
                                                     divisors[1], options);
    CodecResult<YccPlanes> ycc = hf == 2 && vf == 2 && !token ? rgb_to_ycbcr_420_batch(image.pixels, w, h)
                                                             : rgb_to_ycbcr(image.pixels, w, h, token);
    if (!ycc) return std::unexpected(std::move(ycc.error()));
    owned.push_back(std::move(ycc->y));
    for (Bytes* chroma : {&ycc->cb, &ycc->cr}) {
      // 4:2:0 chroma came reduced; 4:4:4 chroma of the image's size is used as
      // it stands. Sizes alone do not tell: an 8x1 image keeps its size under
      // 4:2:0 but still needs its chroma averaged.
      if ((hf == 2 && vf == 2 && !token) || (hf == 1 && vf == 1 && cw == w && ch == h)) {
        owned.push_back(std::move(*chroma));
        continue;
      }
      auto reduced = downsample(*chroma, w, h, cw, ch, hf, vf, token);
      if (!reduced) return std::unexpected(std::move(reduced.error()));
      owned.push_back(std::move(*reduced));
    }
    if (streams_420)
      return encode_baseline_420_mcu_row_streaming(Planes{owned[0], owned[1], owned[2], cw, ch}, image.width,
                                                   image.height, tables, divisors[0], divisors[1], options);
    add(owned[0], w, h, layout(1, hf, vf, 0));
    add(owned[1], cw, ch, layout(2, 1, 1, 1));
    add(owned[2], cw, ch, layout(3, 1, 1, 1));
  }
  return encode_whole_image(planes, image.width, image.height, cmyk, tables, options, token);
}

// Failures thrown deep in the coding loops and allocation failures come
// back as results.
CodecResult<Bytes> encode_caught(const PixelsView& image, const JpegEncodeOptions& options, const WorkToken* token) {
  try {
    return encode_checked(image, options, token);
  } catch (EncodeFailure& f) {
    return std::unexpected(std::move(f.error));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::dimensions(NO_MEMORY));
  } catch (const std::length_error&) {
    return std::unexpected(CodecError::dimensions(NO_MEMORY));
  }
}

}  // namespace

CodecResult<Bytes> encode_with_token(const DecodedImage& image, const JpegEncodeOptions& options,
                                     const WorkToken* token) {
  if (auto c = check_cancelled(token); !c) return std::unexpected(std::move(c.error()));
  if (auto v = image.validate(); !v) return std::unexpected(CodecError::from_image_error(std::move(v.error())));
  return encode_caught(image.view(), options, token);
}

CodecResult<Bytes> encode_pixels(const PixelsView& image, const JpegEncodeOptions& options) {
  if (auto v = image.validate(); !v) return std::unexpected(CodecError::from_image_error(std::move(v.error())));
  return encode_caught(image, options, nullptr);
}

}  // namespace kestrine::codecs::jpeg::encode

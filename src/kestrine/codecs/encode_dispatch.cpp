#include "kestrine/codecs/gif/encode.h"
#include "kestrine/codecs/bmp/encode.h"
#include "kestrine/codecs/ico/encode.h"
#include "kestrine/codecs/jpeg/encode/entry.h"
#include "kestrine/codecs/mod.h"
#include "kestrine/codecs/png/encoder.h"
#include "kestrine/codecs/tiff/encode.h"
#include "kestrine/codecs/webp/encode/entry.h"

namespace kestrine::codecs {

CodecResult<Bytes> encode_codec(const DecodedImage& image, ImageFormat format,
                                const EncodeOptions& options, const WorkToken* token) {
  if (format == ImageFormat::Png) {
    const auto& png_options = std::get<PngEncodeOptions>(options);
    return token ? png::encode::encode_with_token(image, png_options, *token)
                 : png::encode::encode(image, png_options);
  }
  if (format == ImageFormat::Gif) {
    const auto& gif_options = std::get<GifEncodeOptions>(options);
    return token ? gif::encode::encode_with_token(image, gif_options, *token)
                 : gif::encode::encode(image, gif_options);
  }
  if (format == ImageFormat::Bmp)
    return token ? bmp::encode::encode_with_token(image, *token) : bmp::encode::encode(image);
  if (format == ImageFormat::Jpeg)
    return jpeg::encode::encode_with_token(image, std::get<JpegEncodeOptions>(options), token);
  if (format == ImageFormat::Ico)
    return ico::encode::encode_with_token(image, std::get<IcoEncodeOptions>(options), token);
  if (format == ImageFormat::Tiff) {
    const auto& tiff_options = std::get<TiffEncodeOptions>(options);
    return token ? tiff::encode::encode_with_token(image, tiff_options, *token)
                 : tiff::encode::encode(image, tiff_options);
  }
  if (format == ImageFormat::WebP)
    return webp::encode::encode_with_token(image, std::get<WebPEncodeOptions>(options), token);
  return std::unexpected(codec_not_available(format, "encoding"));
}

}  // namespace kestrine::codecs

#include "kestrine/codecs/gif/encode.h"
#include "kestrine/codecs/mod.h"
#include "kestrine/codecs/png/encoder.h"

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
  return std::unexpected(codec_not_available(format, "encoding"));
}

}  // namespace kestrine::codecs

#include "kestrine/codecs/mod.h"

namespace kestrine::codecs {

CodecResult<Bytes> encode_png_pending(const DecodedImage&, const PngEncodeOptions&,
                                      const WorkToken*) {
  return std::unexpected(codec_not_available(ImageFormat::Png, "encoding"));
}

CodecResult<Bytes> encode_codec(const DecodedImage& image, ImageFormat format,
                                const EncodeOptions& options, const WorkToken* token) {
  if (format == ImageFormat::Png)
    return encode_png_pending(image, std::get<PngEncodeOptions>(options), token);
  return std::unexpected(codec_not_available(format, "encoding"));
}

}  // namespace kestrine::codecs

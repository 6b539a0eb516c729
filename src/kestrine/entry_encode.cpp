#include "common/format.h"
#include "kestrine/codecs/jpeg/encode/entry.h"
#include "kestrine/codecs/mod.h"
#include "kestrine/lib.h"

namespace kestrine {

namespace {

// An image that fails its checks, told for the format it was meant for.
ImageError invalid_for(ImageError e, ImageFormat format) {
  if ((e.kind == ImageError::Kind::Dimensions || e.kind == ImageError::Kind::Parameter) && !e.format)
    e.format = format;
  return e;
}

ImageError encode_failure(CodecError e, ImageFormat format) {
  return std::move(e).context("encode").into_image_error_with_mode(format, CodecStage::StillEncode);
}

}  // namespace

ImageFormat options_format(const EncodeOptions& options) {
  static constexpr ImageFormat BY_INDEX[] = {ImageFormat::Jpeg, ImageFormat::Png,  ImageFormat::Gif,
                                             ImageFormat::Bmp,  ImageFormat::Tiff, ImageFormat::WebP,
                                             ImageFormat::Ico,  ImageFormat::Avif};
  return BY_INDEX[options.index()];
}

EncodeOptions default_encode_options(ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg: return JpegEncodeOptions{};
    case ImageFormat::Png: return PngEncodeOptions{};
    case ImageFormat::Gif: return GifEncodeOptions{};
    case ImageFormat::Bmp: return BmpEncodeOptions{};
    case ImageFormat::Tiff: return TiffEncodeOptions{};
    case ImageFormat::WebP: return WebPEncodeOptions{};
    case ImageFormat::Ico: return IcoEncodeOptions{};
    case ImageFormat::Avif: break;
  }
  return AvifEncodeOptions{};
}

ImageResult<Bytes> encode_default(const DecodedImage& image, ImageFormat format) {
  return encode_with_policy(image, format, default_encode_options(format), EncodePolicy{});
}

ImageResult<Bytes> encode_with_policy(const DecodedImage& image, ImageFormat format,
                                      const EncodeOptions& options, const EncodePolicy& policy) {
  auto token = work_budget_token(policy.work_limit, ResourceLimit::EncodeWorkUnits);
  auto bytes = encode_format_with_token(image, format, options, token ? &*token : nullptr);
  if (!bytes) return bytes;
  if (policy.max_output_bytes && bytes->size() > *policy.max_output_bytes)
    return std::unexpected(ImageError::limit_exceeded(format, CodecOperation::StillEncode,
                                                      ResourceLimit::EncodedOutputBytes,
                                                      *policy.max_output_bytes, bytes->size()));
  return bytes;
}

ImageResult<Bytes> encode_format_with_token(const DecodedImage& image, ImageFormat format,
                                            const EncodeOptions& options,
                                            const WorkToken* token) {
  auto work_check = [&]() -> ImageResult<void> {
    if (auto ok = check_cancelled(token); !ok)
      return std::unexpected(
          std::move(ok.error()).into_image_error_with_mode(format, CodecStage::StillEncode));
    return {};
  };
  if (token)
    if (auto ok = work_check(); !ok) return std::unexpected(ok.error());
  if (format == ImageFormat::Avif)
    return std::unexpected(ImageError::feature_disabled(ImageFormat::Avif, "avif"));
  if (auto ok = image.validate(); !ok) return std::unexpected(invalid_for(ok.error(), format));
  const ImageFormat given = options_format(options);
  if (given != format)
    return std::unexpected(ImageError::parameter(
        format,
        common::format("{} options cannot be used to encode {}", display_name(given),
                       display_name(format)),
        CodecStage::StillEncode));
  auto bytes = codecs::encode_codec(image, format, options, token);
  if (!bytes) return std::unexpected(encode_failure(std::move(bytes.error()), format));
  if (token)
    if (auto ok = work_check(); !ok) return std::unexpected(ok.error());
  return std::move(*bytes);
}

ImageResult<Bytes> encode_default_jpeg(const PixelsView& pixels) {
  if (auto ok = pixels.validate(); !ok) return std::unexpected(invalid_for(ok.error(), ImageFormat::Jpeg));
  auto bytes = codecs::jpeg::encode::encode_pixels(pixels, JpegEncodeOptions{});
  if (!bytes) return std::unexpected(encode_failure(std::move(bytes.error()), ImageFormat::Jpeg));
  return std::move(*bytes);
}

}  // namespace kestrine

// The WebP encoder's entry: option checks, the pixel encoder, and the
// extended file with ICC, EXIF and XMP chunks when metadata is given.
#pragma once
#include "kestrine/codecs/encode_options.h"
#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::webp::encode {

// image has passed DecodedImage::validate; token may be null.
CodecResult<Bytes> encode_with_token(const DecodedImage& image, const WebPEncodeOptions& options,
                                     const WorkToken* token);

}  // namespace kestrine::codecs::webp::encode

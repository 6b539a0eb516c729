// The JPEG encoder entry: accepted modes, tables, planes and the route to
// the encoder that writes the file.
#pragma once
#include "kestrine/codecs/encode_options.h"
#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::jpeg::encode {

CodecResult<Bytes> encode_with_token(const DecodedImage& image, const JpegEncodeOptions& options,
                                     const WorkToken* token);
// The same file from pixels read in place, with no work checks.
CodecResult<Bytes> encode_pixels(const PixelsView& image, const JpegEncodeOptions& options);

}  // namespace kestrine::codecs::jpeg::encode

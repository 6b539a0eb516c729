// Per-format dispatch behind the entry points: the decode drivers,
// inspectors, verification and encoders of PNG, GIF, JPEG, BMP, ICO, WebP
// and TIFF, and the error for a format that is recognised but has no codec
// here (AVIF).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrine/codecs/encode_options.h"
#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/outcome.h"

namespace kestrine::codecs {

// The error of a format whose codec is not part of this build.
CodecError codec_not_available(ImageFormat format, std::string_view operation);

struct CodecDecoded {
  bool end_known = false;
  std::uint64_t consumed = 0;
  DecodedImage image;
  std::vector<Diagnostic> diagnostics;
};

// Runs the format's decode driver; adds no label, format or validation.
CodecResult<CodecDecoded> decode_codec(std::span<const std::uint8_t> data, ImageFormat format,
                                       const WorkToken* token);

// The format's header inspector; Avif is refused by the caller.
CodecResult<ImageInfo> inspect_codec(std::span<const std::uint8_t> data, ImageFormat format);

CodecResult<void> verify_codec(std::span<const std::uint8_t> data, ImageFormat format);

// The format's encoder with the matching options record.
CodecResult<Bytes> encode_codec(const DecodedImage& image, ImageFormat format,
                                const EncodeOptions& options, const WorkToken* token);

}  // namespace kestrine::codecs

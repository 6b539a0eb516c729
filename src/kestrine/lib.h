// The codec library's entry points: detection, inspection, decoding,
// verification and encoding of whole files held in memory.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "kestrine/codecs/encode_options.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/error.h"
#include "kestrine/types/outcome.h"

namespace kestrine {

// The container format from the leading bytes.
ImageResult<ImageFormat> detect_format(std::span<const std::uint8_t> input);

// Header-only description of a complete file of a known format.
ImageResult<ImageInfo> inspect_format(std::span<const std::uint8_t> input, ImageFormat format);

ImageResult<DecodeOutcome> decode(std::span<const std::uint8_t> input);
ImageResult<DecodeOutcome> decode_selected_after_policy_checks(
    std::span<const std::uint8_t> input, ImageFormat format,
    std::optional<std::uint64_t> work_limit);

// Structural check without decoding.
ImageResult<void> verify_format(std::span<const std::uint8_t> input, ImageFormat format);

ImageResult<Bytes> encode_default(const DecodedImage& image, ImageFormat format);
ImageResult<Bytes> encode_with_policy(const DecodedImage& image, ImageFormat format,
                                      const EncodeOptions& options, const EncodePolicy& policy);
ImageResult<Bytes> encode_format_with_token(const DecodedImage& image, ImageFormat format,
                                            const EncodeOptions& options,
                                            const WorkToken* token);
// The default JPEG file of pixels read in place: the bytes and errors
// encode_default gives for a DecodedImage holding them, without the copy.
ImageResult<Bytes> encode_default_jpeg(const PixelsView& pixels);

}  // namespace kestrine

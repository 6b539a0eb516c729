// PNG writing: mode mapping, adaptive row filters, one zlib stream cut into
// IDAT chunks, and the fixed ancillary chunks an options record can ask for.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kestrine/codecs/encode_options.h"
#include "kestrine/codecs/error.h"
#include "kestrine/codecs/png/chunks.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::png::encode {

// Largest payload of one chunk; longer zlib streams span several IDATs.
inline constexpr std::uint64_t MAX_CHUNK_LEN = 2'147'483'647;

// A cap on the size of the file, and the operation to blame when it is hit.
struct OutputLimit {
  std::uint64_t maximum = 0;
  CodecOperation operation = CodecOperation::StillEncode;
};

// How an image mode is written.
struct PngLayout {
  std::uint8_t color_type = 0;
  std::uint8_t bit_depth = 8;
  std::size_t distance = 1;  // filter distance in bytes
  std::size_t row_bytes = 0;
};

// The PNG colour type, depth and row geometry of a mode; other modes fail
// with Unsupported.
CodecResult<PngLayout> png_layout(ImageMode mode, std::uint32_t width);

// The zlib level the options select.
std::uint8_t compression_level(const PngEncodeOptions& options);

// Sum of |filtered byte| (as a signed byte) of one row under filter type
// 0..4; prev is the raw row above, absent on the first row.
CodecResult<std::uint64_t> filter_score(std::span<const std::uint8_t> row,
                                        std::optional<std::span<const std::uint8_t>> prev,
                                        std::size_t distance, std::uint8_t filter,
                                        const WorkToken* token);

// The exact file length for a zlib stream of compressed_len bytes.
CodecResult<std::uint64_t> png_output_len(const DecodedImage& image,
                                          const PngEncodeOptions& options,
                                          std::uint64_t compressed_len);

// Appends bytes after one work check, keeping the running byte count.
CodecResult<void> emit(std::span<const std::uint8_t> bytes, const WorkToken* token, Bytes& out,
                       std::uint64_t& written);
// Length, type, payload and CRC of one chunk.
CodecResult<void> write_chunk(const ChunkType& type, std::span<const std::uint8_t> payload,
                              const WorkToken* token, Bytes& out, std::uint64_t& written);
CodecResult<void> write_requested_ancillary_chunks(const PngEncodeOptions& options,
                                                   const WorkToken* token, Bytes& out,
                                                   std::uint64_t& written);
CodecResult<void> write_idat_chunks(std::span<const std::uint8_t> zlib, const WorkToken* token,
                                    Bytes& out, std::uint64_t& written);

// Appends the whole file to out and returns its length. On failure the
// bytes already appended stay in out.
CodecResult<std::uint64_t> write_encoded(const DecodedImage& image, const PngEncodeOptions& options,
                                         const WorkToken* token, std::optional<OutputLimit> limit,
                                         Bytes& out);

CodecResult<Bytes> encode(const DecodedImage& image, const PngEncodeOptions& options);
CodecResult<Bytes> encode_with_token(const DecodedImage& image, const PngEncodeOptions& options,
                                     const WorkToken& token);

}  // namespace kestrine::codecs::png::encode

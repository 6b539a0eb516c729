// zlib stream writing at levels 0 to 9. The input arrives as step_count
// steps of step_len bytes (for PNG, one filtered row each) and is consumed
// step by step, so the output depends on the stepping as well as the data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"

namespace kestrine::codecs::compression {

CodecResult<std::vector<std::uint8_t>> compress_zlib_png_repeated(std::span<const std::uint8_t> data,
                                                                  std::size_t step_len,
                                                                  std::size_t step_count,
                                                                  std::uint8_t level,
                                                                  const WorkToken* token);

// Level 6 with a caller-chosen block size in tokens (the PNG path uses
// 32767, the TIFF Deflate writer 16383).
CodecResult<std::vector<std::uint8_t>> compress_level6_repeated(std::span<const std::uint8_t> data,
                                                                std::size_t step_len,
                                                                std::size_t step_count,
                                                                const WorkToken* token,
                                                                std::size_t tokens_per_block);

}  // namespace kestrine::codecs::compression

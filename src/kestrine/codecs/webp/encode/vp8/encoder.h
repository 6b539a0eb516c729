// The VP8 key-frame encoder's spine: planes extended to whole macroblocks,
// the stages in order, and the frame assembled behind its 10-byte header.
#pragma once
#include <cstdint>

#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::webp::encoder {

inline constexpr char LOSSY_DIMENSIONS_INVALID[] = "WebP lossy dimensions are invalid";
inline constexpr char FIRST_PARTITION_TOO_LARGE[] = "WebP lossy first partition exceeds format limits";
// The frame header's fields: 14 bits per side, 19 for the first partition.
inline constexpr std::uint32_t MAX_LOSSY_DIMENSION = 16383;
inline constexpr std::uint64_t MAX_FIRST_PARTITION = (1u << 19) - 1;

struct PlaneEncodeSettings {
  const WorkToken* token = nullptr;
  std::uint8_t quality = 80;  // 0..100
  std::uint8_t method = 4;    // 0..6
};

// Refuses sizes the frame header cannot hold.
CodecResult<void> check_lossy_dimensions(std::uint32_t width, std::uint32_t height);
CodecResult<void> check_first_partition_size(std::uint64_t size);

// Edge replication to padded_width x padded_height; the plane itself when
// it already has that size. `counter` counts written samples across the
// planes of one picture, with a work check every 1024.
CodecResult<Bytes> pad_plane_with_token(Bytes plane, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t padded_width, std::uint32_t padded_height,
                                        const WorkToken* token, std::uint64_t& counter);

// Frame tag, start code, width and height, with room for `capacity` bytes
// when reserve is set.
Bytes build_frame_header(std::uint32_t width, std::uint32_t height, std::uint32_t first_partition_size,
                         bool reserve, std::size_t capacity);

// One VP8 key frame from 4:2:0 planes: y is width x height, u and v
// ceil(width / 2) x ceil(height / 2).
CodecResult<Bytes> encode_vp8_planes(Bytes y, Bytes u, Bytes v, std::uint32_t width, std::uint32_t height,
                                     const PlaneEncodeSettings& settings);

}  // namespace kestrine::codecs::webp::encoder

// The integer forward DCT and the whole-plane transform and quantisation.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/codecs/error.h"
#include "kestrine/codecs/jpeg/encode/quant.h"
#include "kestrine/decode_policy.h"

namespace kestrine::codecs::jpeg::encode {

inline constexpr char NO_MEMORY[] = "JPEG image does not fit in memory";

using CoefficientBlock = std::array<std::int16_t, 64>;

// Block (bx, by) of a width x height plane minus 128, the last column and
// row repeated past the edges.
void load_fdct_samples(std::array<std::int32_t, 64>& out, std::span<const std::uint8_t> plane,
                       std::size_t width, std::size_t height, std::size_t bx, std::size_t by);

// Four horizontally adjacent blocks, value 4k + b at position k of block b:
// samples minus 128 before the transform, its outputs after.
using FdctPacket = std::array<std::int32_t, 256>;
// Quantised coefficients in the same layout, natural order.
using CoefficientPacket = std::array<std::int16_t, 256>;

namespace fdct {
// One block whose value k lies at block[k * stride], transformed in place.
void fdct_strided(std::int32_t* block, std::size_t stride);
// The four blocks of a packet on 4-lane vectors, one lane per block.
void fdct_accurate_int_four_coefficient_major_packed(FdctPacket& blocks);
// The same, one block at a time.
void fdct_four_scalar(FdctPacket& blocks);
}  // namespace fdct

// 8 rows of 32 samples (rows[r] points at 32 bytes) into a packet, level shifted.
void load_packet(FdctPacket& out, const std::uint8_t* const (&rows)[8]);
// Row pointers of one packet: 8 rows of 32 bytes from column x0 of a plane
// with row stride `stride`, rows base .. base + 7 clamped to rmax. Rows that
// run past the right edge are built in `edge` from the last byte of the row.
void load_packet_rows(const std::uint8_t* plane, std::size_t stride, std::size_t base, std::size_t rmax,
                      std::size_t x0, std::uint8_t (&edge)[8][32], const std::uint8_t* (&rows)[8]);
// Loads, transforms and quantises the packet of `rows`.
void transform_packet(const std::uint8_t* const (&rows)[8], const QuantDivisors& divisors,
                      CoefficientPacket& out);
// Every value quantised with the divisors of its position; lanes and the
// scalar twin give the same packet.
void quantize_packet(const FdctPacket& in, const QuantDivisors& divisors, CoefficientPacket& out);
void quantize_packet_scalar(const FdctPacket& in, const QuantDivisors& divisors, CoefficientPacket& out);

struct QuantizedPlane {
  std::vector<CoefficientBlock> blocks;
  std::size_t blocks_w = 0;
  std::size_t blocks_h = 0;
};

// Every block of the plane, raster order; a token is polled per row and block.
CodecResult<QuantizedPlane> fdct_quantize(std::span<const std::uint8_t> plane, std::size_t width,
                                          std::size_t height, const QuantDivisors& divisors,
                                          const WorkToken* token);

}  // namespace kestrine::codecs::jpeg::encode

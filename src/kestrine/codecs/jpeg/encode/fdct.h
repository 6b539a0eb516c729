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

// Four horizontally adjacent blocks' quantised coefficients, value 4k + b
// at position k of block b.
using CoefficientPacket = std::array<std::int16_t, 256>;

// Four blocks quantised as the Huffman coder reads them: block b's
// coefficients in natural order from value 64 * b, and per block a mask of
// its nonzero coefficients in zigzag order (bit z for zigzag position z).
struct QuantisedPacket {
  std::array<std::int16_t, 256> values;
  std::array<std::uint64_t, 4> nonzero;
};

namespace fdct {
// One block whose value k lies at block[k * stride], transformed in place.
void fdct_strided(std::int32_t* block, std::size_t stride);
}  // namespace fdct

// Row pointers of one packet: 8 rows of 32 bytes from column x0 of a plane
// with row stride `stride`, rows base .. base + 7 clamped to rmax. Rows that
// run past the right edge are built in `edge` from the last byte of the row.
void load_packet_rows(const std::uint8_t* plane, std::size_t stride, std::size_t base, std::size_t rmax,
                      std::size_t x0, std::uint8_t (&edge)[8][32], const std::uint8_t* (&rows)[8]);
// Transforms and quantises the four blocks of `rows` (8 rows of 32
// samples) on 16-bit lanes; the values equal fdct_strided and quantize.
void transform_packet(const std::uint8_t* const (&rows)[8], const QuantDivisors& divisors, QuantisedPacket& out);
// `nonzero` from `values`.
void mark_nonzero(QuantisedPacket& packet);
// The 64 values of a block (natural order, |value| < 2^14) quantised on
// the lanes the transform uses; equal to quantize.
void quantize_block(const std::int16_t* in, const QuantDivisors& divisors, std::int16_t* out);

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

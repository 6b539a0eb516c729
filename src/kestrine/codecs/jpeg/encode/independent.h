// Baseline scans whose blocks are coded apart: each block of an MCU into a
// bit buffer of its own, the buffers then joined in MCU order.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "kestrine/codecs/jpeg/encode/huffman.h"

namespace kestrine::codecs::jpeg::encode {

namespace huffman {

// DC difference, AC codes and end of block of one block in natural order;
// `ready` the ready AC codes of the AC table's standard twin.
void code_block_raw(RawBlockWriter& w, const CoefficientBlock& block, std::int32_t diff, const DerivedTable& dc,
                    const DerivedTable& ac, const std::uint32_t* ready);
// Appends the block's bits to the writer, stuffing as it goes.
void join_block(BitWriter& out, const RawBlockWriter& block);

}  // namespace huffman

// Luminance DC, chrominance DC, luminance AC, chrominance AC.
struct IndependentTables {
  const huffman::DerivedTable *dc_luma, *dc_chroma, *ac_luma, *ac_chroma;
};

bool baseline_420_independent_entropy_is_compatible(std::span<const CompData> comps, std::uint8_t hmax,
                                                    std::uint8_t vmax);
bool baseline_422_independent_entropy_is_compatible(std::span<const CompData> comps, std::uint8_t hmax,
                                                    std::uint8_t vmax);
bool baseline_444_independent_entropy_is_compatible(std::span<const CompData> comps, std::uint8_t hmax,
                                                    std::uint8_t vmax);

// Append the scan's entropy-coded bytes (filled to a byte) to `out`; each
// only after its test accepted the same components.
void encode_baseline_420_independent_entropy(Bytes& out, std::span<const CompData> comps,
                                             const IndependentTables& tables);
void encode_baseline_422_independent_entropy(Bytes& out, std::span<const CompData> comps,
                                             const IndependentTables& tables);
void encode_baseline_444_independent_entropy(Bytes& out, std::span<const CompData> comps,
                                             const IndependentTables& tables);

}  // namespace kestrine::codecs::jpeg::encode

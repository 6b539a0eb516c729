// Progressive scans: a fixed script of spectral-selection and
// successive-approximation scans, each with its own optimal tables.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/codecs/jpeg/encode/huffman.h"

namespace kestrine::codecs::jpeg::encode {

struct ProgressiveScan {
  std::vector<std::uint8_t> components;  // indices into the component list
  std::uint8_t ss, se, ah, al;
};

// Ten scans for three components, six for one.
std::vector<ProgressiveScan> default_progression_script(std::size_t component_count);

struct ProgressiveWorkCheckpoint {
  const WorkToken* token = nullptr;
  std::uint64_t blocks = 1024;
  std::uint64_t coefficients = 1024;
  std::uint64_t events = 1024;
};
struct ProgressiveOutputCheckpoint {
  const WorkToken* token = nullptr;
  std::uint64_t seen = 0;  // entropy bytes of the current scan at the last check
  std::uint64_t remaining = 1024;
  std::uint64_t interval = 1024;
};

// Appends every scan (DHT, SOS, entropy-coded data) of the script.
CodecResult<void> encode_progressive_scans_exact(Bytes& out, std::span<const CompData> components,
                                                 std::size_t component_count, ProgressiveWorkCheckpoint& work,
                                                 ProgressiveOutputCheckpoint& output);
void encode_progressive_without_token(Bytes& out, std::span<const CompData> components,
                                      std::size_t component_count);

}  // namespace kestrine::codecs::jpeg::encode

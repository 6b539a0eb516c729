#include "kestrine/codecs/compression/bit_writer.h"

namespace kestrine::codecs::compression {

void write_stored_block(BitWriter& w, std::span<const std::uint8_t> bytes, bool final) {
  w.put(final ? 1 : 0, 3);
  w.align();
  std::uint16_t len = static_cast<std::uint16_t>(bytes.size());
  std::uint16_t nlen = static_cast<std::uint16_t>(~len);
  std::uint8_t header[4] = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                            static_cast<std::uint8_t>(nlen), static_cast<std::uint8_t>(nlen >> 8)};
  w.append_aligned(header);
  w.append_aligned(bytes);
}

bool emit_fixed_block_with(BitWriter& w, std::span<const LzToken> tokens, bool final, Checkpoint& ck) {
  if (!ck()) return false;
  w.put((final ? 1u : 0u) | (1u << 1), 3);
  for (LzToken t : tokens) {
    if (!ck()) return false;
    put_fixed_token(w, t);
  }
  w.put(0, 7);
  return ck();
}

}  // namespace kestrine::codecs::compression

// Inflates arbitrary bytes as a zlib stream. The first byte picks the output
// limit and whether a work token is passed; a limited inflate must give a
// prefix of the unlimited one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "fuzz_util.h"
#include "kestrine/codecs/compression/inflate.h"

using kestrine::codecs::compression::decompress_zlib_with_limit_and_token;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  std::span<const std::uint8_t> stream(data + 1, size - 1);

  kestrine::WorkToken token = kestrine::WorkToken::unlimited();
  const kestrine::WorkToken* tp = (mode & 0x80) ? &token : nullptr;

  auto full = decompress_zlib_with_limit_and_token(stream, std::numeric_limits<std::size_t>::max(), tp);
  if (full) FUZZ_CHECK(!full->limit_reached);

  // Limits of 0 to 63 bytes, or a multiple of 4 KiB.
  const std::size_t limit = (mode & 0x40) ? std::size_t{(mode & 0x3F) + 1u} << 12 : mode & 0x3Fu;
  auto cut = decompress_zlib_with_limit_and_token(stream, limit, tp);
  // Stopping early can only avoid faults further on.
  if (full) FUZZ_CHECK(cut.has_value());
  if (cut) {
    FUZZ_CHECK(cut->bytes.size() <= limit);
    if (full) {
      FUZZ_CHECK(cut->bytes.size() <= full->bytes.size());
      FUZZ_CHECK(std::equal(cut->bytes.begin(), cut->bytes.end(), full->bytes.begin()));
      FUZZ_CHECK(cut->limit_reached == (full->bytes.size() > limit));
    }
    if (!cut->limit_reached && full) FUZZ_CHECK(cut->bytes == full->bytes);
  }
  return 0;
}

// Compresses the input at a fuzzed level and stepping, then inflates the
// stream and requires the original bytes back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_util.h"
#include "kestrine/codecs/compression/compress.h"
#include "kestrine/codecs/compression/inflate.h"

namespace cz = kestrine::codecs::compression;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const unsigned level_pick = data[0];
  std::size_t step_len = std::size_t{data[1]} + 1;
  const unsigned block_pick = data[2];
  std::span<const std::uint8_t> payload(data + 3, size - 3);
  // The compressor reads exactly step_len * step_count bytes.
  const std::size_t step_count = payload.size() / step_len;
  payload = payload.first(step_len * step_count);

  kestrine::WorkToken token = kestrine::WorkToken::unlimited();
  const kestrine::WorkToken* tp = (block_pick & 0x80) ? &token : nullptr;

  kestrine::CodecResult<std::vector<std::uint8_t>> z =
      (level_pick & 0x10)
          ? cz::compress_level6_repeated(payload, step_len, step_count, tp,
                                         std::size_t{(block_pick & 0x7F)} * 256 + 1)
          : cz::compress_zlib_png_repeated(payload, step_len, step_count,
                                           static_cast<std::uint8_t>(level_pick % 10), tp);
  FUZZ_CHECK(z.has_value());

  auto back = cz::decompress_zlib_with_limit_and_token(*z, payload.size(), nullptr);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(!back->limit_reached);
  FUZZ_CHECK(back->bytes.size() == payload.size());
  FUZZ_CHECK(std::equal(payload.begin(), payload.end(), back->bytes.begin()));
  return 0;
}

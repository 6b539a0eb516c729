// Inflates a zlib stream cut into pieces at places the input chooses and
// checks the result against the one-piece form. The first byte picks the
// input's meaning: with its top bit set the rest is raw data, compressed
// first by our own writer at level (byte % 10) so that valid streams of
// every block kind are always exercised; otherwise the rest is the stream.
// The next four bytes seed the piece sizes (1 byte to 64 KiB).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "fuzz_util.h"
#include "kestrine/codecs/compression/compress.h"
#include "kestrine/codecs/compression/inflate.h"

using namespace kestrine::codecs::compression;

namespace {

struct Collect final : InflateSink {
  std::vector<std::uint8_t> got;
  kestrine::CodecResult<std::size_t> take(std::span<const std::uint8_t> fresh, bool) override {
    got.insert(got.end(), fresh.begin(), fresh.end());
    return fresh.size();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzReader in{data, size};
  const auto mode = static_cast<std::uint8_t>(in.take(1));
  const auto seed = static_cast<std::uint32_t>(in.take(4));
  std::span<const std::uint8_t> rest(in.p, in.n);

  std::vector<std::uint8_t> stream;
  if (mode & 0x80) {
    auto z = compress_zlib_png_repeated(rest, rest.size(), 1, mode % 10, nullptr);
    FUZZ_CHECK(z.has_value());
    stream = std::move(*z);
  } else {
    stream.assign(rest.begin(), rest.end());
  }

  constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();
  auto whole = decompress_zlib_with_limit_and_token(stream, NO_LIMIT, nullptr);
  if (mode & 0x80) FUZZ_CHECK(whole && whole->bytes.size() == rest.size() &&
                              std::equal(rest.begin(), rest.end(), whole->bytes.begin()));

  // Each piece is a separate allocation, so a read past its end is seen
  // by the address sanitizer even where the next piece follows in memory.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> log_size(0.0, 16.0);
  std::vector<std::vector<std::uint8_t>> owned;
  for (std::size_t at = 0; at < stream.size();) {
    const auto want = static_cast<std::size_t>(std::exp2(log_size(rng)));
    const std::size_t n = std::min(std::max<std::size_t>(want, 1), stream.size() - at);
    owned.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                       stream.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  std::vector<std::span<const std::uint8_t>> pieces(owned.begin(), owned.end());
  Collect sink;
  auto cut = inflate_zlib_pieces(pieces, NO_LIMIT, nullptr, sink, 1);
  FUZZ_CHECK(cut.has_value() == whole.has_value());
  if (whole) FUZZ_CHECK(sink.got == whole->bytes);
  else FUZZ_CHECK(cut.error().message == whole.error().message);
  return 0;
}

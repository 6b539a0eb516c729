// Builds a well-formed PNG around fuzzed scanlines (header fields, palette
// and filter bytes from the input, the data compressed by our own
// compressor, valid CRCs) so that unfiltering and sample unpacking see
// every colour type, depth and interlace, then decodes it and re-encodes
// the image with fuzzed encoder options and limits.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_util.h"
#include "kestrine/codecs/compression/compress.h"
#include "kestrine/codecs/png/chunks.h"
#include "kestrine/lib.h"

using namespace kestrine;
namespace png = kestrine::codecs::png;

namespace {

struct Kind {
  std::uint8_t color_type, depth, channels;
};
constexpr std::array<Kind, 15> KINDS = {{{0, 1, 1}, {0, 2, 1}, {0, 4, 1}, {0, 8, 1}, {0, 16, 1},
                                         {2, 8, 3}, {2, 16, 3}, {3, 1, 1}, {3, 2, 1}, {3, 4, 1},
                                         {3, 8, 1}, {4, 8, 2}, {4, 16, 2}, {6, 8, 4}, {6, 16, 4}}};

std::uint64_t row_bytes(std::uint32_t w, const Kind& k) {
  return (std::uint64_t{w} * k.channels * k.depth + 7) / 8;
}
std::uint32_t extent(std::uint32_t size, std::uint32_t start, std::uint32_t step) {
  return start >= size ? 0 : (size - start + step - 1) / step;
}

void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * k)));
}
void chunk(std::vector<std::uint8_t>& b, const char (&type)[5], std::span<const std::uint8_t> payload) {
  const png::ChunkType t = png::chunk_type(type);
  put32(b, static_cast<std::uint32_t>(payload.size()));
  b.insert(b.end(), t.begin(), t.end());
  b.insert(b.end(), payload.begin(), payload.end());
  put32(b, png::chunk_crc(t, payload));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  const std::uint8_t enc = data[6];
  const std::uint8_t limits = data[7];
  const Kind& k = KINDS[data[0] % KINDS.size()];
  const std::uint32_t w = std::uint32_t{data[1]} % 40 + 1;
  const std::uint32_t h = std::uint32_t{data[2]} % 40 + 1;
  const bool interlaced = data[3] & 1;
  const std::uint8_t level = static_cast<std::uint8_t>(data[3] >> 1) % 10;
  const std::size_t plte_entries = data[4];
  const std::size_t trns_len = data[5];
  std::span<const std::uint8_t> rest(data + 8, size - 8);

  std::uint64_t expected = 0;
  static constexpr std::array<std::array<std::uint32_t, 4>, 7> ADAM7 = {
      {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
  if (interlaced) {
    for (const auto& p : ADAM7) {
      const std::uint32_t pw = extent(w, p[0], p[2]), ph = extent(h, p[1], p[3]);
      if (pw && ph) expected += ph * (1 + row_bytes(pw, k));
    }
  } else {
    expected = h * (1 + row_bytes(w, k));
  }
  // Palette and transparency come first, the scanlines after; the input is
  // repeated to fill the image.
  std::vector<std::uint8_t> plte(rest.begin(), rest.begin() + std::min(rest.size(), plte_entries * 3));
  rest = rest.subspan(plte.size());
  std::vector<std::uint8_t> trns(rest.begin(), rest.begin() + std::min(rest.size(), trns_len));
  rest = rest.subspan(trns.size());
  if (rest.empty()) return 0;
  std::vector<std::uint8_t> raw(expected);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = rest[i % rest.size()];
  // Mostly valid filter types so that whole images decode.
  if (!(data[3] & 0x80)) {
    std::size_t at = 0;
    auto mark = [&](std::uint32_t pw, std::uint32_t ph) {
      for (std::uint32_t r = 0; r < ph; ++r) {
        raw[at] %= 5;
        at += 1 + row_bytes(pw, k);
      }
    };
    if (interlaced) {
      for (const auto& p : ADAM7) {
        const std::uint32_t pw = extent(w, p[0], p[2]), ph = extent(h, p[1], p[3]);
        if (pw && ph) mark(pw, ph);
      }
    } else {
      mark(w, h);
    }
  }
  auto z = codecs::compression::compress_zlib_png_repeated(raw, raw.size(), 1, level, nullptr);
  FUZZ_CHECK(z.has_value());

  std::vector<std::uint8_t> file(png::SIGNATURE.begin(), png::SIGNATURE.end());
  std::vector<std::uint8_t> ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr.insert(ihdr.end(), {k.depth, k.color_type, 0, 0, static_cast<std::uint8_t>(interlaced)});
  chunk(file, "IHDR", ihdr);
  if (!plte.empty()) chunk(file, "PLTE", plte);
  if (!trns.empty()) chunk(file, "tRNS", trns);
  chunk(file, "IDAT", *z);
  chunk(file, "IEND", {});

  auto out = decode(file);
  if (!out) return 0;
  const DecodedImage& img = out->image;
  FUZZ_CHECK(img.width == w && img.height == h);
  FUZZ_CHECK(img.validate().has_value());
  PngEncodeOptions opts;
  opts.compression = static_cast<PngCompression>(enc & 3);
  opts.level = static_cast<std::uint8_t>((enc >> 2) % 10);
  opts.optimize = (enc & 0x40) != 0;
  opts.gama = opts.srgb = opts.phys = opts.text = opts.time = (enc & 0x80) != 0;
  EncodePolicy policy;
  if (limits & 0x80) policy.max_output_bytes = std::uint64_t{limits & 0x3Fu} * 16;
  if (limits & 0x40) policy.work_limit = std::uint64_t{limits & 0x3Fu};
  auto encoded = encode_with_policy(img, ImageFormat::Png, opts, policy);
  if (!encoded) return 0;
  if (policy.max_output_bytes) FUZZ_CHECK(encoded->size() <= *policy.max_output_bytes);
  auto again = decode(*encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->image.mode == img.mode);
  FUZZ_CHECK(again->image.pixels == img.pixels);
  return 0;
}

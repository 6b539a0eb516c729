/*
 * Splits PNG data into CRC-checked chunks and interprets colour type, depth, colour key and
 * sequence fields. Chunks::next calls read_at, which bounds-checks one chunk and then moves pos_
 * past its CRC; idat_seen_ decides whether a CRC mismatch is an error or a flag. read_chunk does
 * the same without state: the caller passes a position and can go on from the returned end.
 * Payloads from both are views into the input, which must outlive them. pixel_layout is the one
 * table of accepted colour type and depth pairs, and png_mode takes its answer from it.
 */
#include "kestrine/codecs/png/chunks.h"

#include <algorithm>

#include "common/checked.h"

namespace kestrine::codecs::png {

namespace {
// Slice-by-8 tables: CRC_TABLES[k][b] is the CRC of byte b followed by k zero bytes.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;
constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  // Appends one zero byte to each CRC of the table before. t[0] must be complete by now, because
  // any of its entries may be looked up here.
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t n = 0; n < 256; ++n) t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
  return t;
}
constexpr CrcTables CRC_TABLES = make_crc_tables();

// Takes and returns the raw CRC register, without the inversion at either end, so calls can be
// chained over data held in separate pieces.
std::uint32_t crc_update(std::uint32_t c, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  const auto& t = CRC_TABLES;
  for (; n >= 8; n -= 8, p += 8) {
    // The running CRC overlaps only the first four bytes of a group. p[0] has seven bytes after it
    // and so uses t[7], while p[7] uses t[0]. Assembling lo by shifts gives the same value on any
    // host byte order.
    const std::uint32_t lo = c ^ (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                  std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  // The last 0 to 7 bytes go singly; a four-byte chunk type is handled entirely here.
  for (; n > 0; --n, ++p) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return c;
}

CodecError chunk_error(CodecError e, std::size_t offset) {
  return CodecError::at(std::move(e), offset, "png_chunk");
}
}  // namespace

std::uint32_t chunk_crc(const ChunkType& type, std::span<const std::uint8_t> payload) {
  std::uint32_t c = crc_update(0xFFFFFFFFu, type);
  return crc_update(c, payload) ^ 0xFFFFFFFFu;
}

bool has_signature(std::span<const std::uint8_t> data) {
  return data.size() >= 8 && std::equal(SIGNATURE.begin(), SIGNATURE.end(), data.begin());
}

// Checks length field, type, payload and CRC in turn, so each need-more-data error carries the
// total input size that step requires. With p = 8 and length 13 the steps end at 12, 16, 29 and
// 33. pos_ and idat_seen_ change only when the chunk is accepted.
CodecResult<Chunk> Chunks::read_at(std::size_t p) {
  const std::size_t n = input_.size();
  auto p4 = common::checked_add<std::size_t>(p, 4);
  if (!p4) return std::unexpected(CodecError::malformed("PNG chunk length is truncated"));
  if (*p4 > n)
    return std::unexpected(CodecError::need_more_data("PNG chunk length is truncated", *p4));
  auto p8 = common::checked_add<std::size_t>(p, 8);
  if (!p8) return std::unexpected(CodecError::malformed("PNG chunk type is truncated"));
  if (*p8 > n) return std::unexpected(CodecError::need_more_data("PNG chunk type is truncated", *p8));

  const std::uint8_t* d = input_.data();
  Chunk c;
  c.length = be32(d + p);
  std::copy_n(d + p + 4, 4, c.type.begin());
  c.offset = p;
  // idat_seen_ is still false while the first IDAT is read, so the type is tested as well.
  const bool tolerate = idat_seen_ || c.type == IDAT;

  auto payload_end = common::checked_add<std::size_t>(*p8, c.length);
  if (!payload_end) return std::unexpected(CodecError::dimensions("PNG chunk byte range overflows"));
  if (*payload_end > n)
    return std::unexpected(CodecError::need_more_data("PNG chunk payload is truncated", *payload_end));
  auto end = common::checked_add<std::size_t>(*payload_end, 4);
  if (!end) return std::unexpected(CodecError::dimensions("PNG chunk byte range overflows"));
  if (*end > n) return std::unexpected(CodecError::need_more_data("PNG chunk CRC is truncated", *end));

  c.payload = input_.subspan(*p8, c.length);
  c.crc_ok = chunk_crc(c.type, c.payload) == be32(d + *payload_end);
  if (!c.crc_ok && !tolerate) return std::unexpected(CodecError::malformed("PNG chunk CRC does not match"));
  pos_ = *end;
  if (c.type == IDAT) idat_seen_ = true;
  return c;
}

// The walk ends without an error only when pos_ is exactly the input size; a few stray bytes give
// a truncation error. After an error finished_ stops the walk, and pos_ stays at the failed chunk.
std::optional<CodecResult<Chunk>> Chunks::next() {
  if (finished_ || pos_ == input_.size()) return std::nullopt;
  const std::size_t p = pos_;
  auto r = read_at(p);
  if (!r) {
    finished_ = true;
    return CodecResult<Chunk>(std::unexpected(chunk_error(std::move(r.error()), p)));
  }
  return r;
}

CodecResult<RawChunk> read_chunk(std::span<const std::uint8_t> input, std::size_t p) {
  const std::size_t n = input.size();
  // p > n is tested first, since n - p would otherwise wrap around.
  if (p > n || n - p < 8)
    return std::unexpected(CodecError::need_more_data(
        "truncated PNG chunk header", common::saturating_add<std::size_t>(p, 8)));
  RawChunk c;
  c.length = be32(input.data() + p);
  std::copy_n(input.data() + p + 4, 4, c.type.begin());
  // 12 covers the length, type and CRC fields around the payload.
  auto e = common::checked_add<std::size_t>(p, std::size_t{12} + c.length);
  if (!e) return std::unexpected(CodecError::malformed("truncated PNG chunk payload"));
  if (*e > n) return std::unexpected(CodecError::need_more_data("truncated PNG chunk payload", *e));
  c.payload = input.subspan(p + 8, c.length);
  c.end = *e;
  if (c.type != IDAT && chunk_crc(c.type, c.payload) != be32(input.data() + p + 8 + c.length))
    return std::unexpected(CodecError::malformed("PNG chunk CRC mismatch"));
  return c;
}

// The last member counts the samples per pixel in the file, not in the output: keyed 16-bit RGB
// gives Rgba8 with 3.
std::optional<PixelLayout> pixel_layout(std::uint8_t color_type, std::uint8_t depth, bool keyed) {
  const bool low = depth == 1 || depth == 2 || depth == 4;
  switch (color_type) {
    case 0:
      // Depth 1 has its own mode and must be tested before low, which holds for it too.
      if (depth == 1) return PixelLayout{ImageMode::L1, ColorType::L8, 1};
      if (low || depth == 8) return PixelLayout{ImageMode::L8, ColorType::L8, 1};
      if (depth == 16) return PixelLayout{ImageMode::L16, ColorType::L16, 1};
      break;
    case 2:
      if (depth == 16 && keyed) return PixelLayout{ImageMode::Rgba8, ColorType::Rgba8, 3};
      if (depth == 8 || depth == 16) return PixelLayout{ImageMode::Rgb8, ColorType::Rgb8, 3};
      break;
    case 3:
      if (low || depth == 8) return PixelLayout{ImageMode::P8, ColorType::L8, 1};
      break;
    case 4:
      // Sixteen-bit grey and alpha widens to RGBA.
      if (depth == 8) return PixelLayout{ImageMode::La8, ColorType::La8, 2};
      if (depth == 16) return PixelLayout{ImageMode::Rgba8, ColorType::Rgba8, 2};
      break;
    case 6:
      if (depth == 8 || depth == 16) return PixelLayout{ImageMode::Rgba8, ColorType::Rgba8, 4};
      break;
    default: break;
  }
  return std::nullopt;
}

CodecResult<ImageMode> png_mode(std::uint8_t color_type, std::uint8_t depth, bool keyed) {
  std::optional<ImageMode> m;
  if (auto layout = pixel_layout(color_type, depth, keyed)) m = layout->mode;
  return malformed_if_none(m, "invalid PNG color type and bit-depth combination");
}

std::optional<ColorKey> color_key(std::uint8_t color_type, std::uint8_t depth,
                                  std::span<const std::uint8_t> trns) {
  const std::size_t values = color_type == 0 ? 1 : color_type == 2 ? 3 : 0;
  if (values == 0 || trns.size() != 2 * values || depth > 16) return std::nullopt;
  ColorKey key{};
  for (std::size_t i = 0; i < 3; ++i) {
    // A grey key repeats its single value in all three entries.
    key[i] = be16(trns.data() + 2 * (values == 1 ? 0 : i));
    // Bits left above the depth mean the value is out of range: at depth 4, 15 >> 4 is 0 and
    // passes, while 16 >> 4 is 1 and drops the key.
    if (key[i] >> depth) return std::nullopt;
  }
  return key;
}

std::optional<ColorKey> decoded_color_key(std::uint8_t color_type, std::uint8_t depth,
                                          const ColorKey& key) {
  if (color_type == 2 && depth == 16) return std::nullopt;
  if (color_type == 0 && depth < 8) {
    // Scales the depth's full range to 0..255: at depth 2 a key of 2 becomes 2 * 255 / 3 = 170.
    // The key must already fit the depth, as color_key ensures.
    const auto v = static_cast<std::uint16_t>(key[0] * 255u / ((1u << depth) - 1));
    return ColorKey{v, v, v};
  }
  return key;
}

CodecResult<void> consume_sequence(std::uint32_t sequence, std::uint32_t& expected) {
  if (sequence != expected)
    return std::unexpected(CodecError::malformed("PNG animation frame sequence is invalid"));
  // The largest number is refused even when it matches, because the next expected one would wrap
  // to 0. On either error expected keeps its value.
  if (expected == 0xFFFFFFFFu)
    return std::unexpected(CodecError::malformed("PNG animation sequence number overflows"));
  expected = sequence + 1;
  return {};
}

}  // namespace kestrine::codecs::png

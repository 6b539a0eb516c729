/*
 * Appends JPEG marker segments and entropy-coded bits to a growing byte buffer. A segment is a
 * marker, a big-endian length that counts itself but not the marker, and the payload; the two
 * header functions chain segments in file order, up to SOF or on to SOS, after which the scan data
 * follows directly. BitWriter gathers codes in a 64-bit accumulator and empties it by byte or by
 * word, adding a 00 after each FF.
 */
#include "kestrine/codecs/jpeg/encode/marker.h"

#include <algorithm>
#include <cstring>

#include "kestrine/codecs/jpeg/decode/entropy.h"
#include "kestrine/codecs/jpeg/decode/parser.h"

namespace kestrine::codecs::jpeg::encode {

namespace {

// High byte first: 67 becomes 00 43. A value above 65535 is written as 65535 rather than wrapped.
void put16(Bytes& out, std::size_t v) {
  const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(v, 0xFFFF));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
}

void marker(Bytes& out, std::uint8_t code) {
  out.push_back(0xFF);
  out.push_back(code);
}

}  // namespace

void write_soi(Bytes& out) { marker(out, 0xD8); }
void write_eoi(Bytes& out) { marker(out, 0xD9); }

void write_jfif_app0(Bytes& out) {
  static constexpr std::uint8_t APP0[] = {0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00,
                                          0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  out.insert(out.end(), std::begin(APP0), std::end(APP0));
}

void write_adobe_app14(Bytes& out) {
  static constexpr std::uint8_t APP14[] = {0xFF, 0xEE, 0x00, 0x0E, 'A',  'd',  'o',  'b',
                                           'e',  0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00};
  out.insert(out.end(), std::begin(APP14), std::end(APP14));
}

CodecResult<void> write_exif_app1(Bytes& out, std::span<const std::uint8_t> payload) {
  // The 16-bit length also counts its own two bytes, hence the limit of 65535 - 2.
  if (payload.size() > 65533) return std::unexpected(CodecError::parameter("JPEG EXIF payload is too large"));
  marker(out, 0xE1);
  put16(out, payload.size() + 2);
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

void write_dqt(Bytes& out, std::uint8_t index, const std::array<std::uint16_t, 64>& table) {
  marker(out, 0xDB);
  // 2 length bytes, 1 index byte and 64 entries. The index byte's high nibble gives the entry
  // width, so an index below 16 means one byte per entry.
  put16(out, 67);
  out.push_back(index);
  for (std::size_t k = 0; k < 64; ++k) out.push_back(static_cast<std::uint8_t>(table[ZIGZAG[k]]));
}

void write_sof(Bytes& out, std::uint8_t code, std::uint16_t width, std::uint16_t height,
               std::span<const FrameComponent> components) {
  marker(out, code);
  // 2 length bytes, 6 for precision, size and component count, then 3 per component: 17 for three
  // components.
  put16(out, 8 + 3 * components.size());
  out.push_back(8);
  put16(out, height);
  put16(out, width);
  out.push_back(static_cast<std::uint8_t>(components.size()));
  for (const auto& c : components) {
    out.push_back(c.id);
    out.push_back(static_cast<std::uint8_t>(c.h << 4 | c.v));
    out.push_back(c.tq);
  }
}

void write_dht(Bytes& out, std::uint8_t cls, std::uint8_t id, std::span<const std::uint8_t, 16> counts,
               std::span<const std::uint8_t> values) {
  marker(out, 0xC4);
  // 19 is 2 length bytes, the class and id byte and 16 counts.
  put16(out, 19 + values.size());
  out.push_back(static_cast<std::uint8_t>(cls << 4 | id));
  out.insert(out.end(), counts.begin(), counts.end());
  out.insert(out.end(), values.begin(), values.end());
}

void write_dri(Bytes& out, std::uint16_t interval) {
  marker(out, 0xDD);
  put16(out, 4);
  put16(out, interval);
}

void write_sos(Bytes& out, std::span<const ScanComponent> components, std::uint8_t ss, std::uint8_t se,
               std::uint8_t ah, std::uint8_t al) {
  marker(out, 0xDA);
  // 2 length bytes, the component count and 3 closing bytes, then 2 per component: 12 for three
  // components.
  put16(out, 6 + 2 * components.size());
  out.push_back(static_cast<std::uint8_t>(components.size()));
  for (const auto& c : components) {
    out.push_back(c.id);
    out.push_back(static_cast<std::uint8_t>(c.dc << 4 | c.ac));
  }
  out.push_back(ss);
  out.push_back(se);
  out.push_back(static_cast<std::uint8_t>(ah << 4 | al));
}

CodecResult<std::uint16_t> restart_interval(std::optional<std::uint32_t> rows, std::uint64_t mcus_per_row) {
  std::uint64_t interval = 0;
  // The product is formed only for a nonzero row count, and a 64-bit overflow is refused like any
  // value past 16 bits: 2 rows of 120 MCUs give 240, while 600 rows give 72000 and fail.
  if (rows.value_or(0) != 0 && (__builtin_mul_overflow(std::uint64_t{*rows}, mcus_per_row, &interval) || interval > 65535))
    return std::unexpected(CodecError::parameter(RESTART_TOO_LARGE));
  return static_cast<std::uint16_t>(interval);
}

CodecResult<void> write_frame_header(Bytes& out, bool cmyk, std::span<const QuantTable> tables,
                                     std::span<const FrameComponent> frame, std::uint16_t width,
                                     std::uint16_t height, const std::optional<Bytes>& exif, std::uint8_t sof) {
  write_soi(out);
  if (cmyk)
    write_adobe_app14(out);
  else
    write_jfif_app0(out);
  // A failure here returns with SOI and the APPn segment already in `out`.
  if (exif)
    if (auto e = write_exif_app1(out, *exif); !e) return e;
  // A table's position becomes its DQT index, which the tq of a frame component refers to.
  for (std::size_t t = 0; t < tables.size(); ++t) write_dqt(out, static_cast<std::uint8_t>(t), tables[t]);
  write_sof(out, sof, width, height, frame);
  return {};
}

HuffmanSpec standard_spec(std::size_t table) {
  namespace std_table = jpeg::standard_huff_table;
  static constexpr std_table::Kind ORDER[4] = {std_table::DC_LUMA, std_table::DC_CHROMA, std_table::AC_LUMA,
                                               std_table::AC_CHROMA};
  const auto& t = std_table::bits(ORDER[table]);
  return {t.counts, t.values};
}

CodecResult<void> write_baseline_header(Bytes& out, bool cmyk, std::span<const QuantTable> tables,
                                        std::span<const FrameComponent> frame, std::span<const ScanComponent> scan,
                                        std::uint16_t width, std::uint16_t height, const std::optional<Bytes>& exif,
                                        std::uint16_t interval, const std::array<HuffmanSpec, 4>* specs) {
  if (auto r = write_frame_header(out, cmyk, tables, frame, width, height, exif, 0xC0); !r) return r;
  const std::size_t classes = tables.size() > 1 ? 2 : 1;
  for (std::size_t id = 0; id < classes; ++id) {
    const HuffmanSpec dc = specs ? (*specs)[id] : standard_spec(id);
    const HuffmanSpec ac = specs ? (*specs)[2 + id] : standard_spec(2 + id);
    write_dht(out, 0, static_cast<std::uint8_t>(id), dc.bits, dc.values);
    write_dht(out, 1, static_cast<std::uint8_t>(id), ac.bits, ac.values);
  }
  if (interval != 0) write_dri(out, interval);
  write_sos(out, scan, 0, 63, 0, 0);
  return {};
}

namespace huffman {

// Needs a count of at least 8 and takes the oldest 8 pending bits. The 00 after FF keeps a decoder
// from reading the FF as the start of a marker.
void BitWriter::emit_byte() {
  const auto b = static_cast<std::uint8_t>(bits >> (count - 8));
  count -= 8;
  out.push_back(b);
  if (b == 0xFF) out.push_back(0x00);
}

void BitWriter::emit_bytes_until(std::uint32_t below) {
  while (count >= below) emit_byte();
  // Clears the bits already written; an empty accumulator is handled apart because shifting by 64
  // is undefined.
  bits &= count == 0 ? 0 : (~std::uint64_t{0} >> (64 - count));
}

// Expects 64 pending bits. Without an FF the eight bytes need no stuffing and go out in one
// insert; otherwise each goes through emit_byte.
void BitWriter::emit_word() {
  bool has_ff = false;
  for (int i = 0; i < 8; ++i) has_ff |= static_cast<std::uint8_t>(bits >> (8 * i)) == 0xFF;
  if (!has_ff) {
    std::uint8_t word[8];
    for (int i = 0; i < 8; ++i) word[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    out.insert(out.end(), word, word + 8);
    count = 0;
  } else {
    while (count >= 8) emit_byte();
  }
  bits = 0;
  count = 0;
}

void BitWriter::flush() {
  if (count == 0) return;
  // 13 pending bits get f = 3 one-bits and leave as two bytes; a multiple of 8 gets no padding.
  const std::uint32_t f = (8 - count % 8) % 8;
  bits = (f == 0 ? bits : (bits << f) | ((std::uint64_t{1} << f) - 1));
  count += f;
  if (count == 64) {
    emit_word();
    return;
  }
  while (count > 0) emit_byte();
  bits = 0;
}

}  // namespace huffman

}  // namespace kestrine::codecs::jpeg::encode

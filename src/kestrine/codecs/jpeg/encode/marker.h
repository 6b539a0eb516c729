// The JPEG byte stream the encoder appends to: marker segments and the
// stuffed bit writer of the entropy-coded scan.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kestrine/codecs/error.h"
#include "kestrine/codecs/jpeg/encode/quant.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::jpeg::encode {

struct FrameComponent {
  std::uint8_t id, h, v, tq;
};
struct ScanComponent {
  std::uint8_t id, dc, ac;
};

void write_soi(Bytes& out);
void write_eoi(Bytes& out);
void write_jfif_app0(Bytes& out);
void write_adobe_app14(Bytes& out);
// Fails, writing nothing, when the payload does not fit one segment.
CodecResult<void> write_exif_app1(Bytes& out, std::span<const std::uint8_t> payload);
// `table` in natural order, entries 1..255.
void write_dqt(Bytes& out, std::uint8_t index, const std::array<std::uint16_t, 64>& table);
void write_sof(Bytes& out, std::uint8_t marker, std::uint16_t width, std::uint16_t height,
               std::span<const FrameComponent> components);
void write_dht(Bytes& out, std::uint8_t cls, std::uint8_t id, std::span<const std::uint8_t, 16> counts,
               std::span<const std::uint8_t> values);
void write_dri(Bytes& out, std::uint16_t interval);
void write_sos(Bytes& out, std::span<const ScanComponent> components, std::uint8_t ss, std::uint8_t se,
               std::uint8_t ah, std::uint8_t al);

inline constexpr char RESTART_TOO_LARGE[] = "JPEG restart interval exceeds 65535 MCUs";

// `rows` MCU rows of `mcus_per_row` MCUs as a restart interval (0 for none).
CodecResult<std::uint16_t> restart_interval(std::optional<std::uint32_t> rows, std::uint64_t mcus_per_row);

// SOI up to the frame header: APP0 (APP14 for CMYK), APP1 when `exif` is
// given, one DQT per table, then the SOF segment `sof` (C0 or C2).
CodecResult<void> write_frame_header(Bytes& out, bool cmyk, std::span<const QuantTable> tables,
                                     std::span<const FrameComponent> frame, std::uint16_t width,
                                     std::uint16_t height, const std::optional<Bytes>& exif, std::uint8_t sof);

// BITS and HUFFVAL of one Huffman table as a DHT segment carries them.
struct HuffmanSpec {
  std::span<const std::uint8_t, 16> bits;
  std::span<const std::uint8_t> values;
};
// The standard table of luminance DC (0), chrominance DC (1), luminance AC
// (2) or chrominance AC (3).
HuffmanSpec standard_spec(std::size_t table);

// SOI up to SOS of a baseline file: the frame header, DHT for luma and, with
// two tables, chroma (`specs` in the order of standard_spec, the standard
// tables when null), DRI when `interval` is not 0, SOS.
CodecResult<void> write_baseline_header(Bytes& out, bool cmyk, std::span<const QuantTable> tables,
                                        std::span<const FrameComponent> frame, std::span<const ScanComponent> scan,
                                        std::uint16_t width, std::uint16_t height, const std::optional<Bytes>& exif,
                                        std::uint16_t interval, const std::array<HuffmanSpec, 4>* specs = nullptr);

namespace huffman {

// Codes most significant bit first into `out`, with 00 after every FF.
struct BitWriter {
  Bytes out;
  std::uint64_t bits = 0;
  std::uint32_t count = 0;

  // `len` in 1..32, `code` holding exactly that many bits.
  void put_bits(std::uint32_t code, std::uint32_t len) {
    if (count + len > 64) emit_bytes_until(8);
    bits = (len == 64 ? 0 : bits << len) | code;
    count += len;
    if (count == 64) emit_word();
  }
  // 64 bits at once, the first bit most significant.
  void put_word(std::uint64_t word) {
    if (count == 0) {
      bits = word;
    } else {
      const std::uint32_t keep = count;
      bits = (bits << (64 - keep)) | (word >> keep);
      count = 64;
      emit_word();
      bits = word & (~std::uint64_t{0} >> (64 - keep));
      count = keep;
      return;
    }
    count = 64;
    emit_word();
  }
  // Fills the pending byte with 1-bits and writes it; the writer stays usable.
  void flush();

 private:
  void emit_byte();
  void emit_bytes_until(std::uint32_t below);
  void emit_word();
};

}  // namespace huffman

}  // namespace kestrine::codecs::jpeg::encode

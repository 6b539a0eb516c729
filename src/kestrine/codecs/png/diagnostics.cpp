#include <algorithm>

#include "kestrine/codecs/compression/inflate.h"
#include "kestrine/codecs/png/decode.h"

namespace kestrine::codecs::png {

namespace {
constexpr std::size_t METADATA_INFLATE_LIMIT = 1'048'576;

// Whether a compressed metadata stream expands; the bytes are discarded.
bool inflates(std::span<const std::uint8_t> stream) {
  return compression::decompress_zlib_with_limit_and_token(stream, METADATA_INFLATE_LIMIT, nullptr)
      .has_value();
}

std::optional<std::size_t> find_zero(std::span<const std::uint8_t> p, std::size_t from) {
  if (from >= p.size()) return std::nullopt;
  auto it = std::find(p.begin() + static_cast<std::ptrdiff_t>(from), p.end(), 0);
  if (it == p.end()) return std::nullopt;
  return static_cast<std::size_t>(it - p.begin());
}

Bytes copy(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }
}  // namespace

Diagnostic png_diagnostic(std::string_view code, std::optional<std::uint64_t> offset,
                          DiagnosticClass cls) {
  Diagnostic d;
  d.offset = offset;
  d.code = code;
  d.diagnostic_class = cls;
  d.format = ImageFormat::Png;
  return d;
}

void record_palette_shape_diagnostics(std::uint8_t color_type,
                                      const std::optional<RetainedPayload>& plte,
                                      const std::optional<RetainedPayload>& trns,
                                      std::optional<std::uint64_t> first_idat,
                                      std::vector<Diagnostic>& out) {
  if (color_type != 3) return;
  if (plte) {
    const std::size_t len = plte->bytes.size();
    if (len == 0) out.push_back(png_diagnostic("png_empty_plte", plte->offset));
    else if (len % 3 != 0) out.push_back(png_diagnostic("png_partial_plte", plte->offset));
    if (trns && trns->bytes.size() > len / 3)
      out.push_back(png_diagnostic("png_trns_overlong", trns->offset));
    return;
  }
  if (trns && !trns->bytes.empty()) {
    out.push_back(png_diagnostic("png_trns_without_plte", trns->offset));
  } else {
    std::optional<std::uint64_t> at = trns ? std::optional<std::uint64_t>(trns->offset) : first_idat;
    out.push_back(png_diagnostic("png_missing_plte", at));
  }
}

void record_oversized_scanline_diagnostic(std::optional<std::uint64_t> first_idat,
                                          std::vector<Diagnostic>& out) {
  out.push_back(png_diagnostic("png_oversized_scanline", first_idat));
}

CodecResult<Retention> record_invalid_compressed_metadata(const Chunk& chunk,
                                                          std::vector<Diagnostic>& out) {
  const auto p = chunk.payload;
  const bool ztxt = chunk.type == chunk_type("zTXt");
  const bool iccp = chunk.type == chunk_type("iCCP");
  if (ztxt || iccp) {
    auto k = find_zero(p, 0);
    if (!k || *k == 0 || *k + 1 >= p.size()) return Retention::Keep;
    if (p[*k + 1] != 0) {
      const char* msg = ztxt ? "PNG png_zTXt compression method is unsupported"
                             : "PNG png_iCCP compression method is unsupported";
      return std::unexpected(CodecError::at(CodecError::malformed(msg), chunk.offset, "png_chunk"));
    }
    if (inflates(p.subspan(*k + 2))) return Retention::Keep;
    out.push_back(png_diagnostic(ztxt ? "png_zTXt" : "png_iCCP", chunk.offset,
                                 DiagnosticClass::CompressedMetadata));
    return Retention::Drop;
  }
  if (chunk.type == chunk_type("iTXt")) {
    auto k = find_zero(p, 0);
    if (!k || *k == 0 || p.size() - *k - 1 < 2 || p[*k + 1] != 1) return Retention::Keep;
    auto lang_end = find_zero(p, *k + 3);
    if (!lang_end) return Retention::Keep;
    auto translated_end = find_zero(p, *lang_end + 1);
    if (!translated_end) return Retention::Keep;
    if (p[*k + 2] == 0 && inflates(p.subspan(*translated_end + 1))) return Retention::Keep;
    out.push_back(png_diagnostic("png_iTXt", chunk.offset, DiagnosticClass::CompressedMetadata));
    return Retention::Drop;
  }
  return Retention::Keep;
}

void retain_color_chunk(const ChunkType& type, std::span<const std::uint8_t> p, SourceColor& color,
                        std::vector<MetadataEntry>& metadata) {
  if (type == chunk_type("cHRM") && p.size() == 32 && !color.chromaticities) {
    std::array<std::uint32_t, 8> v{};
    for (std::size_t i = 0; i < 8; ++i) v[i] = be32(p.data() + 4 * i);
    color.chromaticities = v;
    return;
  }
  if (type == chunk_type("gAMA") && p.size() == 4 && !color.gamma) {
    color.gamma = be32(p.data());
    return;
  }
  if (type == chunk_type("iCCP") && !color.icc) {
    auto k = find_zero(p, 0);
    if (k && *k >= 1 && *k + 1 < p.size()) {
      color.icc = IccProfile{copy(p.first(*k)), copy(p.subspan(*k + 1))};
      return;
    }
  }
  if (type == chunk_type("sRGB") && p.size() == 1 && p[0] <= 3 && !color.srgb_intent) {
    color.srgb_intent = p[0];
    return;
  }
  metadata.push_back(MetadataEntry{Bytes(type.begin(), type.end()), copy(p)});
}

CodecResult<void> parse_frame_control(std::span<const std::uint8_t> p, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t& expected) {
  if (p.size() < 26)
    return std::unexpected(CodecError::malformed("APNG contains a truncated fcTL chunk"));
  const std::uint32_t seq = be32(p.data());
  if (seq != expected)
    return std::unexpected(CodecError::malformed("APNG frame sequence numbers are not continuous"));
  if (seq == 0xFFFFFFFFu)
    return std::unexpected(CodecError::malformed("APNG sequence number overflows"));
  expected = seq + 1;
  const std::uint64_t fw = be32(p.data() + 4), fh = be32(p.data() + 8);
  const std::uint64_t fx = be32(p.data() + 12), fy = be32(p.data() + 16);
  if (fw == 0 || fh == 0)
    return std::unexpected(CodecError::dimensions("APNG frame dimensions must be non-zero"));
  if (fx + fw > width || fy + fh > height)
    return std::unexpected(CodecError::malformed("APNG contains an invalid frame rectangle"));
  return {};
}

}  // namespace kestrine::codecs::png

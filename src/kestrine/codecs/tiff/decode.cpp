#include "kestrine/codecs/tiff/decode.h"

#include <algorithm>
#include <cstring>

#include "common/alloc.h"
#include "common/checked.h"
#include "common/format.h"
#include "kestrine/codecs/tiff/block.h"
#include "kestrine/codecs/tiff/convert.h"
#include "kestrine/codecs/tiff/inspect.h"

namespace kestrine::codecs::tiff {

namespace {

using common::saturating_add;
using U64s = std::vector<std::uint64_t>;

constexpr std::size_t PIECE = 1024;

struct Fields {
  Span file;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t spp = 1;
  std::uint32_t bits = 1;
  std::uint64_t compression = 1;
  std::uint64_t predictor = 1;
  std::uint64_t rps = 0;
  // Samples are stored in units of unit_w x unit_h pixels: single pixels,
  // or the blocks of luma and shared chroma of subsampled YCbCr.
  std::uint64_t unit_w = 1;
  std::uint64_t unit_h = 1;
  std::uint64_t unit_bits = 0;
  std::uint64_t units_across = 0;
  std::uint64_t unit_rows = 0;
  std::uint64_t row_bytes = 0;  // of one row of units
  std::uint64_t image_bytes = 0;
  std::uint64_t directory_offset = 0;
  bool big_endian = false;
  const WorkToken* token = nullptr;

  bool predicted() const {
    return predictor == 2 && (compression == 5 || compression == 8 || compression == 32946) &&
           (bits == 8 || bits == 16 || bits == 32);
  }
};

CodecError malformed(const char* m) { return CodecError::malformed(m); }
CodecError no_memory() { return CodecError::dimensions("TIFF image does not fit in memory"); }

// Copies n bytes, with a work check before every piece when a token is given.
CodecResult<void> copy_checked(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                               const WorkToken* token) {
  if (!token) {
    if (n) std::memcpy(dst, src, n);
    return {};
  }
  for (std::size_t i = 0; i < n; i += PIECE) {
    if (auto ok = check_cancelled(token); !ok) return ok;
    std::memcpy(dst + i, src + i, std::min(PIECE, n - i));
  }
  return {};
}

// Every block range must lie in the file; checked before the image buffer
// exists when the sizes come from geometry.
CodecResult<void> check_ranges(const U64s& offsets, const U64s& sizes, std::uint64_t file_len,
                               const char* message) {
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const std::uint64_t end = saturating_add(offsets[i], sizes[i]);
    if (end > file_len) return std::unexpected(CodecError::need_more_data(message, end));
  }
  return {};
}

// A compressed block decoded to `expected` bytes (a short Deflate block is
// zero-padded so later blocks keep their place) with prediction undone.
CodecResult<Bytes> decode_padded(const Fields& f, Span block, std::uint64_t expected,
                                 std::uint64_t row_len, bool pad) {
  auto b = decode_block(f.compression, block, expected, f.token);
  if (!b) return b;
  if (pad && b->size() < expected) b->resize(expected);
  if (f.predicted())
    if (auto ok = reverse_horizontal_predictor(*b, row_len, f.spp, f.bits, f.big_endian, f.token); !ok)
      return std::unexpected(std::move(ok.error()));
  return b;
}

// Runs read_block(i, block) over each strip or tile in turn, after a
// cancellation check and a bounds check against the file; an error of a
// block is placed at its offset under `identity`.
template <class ReadBlock>
CodecResult<void> for_each_block(const Fields& f, const U64s& offsets, const U64s& sizes, const char* out_of_bounds,
                                 std::string_view identity, ReadBlock&& read_block) {
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (auto ok = check_cancelled(f.token); !ok) return ok;
    const std::uint64_t offset = offsets[i];
    const std::uint64_t end = saturating_add(offset, sizes[i]);
    if (end > f.file.size()) return std::unexpected(CodecError::need_more_data(out_of_bounds, end));
    if (auto ok = read_block(i, f.file.subspan(offset, sizes[i])); !ok)
      return std::unexpected(CodecError::at(std::move(ok.error()), offset, identity));
  }
  return {};
}

CodecResult<Bytes> read_strips(const Fields& f, const Directory& d) {
  auto offsets = d.values(273);
  if (!offsets) return std::unexpected(malformed("TIFF strip offsets are missing"));
  if (offsets->empty()) return std::unexpected(malformed("TIFF strip offsets are empty"));
  const std::uint64_t strip_count = (f.height + f.rps - 1) / f.rps;
  if (offsets->size() > strip_count)
    return std::unexpected(malformed("TIFF contains more strips than its geometry permits"));
  const std::uint64_t strip_units = (f.rps + f.unit_h - 1) / f.unit_h;
  const auto geometry = strip_byte_sizes(offsets->size(), strip_units, f.unit_rows, f.row_bytes);
  U64s sizes;
  if (f.compression == 1) {
    sizes = geometry;
    if (auto ok = check_ranges(*offsets, sizes, f.file.size(), "TIFF strip payload is out of bounds"); !ok)
      return std::unexpected(std::move(ok.error()));
  } else if (auto counts = d.values(279); counts && !counts->empty()) {
    if (counts->size() != offsets->size())
      return std::unexpected(malformed("TIFF strip offset and byte-count lengths differ"));
    sizes = std::move(*counts);
  } else {
    auto derived = strip_byte_counts_from_offsets(*offsets, f.directory_offset, f.file.size());
    if (!derived) return std::unexpected(std::move(derived.error()));
    sizes = std::move(*derived);
  }

  Bytes out;
  if (!common::try_reserve(out, f.image_bytes)) return std::unexpected(no_memory());
  auto read_strip = [&](std::size_t i, Span block) -> CodecResult<void> {
    if (f.compression == 1) {
      const std::size_t at = out.size();
      out.resize(at + block.size());
      return copy_checked(out.data() + at, block.data(), block.size(), f.token);
    }
    auto b = decode_padded(f, block, geometry[i], f.row_bytes, true);
    if (!b) return std::unexpected(std::move(b.error()));
    out.insert(out.end(), b->begin(), b->end());
    return {};
  };
  if (auto ok = for_each_block(f, *offsets, sizes, "TIFF strip payload is out of bounds", "tiff_strip", read_strip);
      !ok)
    return std::unexpected(std::move(ok.error()));
  out.resize(f.image_bytes);
  return out;
}

CodecResult<Bytes> read_tiles(const Fields& f, const Directory& d) {
  auto offsets = d.values(324);
  if (!offsets) return std::unexpected(malformed("TIFF tile offsets are missing"));
  auto counts = d.values(325);
  if (!counts) return std::unexpected(malformed("TIFF tile byte counts are missing"));
  const auto tw = d.one(322);
  if (!tw) return std::unexpected(CodecError::dimensions("TIFF tile width is missing"));
  const auto tl = d.one(323);
  if (!tl) return std::unexpected(CodecError::dimensions("TIFF tile height is missing"));
  if (*tw == 0 || *tl == 0) return std::unexpected(CodecError::dimensions("TIFF tile dimensions must be nonzero"));
  // Tiles hold whole units, and each tile row starts on a byte (samples of
  // fewer than 8 bits need a tile width that fills whole bytes).
  const std::uint64_t tile_units = *tw / f.unit_w;
  const std::uint64_t tile_unit_rows = *tl / f.unit_h;
  const auto tile_row_bits = common::checked_mul<std::uint64_t>(tile_units, f.unit_bits);
  if (*tw % f.unit_w != 0 || *tl % f.unit_h != 0 || !tile_row_bits || *tile_row_bits % 8 != 0)
    return std::unexpected(malformed("TIFF tile sample width is invalid"));
  const std::uint64_t across = (f.width + *tw - 1) / *tw;
  const std::uint64_t down = (f.height + *tl - 1) / *tl;
  if (across * down != offsets->size())
    return std::unexpected(malformed("TIFF tile offset count does not match its geometry"));
  const std::uint64_t tile_row_bytes = *tile_row_bits / 8;
  const auto tile_bytes = common::checked_mul<std::uint64_t>(tile_row_bytes, tile_unit_rows);
  if (!tile_bytes) return std::unexpected(malformed("TIFF tile byte size overflows"));
  U64s sizes;
  if (f.compression == 1) {
    sizes.assign(offsets->size(), *tile_bytes);
    if (auto ok = check_ranges(*offsets, sizes, f.file.size(), "TIFF tile payload is out of bounds"); !ok)
      return std::unexpected(std::move(ok.error()));
  } else {
    if (counts->size() != offsets->size())
      return std::unexpected(malformed("TIFF tile offset and byte-count lengths differ"));
    sizes = std::move(*counts);
  }

  auto out = common::try_zeroed<std::uint8_t>(f.image_bytes);
  if (!out) return std::unexpected(no_memory());
  auto read_tile = [&](std::size_t i, Span block) -> CodecResult<void> {
    const std::uint64_t x0 = (i % across) * tile_units;
    const std::uint64_t y0 = (i / across) * tile_unit_rows;
    const std::uint64_t rows = std::min<std::uint64_t>(f.unit_rows - y0, tile_unit_rows);
    const std::uint64_t row_len = (std::min<std::uint64_t>(f.units_across - x0, tile_units) * f.unit_bits + 7) / 8;
    Bytes decoded;
    Span src = block;
    if (f.compression != 1) {
      auto b = decode_padded(f, block, *tile_bytes, tile_row_bytes, false);
      if (!b) return std::unexpected(std::move(b.error()));
      decoded = std::move(*b);
      src = decoded;
    }
    // A short tile gives only the bytes it has; the rest stays 0.
    for (std::uint64_t r = 0; r < rows; ++r) {
      const std::uint64_t from = r * tile_row_bytes;
      if (from >= src.size()) break;
      const std::size_t n = std::min<std::uint64_t>(row_len, src.size() - from);
      std::uint8_t* dst = out->data() + (y0 + r) * f.row_bytes + x0 * f.unit_bits / 8;
      if (auto ok = copy_checked(dst, src.data() + from, n, f.token); !ok) return ok;
    }
    return {};
  };
  if (auto ok = for_each_block(f, *offsets, sizes, "TIFF tile payload is out of bounds", "tiff_tile", read_tile); !ok)
    return std::unexpected(std::move(ok.error()));
  return std::move(*out);
}

// YCbCrSubSampling, 2 x 2 when absent; each factor 1, 2 or 4.
CodecResult<void> read_ycbcr_subsampling(const Directory& d, SampleLayout& layout) {
  const auto s = d.values(530).value_or(std::vector<std::uint64_t>{2, 2});
  const auto factor = [&](std::size_t i) { return i < s.size() ? s[i] : 2; };
  const auto valid = [](std::uint64_t v) { return v == 1 || v == 2 || v == 4; };
  if (!valid(factor(0)) || !valid(factor(1)))
    return std::unexpected(CodecError::unsupported("TIFF YCbCr subsampling is unsupported"));
  layout.sub_h = static_cast<std::uint8_t>(factor(0));
  layout.sub_v = static_cast<std::uint8_t>(factor(1));
  return {};
}

}  // namespace

U64s strip_byte_sizes(std::size_t n, std::uint64_t rows_per_strip, std::uint64_t height,
                      std::uint64_t row_bytes) {
  U64s sizes(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto first = common::checked_mul<std::uint64_t>(rows_per_strip, i);
    const std::uint64_t left = first && *first < height ? height - *first : 0;
    sizes[i] = std::min(rows_per_strip, left) * row_bytes;
  }
  return sizes;
}

CodecResult<U64s> strip_byte_counts_from_offsets(const U64s& offsets, std::uint64_t directory_offset,
                                                 std::uint64_t file_len) {
  U64s counts(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    std::uint64_t end;
    if (i + 1 < offsets.size()) end = offsets[i + 1];
    else end = directory_offset > offsets[i] ? directory_offset : file_len;
    if (end < offsets[i]) return std::unexpected(malformed("TIFF strip offsets are not monotonic"));
    counts[i] = end - offsets[i];
  }
  return counts;
}

CodecResult<Decoded> decode_ifd(Span file, const WorkToken* token) {
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  auto header = parse_header(file);
  if (!header) return std::unexpected(std::move(header.error()));
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  auto dir = Directory::parse(file, header->first_offset, header->big_endian);
  if (!dir) return std::unexpected(CodecError::at(std::move(dir.error()), header->first_offset, "tiff_ifd"));
  Directory& d = *dir;

  for (std::uint16_t tag : {273, 278, 279, 284, 317, 324, 325}) {
    auto t = d.first_type(tag);
    if (t && !is_integer_type(*t))
      return std::unexpected(
          CodecError::malformed(common::format("TIFF tag {} has an unsupported field type", tag)));
  }
  auto dims = validate_primary_dimensions(d);
  if (!dims) return std::unexpected(std::move(dims.error()));

  Fields f;
  f.file = file;
  f.width = dims->first;
  f.height = dims->second;
  f.big_endian = header->big_endian;
  f.directory_offset = header->first_offset;
  f.token = token;
  f.spp = d.one_or(277, 1);
  const U64s bits = d.values(258).value_or(U64s{1});
  if (bits.empty() || !std::all_of(bits.begin(), bits.end(), [&](auto b) { return b == bits[0]; }))
    return std::unexpected(malformed("TIFF bits-per-sample values are invalid"));
  if (bits[0] > 255)
    return std::unexpected(malformed(
        "TIFF bit depth exceeds format limits: out of range integral type conversion attempted"));
  f.bits = static_cast<std::uint32_t>(bits[0]);
  f.compression = d.one_or(259, 1);
  const std::uint64_t photometric = d.one_or(262, 1);
  f.rps = d.one_or(278, f.height);
  f.predictor = d.one_or(317, 1);
  const std::uint64_t planar = d.one_or(284, 1);
  const std::uint64_t sample_format = d.one_or(339, 1);
  if (f.rps == 0) return std::unexpected(CodecError::dimensions("TIFF rows per strip must be nonzero"));
  if ((f.predictor != 1 && f.predictor != 2) || f.spp == 0 || planar != 1)
    return std::unexpected(malformed("TIFF sample, strip, planar, or predictor fields are invalid"));
  auto lp = layout_and_palette(photometric, f.spp, f.bits, sample_format, d.values(320));
  if (!lp) return std::unexpected(std::move(lp.error()));
  if (lp->layout.kind == Layout::Gray16Float)
    return std::unexpected(CodecError::unsupported("16-bit floating-point TIFF samples are unsupported"));
  f.unit_bits = f.spp * f.bits;
  if (lp->layout.kind == Layout::YCbCr8) {
    if (auto ok = read_ycbcr_subsampling(d, lp->layout); !ok) return std::unexpected(std::move(ok.error()));
    if (lp->layout.sub_h * lp->layout.sub_v > 1) {
      // Differencing across blocks of luma and chroma has no meaning.
      if (f.predicted())
        return std::unexpected(
            CodecError::unsupported("TIFF predictor with subsampled YCbCr is unsupported"));
      f.unit_w = lp->layout.sub_h;
      f.unit_h = lp->layout.sub_v;
      f.unit_bits = (f.unit_w * f.unit_h + 2) * 8;
    }
  }
  const auto alpha = alpha_kind(d);
  // The layout bounds samples to 4, bits to 32 and units to 4 x 4 pixels:
  // no overflow below.
  f.units_across = (f.width + f.unit_w - 1) / f.unit_w;
  f.unit_rows = (f.height + f.unit_h - 1) / f.unit_h;
  f.row_bytes = (f.unit_bits * f.units_across + 7) / 8;
  f.image_bytes = f.row_bytes * f.unit_rows;

  auto raw = d.has_record(324) || d.has_record(325) ? read_tiles(f, d) : read_strips(f, d);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto img = convert_pixels_for_token(f.width, f.height, std::move(*raw), lp->layout, f.big_endian,
                                      std::move(lp->palette), alpha, token);
  if (!img) return std::unexpected(std::move(img.error()));
  std::vector<OpaqueBlock> blocks = std::move(d.other_tags);
  std::vector<MetadataEntry> metadata = std::move(d.metadata);
  return Decoded{d.end, std::move(*img).with_opaque_blocks(std::move(blocks)).with_metadata(std::move(metadata))};
}

}  // namespace kestrine::codecs::tiff

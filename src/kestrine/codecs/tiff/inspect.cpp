#include "kestrine/codecs/tiff/inspect.h"

#include <algorithm>
#include <unordered_set>

#include "common/checked.h"
#include "common/format.h"

namespace kestrine::codecs::tiff {

namespace {

CodecError unsupported_layout() {
  return CodecError::malformed("unsupported TIFF photometric/sample layout");
}

CodecResult<std::uint32_t> dimension(const Directory& d, std::uint16_t tag, const char* what) {
  auto v = d.one(tag);
  if (!v) return std::unexpected(CodecError::malformed(common::format("TIFF {} is missing", what)));
  return static_cast<std::uint32_t>(*v);
}

}  // namespace

ImageMode output_mode(Layout layout) {
  switch (layout) {
    case Layout::Gray1: return ImageMode::L1;
    case Layout::Gray2:
    case Layout::Gray4:
    case Layout::Gray8: return ImageMode::L8;
    case Layout::Gray16: return ImageMode::L16;
    case Layout::GrayAlpha8: return ImageMode::La8;
    case Layout::Gray16Signed:
    case Layout::Gray32Int: return ImageMode::I32;
    case Layout::Gray16Float:
    case Layout::Gray32Float: return ImageMode::F32;
    case Layout::Rgb8:
    case Layout::YCbCr8: return ImageMode::Rgb8;
    case Layout::Rgba8: return ImageMode::Rgba8;
    case Layout::Palette: return ImageMode::P8;
    case Layout::Cmyk8: return ImageMode::Cmyk8;
  }
  return ImageMode::L8;
}

CodecResult<std::pair<std::uint32_t, std::uint32_t>> validate_primary_dimensions(const Directory& d) {
  auto w = dimension(d, 256, "width");
  if (!w) return std::unexpected(std::move(w.error()));
  auto h = dimension(d, 257, "height");
  if (!h) return std::unexpected(std::move(h.error()));
  if (*w == 0 || *h == 0) return std::unexpected(CodecError::malformed("TIFF dimensions must be nonzero"));
  if (std::uint64_t{*w} * *h > MAX_PIXELS)
    return std::unexpected(
        CodecError::dimensions("TIFF dimensions exceed Quarne's decompression-bomb limit"));
  return std::pair{*w, *h};
}

CodecResult<LayoutAndPalette> layout_and_palette(std::uint64_t photometric, std::uint64_t samples,
                                                 std::uint64_t bits, std::uint64_t sample_format,
                                                 const std::optional<std::vector<std::uint64_t>>& color_map) {
  const bool grey = photometric == 0 || photometric == 1;
  const bool small = bits == 1 || bits == 2 || bits == 4 || bits == 8;
  LayoutAndPalette out;
  auto layout = [&](Layout k) -> CodecResult<LayoutAndPalette> {
    out.layout.kind = k;
    return std::move(out);
  };
  switch (samples) {
    case 1:
      if (small && grey) {
        const Layout grey_layout = bits == 1   ? Layout::Gray1
                                   : bits == 2 ? Layout::Gray2
                                   : bits == 4 ? Layout::Gray4
                                               : Layout::Gray8;
        out.layout.invert = photometric == 0;
        return layout(grey_layout);
      }
      if (small && photometric == 3) break;
      if (bits == 16 && grey) {
        // Signed samples read as unsigned, or float bit patterns read as
        // integers, would be wrong values that look right.
        if (sample_format == 2) return layout(Layout::Gray16Signed);
        if (sample_format == 3) return layout(Layout::Gray16Float);
        return layout(Layout::Gray16);
      }
      if (bits == 32 && grey) {
        if (sample_format == 1 || sample_format == 2) return layout(Layout::Gray32Int);
        if (sample_format == 3) return layout(Layout::Gray32Float);
        return std::unexpected(CodecError::malformed("unsupported TIFF sample format"));
      }
      return std::unexpected(unsupported_layout());
    case 2:
      if (photometric == 1 && bits == 8) return layout(Layout::GrayAlpha8);
      return std::unexpected(unsupported_layout());
    case 3:
      if (photometric == 2 && bits == 8) return layout(Layout::Rgb8);
      if (photometric == 6 && bits == 8) return layout(Layout::YCbCr8);
      return std::unexpected(unsupported_layout());
    case 4:
      if (photometric == 2 && bits == 8) return layout(Layout::Rgba8);
      if (photometric == 5 && bits == 8) return layout(Layout::Cmyk8);
      return std::unexpected(unsupported_layout());
    default: return std::unexpected(unsupported_layout());
  }
  // Palette of 1, 2, 4 or 8 bits.
  if (!color_map) return std::unexpected(CodecError::malformed("indexed TIFF contains no color map"));
  out.layout.kind = Layout::Palette;
  out.layout.bits = static_cast<std::uint8_t>(bits);
  const std::size_t n = std::size_t{1} << bits;
  if (color_map->size() >= 3 * n) {
    ImagePalette p;
    p.rgb.resize(3 * n);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t c = 0; c < 3; ++c)
        p.rgb[3 * j + c] = static_cast<std::uint8_t>((*color_map)[c * n + j] >> 8);
    out.palette = std::move(p);
  }
  return out;
}

std::optional<AlphaMode> alpha_kind(const Directory& d) {
  switch (d.one_or(338, 0)) {
    case 1: return AlphaMode::Premultiplied;
    case 2: return AlphaMode::Straight;
    default: return std::nullopt;
  }
}

CodecResult<ImageInfo> inspect(Span file) {
  auto header = parse_header(file);
  if (!header) return std::unexpected(std::move(header.error()));
  auto dir = Directory::parse(file, header->first_offset, header->big_endian);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const Directory& d = *dir;
  auto dims = validate_primary_dimensions(d);
  if (!dims) return std::unexpected(std::move(dims.error()));

  if (auto c = d.one(259); c && *c != 1 && *c != 5 && *c != 8 && *c != 32773 && *c != 32946)
    return std::unexpected(CodecError::malformed("unsupported TIFF compression tag"));
  for (std::uint16_t tag : {std::uint16_t{273}, std::uint16_t{324}}) {
    auto t = d.first_type(tag);
    if (t && is_integer_type(*t) && !d.one(tag))
      return std::unexpected(CodecError::malformed("TIFF strip or tile offsets are empty"));
  }
  if (d.first_type(324) || d.first_type(325)) {
    if (!d.one(322) || !d.one(323))
      return std::unexpected(CodecError::dimensions("TIFF tile dimensions are missing"));
  } else if (!d.first_type(273)) {
    return std::unexpected(CodecError::malformed("TIFF strip offsets are missing"));
  }
  const std::uint64_t samples = d.one_or(277, 1);
  const auto bits = d.values(258).value_or(std::vector<std::uint64_t>{1});
  if (bits.empty() || !std::all_of(bits.begin(), bits.end(), [&](auto b) { return b == bits[0]; }))
    return std::unexpected(CodecError::malformed("invalid TIFF bits-per-sample values"));
  auto lp = layout_and_palette(d.one_or(262, 1), samples, bits[0], d.one_or(339, 1), d.values(320));
  if (!lp) return std::unexpected(std::move(lp.error()));
  const DirectoryCount chain = count_directories(file, header->first_offset, header->big_endian);

  ImageInfo info;
  info.format = ImageFormat::Tiff;
  info.width = dims->first;
  info.height = dims->second;
  info.mode = output_mode(lp->layout.kind);
  info.bit_depth = static_cast<std::uint8_t>(bits[0]);
  info.palette = std::move(lp->palette);
  info.frame_count = chain.count;
  info.frame_count_complete = chain.clean;
  info.container_complete = chain.clean;
  info.animated = chain.count >= 2;
  info.source.byte_order = header->big_endian ? ByteOrder::Big : ByteOrder::Little;
  info.source.alpha_mode = alpha_kind(d);
  return info;
}

CodecResult<std::uint64_t> measure(Span file) {
  auto header = parse_header(file);
  if (!header) return std::unexpected(std::move(header.error()));
  if (header->first_offset == 0)
    return std::unexpected(CodecError::malformed("TIFF contains no image directory"));
  using common::saturating_add;
  std::uint64_t payload = 0, furthest = 0, last_end = 0;
  std::unordered_set<std::uint64_t> visited;
  for (std::uint64_t offset = header->first_offset; offset != 0 && visited.insert(offset).second;) {
    auto d = Directory::parse(file, offset, header->big_endian);
    if (!d) return std::unexpected(CodecError::at(std::move(d.error()), offset, "tiff_ifd"));
    for (auto [off_tag, count_tag] : {std::pair<std::uint16_t, std::uint16_t>{273, 279}, {324, 325}}) {
      auto offsets = d->values(off_tag);
      auto counts = d->values(count_tag);
      if (!offsets || !counts || offsets->empty() || offsets->size() != counts->size()) continue;
      for (std::size_t i = 0; i < offsets->size(); ++i) {
        payload = saturating_add(payload, (*counts)[i]);
        furthest = std::max(furthest, saturating_add((*offsets)[i], (*counts)[i]));
      }
    }
    last_end = d->end;
    offset = d->next_offset;
  }
  const std::uint64_t extent = std::max(last_end, furthest);
  return extent - std::min(extent, payload);
}

}  // namespace kestrine::codecs::tiff

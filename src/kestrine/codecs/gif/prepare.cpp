#include <algorithm>

#include "common/alloc.h"
#include "kestrine/codecs/gif/encode.h"
#include "kestrine/codecs/gif/palette.h"

namespace kestrine::codecs::gif {

namespace {

constexpr std::size_t MAX_EXACT_COLORS = 256;

CodecError unsupported_mode() { return CodecError::unsupported("GIF cannot encode this image mode"); }
CodecError no_memory() { return CodecError::dimensions("GIF frame does not fit in memory"); }

CodecResult<Bytes> zeroed(std::size_t n) {
  auto v = common::try_zeroed<std::uint8_t>(n);
  if (!v) return std::unexpected(no_memory());
  return std::move(*v);
}

CodecResult<Bytes> copy_of(std::span<const std::uint8_t> s) {
  auto v = zeroed(s.size());
  if (v) std::copy(s.begin(), s.end(), v->begin());
  return v;
}

bool accepted(const DecodedImage& image) {
  switch (image.mode) {
    case ImageMode::L1:
    case ImageMode::P8:
    case ImageMode::L8: return image.color_type == ColorType::L8;
    case ImageMode::Rgb8: return image.color_type == ColorType::Rgb8;
    case ImageMode::Rgba8: return image.color_type == ColorType::Rgba8;
    default: return false;
  }
}

Bytes grey_ramp() {
  Bytes p(768);
  for (std::size_t v = 0; v < 256; ++v) p[3 * v] = p[3 * v + 1] = p[3 * v + 2] = static_cast<std::uint8_t>(v);
  return p;
}

CodecResult<PreparedImage> prepare_bilevel(const DecodedImage& image, const WorkToken* token) {
  PreparedImage out;
  out.palette = grey_ramp();
  auto indices = zeroed(std::size_t{image.width} * image.height);
  if (!indices) return std::unexpected(std::move(indices.error()));
  const std::size_t stride = (std::size_t{image.width} + 7) / 8;
  std::uint8_t* o = indices->data();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
    const std::uint8_t* row = image.pixels.data() + y * stride;
    for (std::uint32_t x = 0; x < image.width; ++x)
      *o++ = (row[x / 8] & (0x80 >> (x % 8))) ? 255 : 0;
  }
  out.indices = std::move(*indices);
  return out;
}

CodecResult<PreparedImage> prepare_indexed(const DecodedImage& image) {
  if (!image.palette) return std::unexpected(CodecError::parameter("indexed GIF input requires a palette"));
  auto indices = copy_of(image.pixels);
  if (!indices) return std::unexpected(std::move(indices.error()));
  PreparedImage out;
  out.palette = image.palette->rgb;
  out.indices = std::move(*indices);
  const auto& alpha = image.palette->alpha;
  if (auto it = std::find(alpha.begin(), alpha.end(), 0); it != alpha.end())
    out.transparent_index = static_cast<std::uint8_t>(it - alpha.begin());
  return out;
}

CodecResult<PreparedImage> prepare_grey(const DecodedImage& image) {
  std::array<bool, 256> present{};
  for (std::uint8_t v : image.pixels) present[v] = true;
  std::array<std::uint8_t, 256> entry{};
  PreparedImage out;
  for (std::size_t v = 0; v < 256; ++v) {
    if (!present[v]) continue;
    entry[v] = static_cast<std::uint8_t>(out.palette.size() / 3);
    out.palette.insert(out.palette.end(), 3, static_cast<std::uint8_t>(v));
  }
  auto indices = copy_of(image.pixels);
  if (!indices) return std::unexpected(std::move(indices.error()));
  for (std::uint8_t& v : *indices) v = entry[v];
  out.indices = std::move(*indices);
  return out;
}

// Up to 256 colours get one entry each, in median-cut leaf order; more go
// to the nearest-colour quantiser. The colour lookup keeps first-occurrence
// positions, as a linear search of the list would find them.
CodecResult<PreparedImage> prepare_rgb(const DecodedImage& image, const WorkToken* token) {
  const std::size_t count = std::size_t{image.width} * image.height;
  const std::uint8_t* px = image.pixels.data();
  std::vector<Rgb> colors;
  std::vector<std::uint32_t> counts;
  ColorIndex map;
  bool overflow = false;
  for (std::size_t k = 0; k < count; ++k) {
    if (auto ok = check_every_1024(token, k); !ok) return std::unexpected(std::move(ok.error()));
    const std::uint32_t key = pack_rgb(px + 3 * k);
    if (auto at = map.find(key)) {
      counts[*at] = counts[*at] == UINT32_MAX ? UINT32_MAX : counts[*at] + 1;
      continue;
    }
    if (colors.size() == MAX_EXACT_COLORS) {
      overflow = true;
      break;
    }
    if (!map.insert(key, static_cast<std::uint32_t>(colors.size()))) return std::unexpected(no_memory());
    colors.push_back({px[3 * k], px[3 * k + 1], px[3 * k + 2]});
    counts.push_back(1);
  }
  if (overflow) {
    auto q = quantize_rgb_nearest(image.pixels, token);
    if (!q) return std::unexpected(std::move(q.error()));
    return PreparedImage{std::move(q->palette), std::move(q->indices), std::nullopt};
  }
  if (colors.empty()) return PreparedImage{};

  auto leaves = quarne_median_cut_leaves(colors, counts, colors.size(), token);
  if (!leaves) return std::unexpected(std::move(leaves.error()));
  std::array<std::uint8_t, MAX_EXACT_COLORS> entry{};
  PreparedImage out;
  for (std::size_t k = 0; k < leaves->size(); ++k) {
    const std::uint32_t first = (*leaves)[k].front();
    entry[first] = static_cast<std::uint8_t>(k);
    out.palette.insert(out.palette.end(), colors[first].begin(), colors[first].end());
  }
  auto indices = zeroed(count);
  if (!indices) return std::unexpected(std::move(indices.error()));
  for (std::size_t k = 0; k < count; ++k) {
    if (auto ok = check_every_1024(token, k); !ok) return std::unexpected(std::move(ok.error()));
    (*indices)[k] = entry[*map.find(pack_rgb(px + 3 * k))];
  }
  out.indices = std::move(*indices);
  return out;
}

CodecResult<PreparedImage> prepare_rgba(const DecodedImage& image, const WorkToken* token) {
  const std::size_t count = std::size_t{image.width} * image.height;
  auto packed = common::try_zeroed<std::uint32_t>(count);
  if (!packed) return std::unexpected(no_memory());
  std::vector<std::uint32_t>& colors = *packed;
  const std::uint8_t* px = image.pixels.data();
  std::optional<std::size_t> first_clear;
  for (std::size_t k = 0; k < count; ++k) {
    if (auto ok = check_every_1024(token, k); !ok) return std::unexpected(std::move(ok.error()));
    colors[k] = pack_rgb(px + 4 * k) | (std::uint32_t{px[4 * k + 3]} << 24);
    if (!first_clear && px[4 * k + 3] == 0) first_clear = k;
  }
  // Every fully transparent pixel takes the colour of the first one.
  if (first_clear) {
    const std::uint32_t clear = colors[*first_clear];
    for (std::size_t k = 0; k < count; ++k) {
      if (auto ok = check_every_1024(token, k); !ok) return std::unexpected(std::move(ok.error()));
      if ((colors[k] >> 24) == 0) colors[k] = clear;
    }
  }
  auto tree = quantize_rgba_octree(colors, token);
  if (!tree) return std::unexpected(std::move(tree.error()));

  // The transparent entry is the one the transparent pixels map to: the
  // first alpha-0 palette colour can be an empty bucket when transparent
  // pixels share their cell with barely visible ones.
  std::optional<std::uint8_t> transparent;
  if (first_clear) transparent = tree->indices[*first_clear];

  std::array<bool, 256> used{};
  std::size_t u = 0;
  std::size_t m = 0;
  for (std::uint8_t i : tree->indices) used[i] = true;
  for (std::size_t e = 0; e < 256; ++e)
    if (used[e]) {
      ++u;
      m = e;
    }
  PreparedImage out;
  out.indices = std::move(tree->indices);
  std::vector<std::uint32_t> kept;
  if (u == 0 || m >= u || u <= 128) {
    std::array<std::uint8_t, 256> remap{};
    for (std::size_t e = 0; e < 256; ++e)
      if (used[e]) {
        remap[e] = static_cast<std::uint8_t>(kept.size());
        kept.push_back(tree->colors[e]);
      }
    for (std::size_t k = 0; k < out.indices.size(); ++k) {
      if (auto ok = check_every_1024(token, k); !ok) return std::unexpected(std::move(ok.error()));
      out.indices[k] = remap[out.indices[k]];
    }
    if (transparent) transparent = remap[*transparent];
  } else {
    kept = std::move(tree->colors);
  }
  for (std::uint32_t c : kept) {
    out.palette.push_back(static_cast<std::uint8_t>(c));
    out.palette.push_back(static_cast<std::uint8_t>(c >> 8));
    out.palette.push_back(static_cast<std::uint8_t>(c >> 16));
  }
  out.transparent_index = transparent;
  return out;
}

}  // namespace

CodecResult<PreparedImage> prepare_image_with_token(const DecodedImage& image, const WorkToken* token) {
  if (!accepted(image)) return std::unexpected(unsupported_mode());
  switch (image.mode) {
    case ImageMode::L1: return prepare_bilevel(image, token);
    case ImageMode::P8: return prepare_indexed(image);
    case ImageMode::L8: return prepare_grey(image);
    case ImageMode::Rgb8: return prepare_rgb(image, token);
    default: return prepare_rgba(image, token);
  }
}

}  // namespace kestrine::codecs::gif

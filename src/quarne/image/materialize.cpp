#include "quarne/image/materialize.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/image/open.h"

namespace quarne {

using raster::DynamicImage;
using raster::DynamicVariant;

using image::exif_metadata;
using image::image_info;
using image::pipeline_root;

namespace {

SharedPixels share(DynamicImage image) {
  return std::make_shared<const DynamicImage>(std::move(image));
}

Result<SharedPixels> index_plane(const raster::Luma8Buffer& indices) {
  auto copy = indices.clone();
  if (!copy) return fail(std::move(copy.error()));
  return share(DynamicImage(std::move(*copy)));
}

// The filler of a pipeline node's pixel cell.
Result<SharedPixels> evaluate_node(const PipelineData& node) {
  const auto ops = node.ops.as_slice();
  const std::size_t n = ops.size();
  const std::size_t cp_len = node.ops.checkpoint_len;
  if (node.ops.checkpoint && cp_len > 0 && cp_len < n) {
    // The checkpoint covers a mode-keeping prefix; fill it first if needed.
    const auto prefix = ops.first(cp_len);
    const Result<SharedPixels>& cp = node.ops.checkpoint->get_or_fill([&]() -> Result<SharedPixels> {
      auto x = compute::prepare_execution(prefix, node.backend);
      if (!x) return fail(std::move(x.error()));
      auto src = node.source->materialized_shared();
      if (!src) return fail(std::move(src.error()));
      return evaluate_pipeline_with_image(*node.source, *src, prefix, node.explicit_mode, *x,
                                          std::nullopt, std::nullopt);
    });
    if (!cp) return fail(cp.error());
    const auto rest = ops.subspan(cp_len);
    auto x = compute::prepare_execution(rest, node.backend);
    if (!x) return fail(std::move(x.error()));
    return compute::execute_prepared_shared(*x, rest, *cp, node.explicit_mode);
  }
  auto x = compute::prepare_execution(ops, node.backend);
  if (!x) return fail(std::move(x.error()));
  auto src = node.source->materialized_shared();
  if (!src) return fail(std::move(src.error()));
  return evaluate_pipeline_with_image(*node.source, *src, ops, node.explicit_mode, *x,
                                      node.palette, node.palette_alpha);
}

Result<SharedPixels> run_wrapped(const compute::PreparedExecution& x,
                                 std::span<const PipelineOp> ops, const DynamicImage& image,
                                 const compute::ModeText& mode) {
  auto r = compute::execute_prepared(x, ops, image, mode);
  if (!r) return fail(std::move(r.error()));
  return share(std::move(*r));
}

constexpr std::string_view SCALAR_MODES[] = {"I", "F"};

}  // namespace

Result<SharedPixels> decode_encoded_pixels(const EncodedSource& source) {
  return image::decode_encoded_source(source);
}

Result<SharedPixels> Image::materialized_shared() const {
  switch (state()) {
    case State::Loaded: return loaded()->pixels;
    case State::Paletted: {
      const auto& d = *paletted();
      return d.index_pixels->get_or_fill([&] { return index_plane(*d.indices); });
    }
    case State::Encoded: {
      const auto& d = *encoded();
      return d.pixels->get_or_fill([&] { return decode_encoded_pixels(*d.source); });
    }
    case State::Pipeline: {
      const auto& d = *pipeline();
      return d.pixels->get_or_fill([&] { return evaluate_node(d); });
    }
  }
  return fail(ZudError::internal("unknown image state"));
}

Result<SharedPixels> materialized_shared_for_ops(const Image& image) {
  auto px = image.materialized_shared();
  if (!px) return px;
  const std::string mode = image.mode_from_materialized((*px)->variant());
  if (std::find(std::begin(SCALAR_MODES), std::end(SCALAR_MODES), mode) == std::end(SCALAR_MODES))
    return px;
  const std::uint64_t w = (*px)->width(), h = (*px)->height();
  if (w != 0 && h != 0 && w * h > MAX_PIXELS)
    return fail(ZudError::dimension(max_pixels_message(w * h)));
  const std::uint64_t expected = 4 * w * h;
  if ((*px)->as_bytes().size() != expected)
    return fail(ZudError::internal(common::format("{} image has invalid scalar storage", mode)));
  return px;
}

Result<DynamicImage> materialize(const Image& image) {
  auto px = materialized_shared_for_ops(image);
  if (!px) return fail(std::move(px.error()));
  return (*px)->clone();
}

Result<DynamicImage> materialize_for_ops(const Image& image) {
  if (const auto* d = image.paletted()) return expand_palette(*d->indices, d->palette, d->palette_alpha);
  const auto* node = image.pipeline();
  if (node == nullptr || node->explicit_mode != "P") return materialize(image);
  auto copy = materialize(image);
  if (!copy) return copy;
  auto palette = image.palette();
  if (!palette) return copy;
  auto indices = copy->to_luma8();
  if (!indices) return fail(std::move(indices.error()));
  const Bytes alpha = image.palette_alpha().value_or(Bytes{});
  return expand_palette(*indices, *palette, alpha);
}

Result<Image> image_from_materialized(SharedPixels pixels,
                                      std::optional<kestrine::ImageFormat> format,
                                      std::optional<kestrine::ImageInfo> info,
                                      std::optional<Bytes> exif) {
  using kestrine::ImageMode;
  if (!info) {
    LoadedData d;
    d.exif = std::move(exif);
    d.image_mode = storage_code(pixels->variant());
    d.pixels = std::move(pixels);
    d.format = format;
    return Image(std::move(d));
  }
  if (info->mode == ImageMode::P8) {
    if (!info->palette)
      return fail(ZudError::palette("decoded P-mode image has no retained palette"));
    auto indices = pixels->to_luma8();
    if (!indices) return fail(std::move(indices.error()));
    PalettedData d;
    d.indices = std::make_shared<const raster::Luma8Buffer>(std::move(*indices));
    d.palette = info->palette->rgb;
    d.palette.resize(768, 0);
    d.palette_alpha = info->palette->alpha;
    d.exif = std::move(exif);
    d.info = std::move(info);
    d.index_pixels = pipeline_mode_cache();
    d.format = format;
    return Image(std::move(d));
  }
  LoadedData d;
  switch (info->mode) {
    case ImageMode::L1: d.explicit_mode = "1"; break;
    case ImageMode::Cmyk8: d.explicit_mode = "CMYK"; break;
    case ImageMode::F32: d.explicit_mode = "F"; break;
    case ImageMode::I32: d.explicit_mode = "I"; break;
    default: break;
  }
  d.image_mode = info->mode;
  d.exif = std::move(exif);
  d.info = std::move(info);
  d.pixels = std::move(pixels);
  d.format = format;
  return Image(std::move(d));
}

namespace {

// The Loaded form of a pipeline node's result.
Result<Image> loaded_from_node(const Image& image, std::optional<Bytes> exif,
                               std::optional<kestrine::ImageFormat> format) {
  const auto& node = *image.pipeline();
  auto px = image.materialized_shared();
  if (!px) return fail(std::move(px.error()));
  LoadedData d;
  d.explicit_mode = node.explicit_mode;
  d.palette = image.palette();
  d.palette_alpha = image.palette_alpha();
  d.exif = std::move(exif);
  d.info = image_info(image);
  d.image_mode = storage_code((*px)->variant());
  d.pixels = std::move(*px);
  d.format = format;
  return Image(std::move(d));
}

}  // namespace

Result<Image> materialized_branch(const Image& image) {
  switch (image.state()) {
    case Image::State::Loaded:
    case Image::State::Paletted: return image.clone();
    case Image::State::Encoded: {
      auto px = image.materialized_shared();
      if (!px) return fail(std::move(px.error()));
      const auto& d = *image.encoded();
      return image_from_materialized(std::move(*px), d.format, d.info, exif_metadata(image));
    }
    case Image::State::Pipeline:
      return loaded_from_node(image, exif_metadata(image), std::nullopt);
  }
  return fail(ZudError::internal("unknown image state"));
}

Result<void> load(Image& image) {
  switch (image.state()) {
    case Image::State::Loaded:
    case Image::State::Paletted: return {};
    case Image::State::Encoded: {
      auto b = materialized_branch(image);
      if (!b) return fail(std::move(b.error()));
      image = std::move(*b);
      return {};
    }
    case Image::State::Pipeline: break;
  }
  const auto& node = *image.pipeline();
  if (node.explicit_mode == "P") {
    if (!node.palette) return fail(ZudError::palette("P-mode pipeline has no retained palette"));
    auto px = image.materialized_shared();
    if (!px) return fail(std::move(px.error()));
    auto indices = (*px)->to_luma8();
    if (!indices) return fail(std::move(indices.error()));
    PalettedData d;
    d.indices = std::make_shared<const raster::Luma8Buffer>(std::move(*indices));
    d.palette = *node.palette;
    d.palette_alpha = node.palette_alpha.value_or(Bytes{});
    d.exif = exif_metadata(*node.source);
    d.info = image_info(*node.source);
    d.index_pixels = pipeline_mode_cache();
    d.format = node.format;
    image = Image(std::move(d));
    return {};
  }
  auto loaded = loaded_from_node(image, exif_metadata(*node.source), node.format);
  if (!loaded) return fail(std::move(loaded.error()));
  image = std::move(*loaded);
  return {};
}

Result<SharedPixels> take_cached_materialization(SharedCell cell) {
  static constexpr const char* EMPTY = "materialized image cache was unexpectedly empty";
  if (!cell) return fail(ZudError::internal(EMPTY));
  if (cell.use_count() == 1) {
    auto content = cell->take_content();
    if (!content) return fail(ZudError::internal(EMPTY));
    return std::move(*content);
  }
  const Result<SharedPixels>* content = cell->peek();
  if (content == nullptr) return fail(ZudError::internal(EMPTY));
  return *content;
}

Result<SharedPixels> evaluate_pipeline_with_image(const Image& source, const SharedPixels& pixels,
                                                  std::span<const PipelineOp> ops,
                                                  const std::optional<std::string>& explicit_mode,
                                                  const compute::PreparedExecution& prepared,
                                                  const std::optional<Bytes>& palette,
                                                  const std::optional<Bytes>& palette_alpha) {
  if (source.is_palette_source()) {
    const bool all_safe = std::all_of(ops.begin(), ops.end(), [&](const PipelineOp& op) {
      return source.is_palette_safe_op_for_source(op);
    });
    if (all_safe) {
      // Indices (and their alpha) run as they are.
      const bool pa = explicit_mode == "PA" || source.explicit_mode() == "PA";
      return run_wrapped(prepared, ops, *pixels, std::string(pa ? "PA" : "P"));
    }
    const std::optional<Bytes> pal = palette ? palette : source.extract_palette();
    if (source.palette_kind() == "PA") {
      auto la = pixels->to_luma_alpha8();
      if (!la) return fail(std::move(la.error()));
      auto expanded = expand_palette_alpha(*la, pal.value_or(Bytes{}));
      if (!expanded) return fail(std::move(expanded.error()));
      return run_wrapped(prepared, ops, *expanded, explicit_mode);
    }
    if (pal) {
      const Bytes alpha = palette_alpha ? *palette_alpha : source.palette_alpha().value_or(Bytes{});
      auto l = pixels->to_luma8();
      if (!l) return fail(std::move(l.error()));
      auto expanded = expand_palette(*l, *pal, alpha);
      if (!expanded) return fail(std::move(expanded.error()));
      return run_wrapped(prepared, ops, *expanded, explicit_mode);
    }
    // A "P" source without a palette runs on its pixels as they are.
  }
  auto mode = source.mode();
  if (!mode) return fail(std::move(mode.error()));
  return compute::execute_prepared_shared(prepared, ops, pixels, std::move(*mode));
}

Result<SharedPixels> evaluate_pipeline_uncached(const Image& source,
                                                std::span<const PipelineOp> ops,
                                                const std::optional<std::string>& explicit_mode,
                                                std::optional<Backend> backend,
                                                const std::optional<Bytes>& palette,
                                                const std::optional<Bytes>& palette_alpha) {
  auto x = compute::prepare_execution(ops, backend);
  if (!x) return fail(std::move(x.error()));
  Result<SharedPixels> pixels = fail(ZudError::internal("unknown image state"));
  switch (source.state()) {
    case Image::State::Paletted: pixels = index_plane(*source.paletted()->indices); break;
    case Image::State::Encoded: pixels = decode_encoded_pixels(*source.encoded()->source); break;
    case Image::State::Pipeline: {
      const auto& d = *source.pipeline();
      pixels = evaluate_pipeline_uncached(*d.source, d.ops.as_slice(), d.explicit_mode, d.backend,
                                          d.palette, d.palette_alpha);
      break;
    }
    case Image::State::Loaded: {
      // Shared storage is only read, so the source's own pixels serve.
      pixels = source.loaded()->pixels;
      break;
    }
  }
  if (!pixels) return pixels;
  return evaluate_pipeline_with_image(source, *pixels, ops, explicit_mode, *x, palette,
                                      palette_alpha);
}

Result<DynamicImage> expand_palette(const raster::Luma8Buffer& indices,
                                    std::span<const std::uint8_t> palette,
                                    std::span<const std::uint8_t> palette_alpha) {
  auto entry = [&](std::size_t i, std::size_t c) -> std::uint8_t {
    const std::size_t at = 3 * i + c;
    return at < palette.size() ? palette[at] : 0;
  };
  const auto [w, h] = indices.dimensions();
  const auto src = indices.samples();
  if (palette_alpha.empty()) {
    auto out = raster::Rgb8Buffer::create(w, h);
    if (!out) return fail(std::move(out.error()));
    auto dst = out->inner_pixels_mut();
    for (std::size_t p = 0; p < src.size(); ++p)
      for (std::size_t c = 0; c < 3; ++c) dst[3 * p + c] = entry(src[p], c);
    return DynamicImage(std::move(*out));
  }
  auto out = raster::Rgba8Buffer::create(w, h);
  if (!out) return fail(std::move(out.error()));
  auto dst = out->inner_pixels_mut();
  for (std::size_t p = 0; p < src.size(); ++p) {
    const std::uint8_t i = src[p];
    for (std::size_t c = 0; c < 3; ++c) dst[4 * p + c] = entry(i, c);
    dst[4 * p + 3] = i < palette_alpha.size() ? palette_alpha[i] : 255;
  }
  return DynamicImage(std::move(*out));
}

Result<DynamicImage> expand_palette_alpha(const raster::LumaA8Buffer& indices,
                                          std::span<const std::uint8_t> palette) {
  std::array<std::uint8_t, 768> table{};
  std::copy_n(palette.begin(), std::min<std::size_t>(palette.size(), 768), table.begin());
  const auto [w, h] = indices.dimensions();
  auto out = raster::Rgba8Buffer::create(w, h);
  if (!out) return fail(std::move(out.error()));
  const auto src = indices.samples();
  auto dst = out->inner_pixels_mut();
  for (std::size_t p = 0; 2 * p + 1 < src.size(); ++p) {
    const std::size_t i = src[2 * p];
    for (std::size_t c = 0; c < 3; ++c) dst[4 * p + c] = table[3 * i + c];
    dst[4 * p + 3] = src[2 * p + 1];
  }
  return DynamicImage(std::move(*out));
}

}  // namespace quarne

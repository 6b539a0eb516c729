/*
 * Builds images in their four states and answers questions about them, computing pixels only when
 * nothing cheaper will do. The constructors end in two helpers, one for pixels in their own
 * storage and one for an index plane with a palette. The accessors switch on the state: recorded
 * data comes first, and for mode and size a pipeline node's prediction follows, then
 * materialized_shared(), which keeps its result in the image's shared cell. A file not yet decoded
 * answers from its header as its decoded form would.
 */
#include "quarne/image/image.h"

#include <algorithm>
#include <array>

#include "common/format.h"
#include "quarne/image/image_mode.h"
#include "quarne/image/prediction.h"
#include "quarne/image/release_queue.h"
#include "quarne/telemetry_counters.h"

namespace quarne {

using kestrine::ImageMode;
using raster::DynamicVariant;

namespace {

// Storage of a mode made by Image::new, and whether the storage alone names
// the mode (then no explicit mode is kept).
enum class NewStorage : std::uint8_t { Luma8, LumaA8, Rgb8, Lab8, Rgba8, Luma16, Palette };

// The storage Image::new fills for a mode; its explicit mode is kept where
// the table says the storage alone does not name it.
constexpr NewStorage new_storage(Mode m) {
  switch (m) {
    case Mode::One:
    case Mode::L: return NewStorage::Luma8;
    case Mode::LA:
    case Mode::La:
    case Mode::PA: return NewStorage::LumaA8;
    case Mode::RGB:
    case Mode::HSV:
    case Mode::YCbCr: return NewStorage::Rgb8;
    case Mode::LAB: return NewStorage::Lab8;
    case Mode::RGBA:
    case Mode::RGBa:
    case Mode::RGBX:
    case Mode::CMYK:
    // "I" and "F" hold one four-byte scalar per pixel across the four channels;
    // materialized_shared_for_ops checks for exactly 4 * w * h bytes.
    case Mode::I:
    case Mode::F: return NewStorage::Rgba8;
    case Mode::I16:
    case Mode::I16L:
    case Mode::I16B:
    case Mode::I16N: return NewStorage::Luma16;
    case Mode::P: return NewStorage::Palette;
  }
  return NewStorage::Luma8;
}

template <class B>
Result<raster::DynamicImage> filled(std::uint32_t w, std::uint32_t h,
                                    const typename B::Pixel& px) {
  auto buf = B::from_pixel(w, h, px);
  if (!buf) return fail(std::move(buf.error()));
  // Counted in bytes and only once the buffer exists: 10 x 10 pixels of 16-bit grey are 100
  // samples, so 200 bytes.
  record_pipeline_allocation(static_cast<std::uint64_t>(buf->samples().size()) *
                                      sizeof(typename B::Subpixel));
  return raster::DynamicImage(std::move(*buf));
}

Image make_loaded(SharedPixels pixels, std::optional<Mode> mode) {
  LoadedData d;
  // Read before the move below, which leaves `pixels` null. The handle passed in must not be null.
  d.image_mode = storage_code(pixels->variant());
  d.pixels = std::move(pixels);
  d.explicit_mode = mode;
  return Image(std::move(d));
}

Image make_paletted(raster::Luma8Buffer indices, Bytes palette) {
  Image img(Image::Variant(std::in_place_type<PalettedData>));
  auto& d = std::get<PalettedData>(img.variant_mut());
  d.indices = std::make_shared<const raster::Luma8Buffer>(std::move(indices));
  d.palette = std::move(palette);
  // materialized_shared() dereferences this cell without a check, so a paletted image must be
  // given one here.
  d.index_pixels = pipeline_mode_cache();
  return img;
}

}  // namespace

// Left to the default destructor, each source would be released inside the node holding it, and a
// deep nest could exhaust the call stack.
PipelineData::~PipelineData() {
  // Sources and the operand images of the chain may nest thousands deep.
  detail::release_later(std::move(source));
  detail::release_later(std::move(ops.head));
}

// ---- constructors ----

Result<Image> Image::new_image(std::string_view mode, std::uint32_t width, std::uint32_t height,
                               std::uint32_t fill) {
  const std::optional<Mode> m = mode_from_text(mode);
  if (!m) return fail(ZudError::value("unrecognized image mode"));
  return new_image(*m, width, height, fill);
}

Result<Image> Image::new_image(Mode mode, std::uint32_t width, std::uint32_t height,
                               std::uint32_t fill) {
  // A fill of 0xFF0000FF gives b0 = 255, b1 = 0, b2 = 0, b3 = 255: opaque red for "RGBA".
  const auto b0 = static_cast<std::uint8_t>(fill), b1 = static_cast<std::uint8_t>(fill >> 8),
             b2 = static_cast<std::uint8_t>(fill >> 16), b3 = static_cast<std::uint8_t>(fill >> 24);
  Result<raster::DynamicImage> pixels = fail(ZudError::internal("unreachable image storage"));
  switch (new_storage(mode)) {
    case NewStorage::Luma8:
      pixels = filled<raster::Luma8Buffer>(width, height, {{b0}});
      break;
    case NewStorage::LumaA8:
      // Alpha comes from the top byte, not the second: 0x80000040 gives grey 64 with alpha 128.
      pixels = filled<raster::LumaA8Buffer>(width, height, {{b0, b3}});
      break;
    case NewStorage::Rgb8:
      pixels = filled<raster::Rgb8Buffer>(width, height, {{b0, b1, b2}});
      break;
    case NewStorage::Lab8:
      // The second and third channels are stored shifted by 128, wrapping modulo 256: a fill byte
      // of 128 is stored as 0, and 0 as 128.
      pixels = filled<raster::Rgb8Buffer>(
          width, height,
          {{b0, static_cast<std::uint8_t>(b1 - 128), static_cast<std::uint8_t>(b2 - 128)}});
      break;
    case NewStorage::Rgba8:
      pixels = filled<raster::Rgba8Buffer>(width, height, {{b0, b1, b2, b3}});
      break;
    case NewStorage::Luma16:
      // The low two bytes form the sample, so 0x1234 is stored as the number 0x1234 for all the
      // 16-bit modes; the upper two are ignored.
      pixels = filled<raster::Luma16Buffer>(
          width, height, {{static_cast<std::uint16_t>(b0 | (std::uint16_t{b1} << 8))}});
      break;
    case NewStorage::Palette: {
      auto plane = raster::Luma8Buffer::create(width, height);
      if (!plane) return fail(std::move(plane.error()));
      // The fill is a colour here, not an index: it becomes entry 0, the only one.
      // new_palette_index takes an index instead and leaves the palette empty.
      return make_paletted(std::move(*plane), Bytes{b0, b1, b2});
    }
  }
  if (!pixels) return fail(std::move(pixels.error()));
  std::optional<Mode> explicit_mode;
  // Rgb8 storage alone reads back as "RGB" through layout_mode, even when "HSV" was asked for, so
  // such a mode survives only if recorded here.
  if (traits(mode).explicit_text) explicit_mode = mode;
  return make_loaded(std::make_shared<const raster::DynamicImage>(std::move(*pixels)),
                     explicit_mode);
}

Image Image::from_dynamic(raster::DynamicImage pixels, std::optional<Mode> mode) {
  return make_loaded(std::make_shared<const raster::DynamicImage>(std::move(pixels)), mode);
}

// The pixels are shared with the caller's other handles, not copied.
Image Image::from_shared_dynamic(SharedPixels pixels, std::optional<Mode> mode) {
  return make_loaded(std::move(pixels), mode);
}

Result<Image> Image::from_generated_dynamic(raster::DynamicImage pixels, Mode mode) {
  // Only these three modes are recorded. For the others except "P", the requested mode is dropped
  // and the storage names it.
  if (mode_in(mode, {Mode::One, Mode::F, Mode::I})) return from_dynamic(std::move(pixels), mode);
  if (mode == Mode::P) {
    // An 8-bit grey plane is moved out and its samples become the indices; other storage is
    // converted to grey first.
    if (auto* plane = pixels.get_if_mut<raster::Luma8Buffer>())
      return make_paletted(std::move(*plane), Bytes{});
    auto grey = pixels.to_luma8();
    if (!grey) return fail(std::move(grey.error()));
    return make_paletted(std::move(*grey), Bytes{});
  }
  return from_dynamic(std::move(pixels));
}

Result<Image> Image::from_luma_mask(std::uint32_t width, std::uint32_t height,
                                    raster::ByteSamples bytes) {
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits, and an empty mask would
  // then pass the length check.
  const std::uint64_t expected = static_cast<std::uint64_t>(width) * height;
  if (bytes.size() != expected)
    return fail(ZudError::value(common::format("mask byte length mismatch: expected {}, got {}",
                                               expected, bytes.size())));
  auto buf = raster::Luma8Buffer::from_raw(width, height, std::move(bytes));
  if (!buf) return fail(ZudError::internal("failed to construct L mask"));
  return from_dynamic(std::move(*buf));
}

Result<Image> Image::new_palette_index(std::uint32_t width, std::uint32_t height,
                                       std::uint8_t index) {
  auto plane = raster::Luma8Buffer::from_pixel(width, height, {{index}});
  if (!plane) return fail(std::move(plane.error()));
  return make_paletted(std::move(*plane), Bytes{});
}

Image Image::copy() const {
  Image out = *this;
  // Only this copy's own field is cleared; the original keeps its format, while pixels and cells
  // stay shared.
  std::visit([](auto& d) { d.format.reset(); }, out.state_);
  return out;
}

// ---- accessors ----

std::optional<Mode> Image::explicit_mode() const {
  switch (state()) {
    case State::Loaded: return loaded()->explicit_mode;
    case State::Paletted: return Mode::P;
    case State::Encoded: {
      // What the decoded file will say, so that nothing recorded over the
      // file depends on whether it was loaded first.
      const auto& info = encoded()->info;
      return info ? loaded_explicit_mode(*info) : std::nullopt;
    }
    case State::Pipeline: return pipeline()->explicit_mode;
  }
  return std::nullopt;
}

Mode Image::mode_from_materialized(DynamicVariant v) const {
  switch (state()) {
    case State::Loaded: {
      const auto& d = *loaded();
      // The recorded layout decides here, not `v`.
      return d.explicit_mode.value_or(layout_mode(d.image_mode));
    }
    case State::Paletted: return Mode::P;
    case State::Encoded: {
      const auto& d = *encoded();
      // `v` matters only where nothing was recorded: a file without header information, or below,
      // a node without an explicit mode.
      return d.info ? info_mode(*d.info) : storage_mode(v);
    }
    case State::Pipeline: return pipeline()->explicit_mode.value_or(storage_mode(v));
  }
  return storage_mode(v);
}

Result<Mode> Image::mode() const {
  switch (state()) {
    // A loaded image ignores the variant passed, so this one is a mere placeholder.
    case State::Loaded: return mode_from_materialized(DynamicVariant::ImageLuma8);
    case State::Paletted: return Mode::P;
    case State::Encoded:
      if (encoded()->info) return info_mode(*encoded()->info);
      break;
    case State::Pipeline: {
      if (pipeline()->explicit_mode) return *pipeline()->explicit_mode;
      // Two layers: a failed prediction is the answer's error, while an empty one means the
      // operations cannot tell, and the pixels must be computed.
      const auto& predicted = predicted_mode(*this);
      if (!predicted) return fail(predicted.error());
      if (*predicted) return **predicted;
      break;
    }
  }
  // This may decode a file or run a whole chain, so a mode query can be costly and can fail with
  // their errors.
  auto pixels = materialized_shared();
  if (!pixels) return fail(std::move(pixels.error()));
  return mode_from_materialized((*pixels)->variant());
}

Result<ImageSize> Image::size() const {
  switch (state()) {
    case State::Loaded: return loaded()->pixels->dimensions();
    case State::Paletted: return paletted()->indices->dimensions();
    case State::Encoded:
      if (const auto& info = encoded()->info) return ImageSize{info->width, info->height};
      break;
    case State::Pipeline: {
      // Same order as in mode(): the error is passed on, and an empty prediction falls through to
      // computing.
      const auto& predicted = predicted_size(*this);
      if (!predicted) return fail(predicted.error());
      if (*predicted) return **predicted;
      break;
    }
  }
  auto pixels = materialized_shared();
  if (!pixels) return fail(std::move(pixels.error()));
  return (*pixels)->dimensions();
}

std::optional<Bytes> Image::palette() const {
  switch (state()) {
    case State::Loaded: return loaded()->palette;
    // A paletted image always returns a value, possibly empty bytes, so callers must tell an empty
    // palette from none.
    case State::Paletted: return paletted()->palette;
    case State::Encoded: {
      const auto& info = encoded()->info;
      return info ? loaded_palette(*info) : std::nullopt;
    }
    case State::Pipeline: return pipeline()->palette;
  }
  return std::nullopt;
}

std::optional<Bytes> Image::palette_alpha() const {
  switch (state()) {
    case State::Loaded: return loaded()->palette_alpha;
    case State::Paletted: return paletted()->palette_alpha;
    case State::Encoded: {
      const auto& info = encoded()->info;
      return info ? loaded_palette_alpha(*info) : std::nullopt;
    }
    case State::Pipeline: return pipeline()->palette_alpha;
  }
  return std::nullopt;
}

std::optional<Bytes> Image::extract_palette() const {
  // For a two-colour file, palette() gives 768 bytes but this gives the header's 6, as long as the
  // stored palette is unchanged.
  if (const auto* d = paletted()) return operational_palette(*d);
  // The loaded file's operational palette: its header's entries.
  if (const auto* d = encoded(); d && d->info && loaded_palette(*d->info))
    return d->info->palette->rgb;
  return palette();
}

bool Image::has_palette_mode() const {
  switch (state()) {
    // An absent explicit mode compares unequal, and "PA" does not count here, unlike in
    // is_palette_source().
    case State::Loaded: return loaded()->explicit_mode == Mode::P;
    case State::Paletted: return true;
    case State::Encoded: {
      const auto& info = encoded()->info;
      return info && info->mode == ImageMode::P8;
    }
    case State::Pipeline: return pipeline()->explicit_mode == Mode::P;
  }
  return false;
}

const std::optional<kestrine::ImageFormat>& Image::format() const {
  // The spelled-out return type matters: a deduced one would return a copy, and the caller's
  // reference would dangle. The reference lives only as long as this image's state.
  return std::visit([](const auto& d) -> const std::optional<kestrine::ImageFormat>& {
    return d.format;
  }, state_);
}

std::optional<Bytes> loaded_palette(const kestrine::ImageInfo& info) {
  if (info.mode != ImageMode::P8 || !info.palette) return std::nullopt;
  Bytes rgb = info.palette->rgb;
  // 256 entries of three bytes; a longer palette is cut to that. The header's copy stays unpadded
  // for operational_palette to compare with.
  rgb.resize(768, 0);
  return rgb;
}

std::optional<Bytes> loaded_palette_alpha(const kestrine::ImageInfo& info) {
  if (info.mode != ImageMode::P8 || !info.palette) return std::nullopt;
  // Not padded: expand_palette gives an index past its end alpha 255.
  return info.palette->alpha;
}

Bytes operational_palette(const PalettedData& data) {
  const Bytes& p = data.palette;
  if (!data.info || !data.info->palette) return p;
  const Bytes& header = data.info->palette->rgb;
  // Also keeps std::equal below from reading past the end of the stored palette.
  if (p.size() < header.size()) return p;
  // A 6-byte header and 768 stored bytes count as padded when the first 6 match and the other 762
  // are zero. One later entry set to a colour makes the whole stored palette count.
  const bool padded = std::equal(header.begin(), header.end(), p.begin()) &&
                      std::all_of(p.begin() + static_cast<std::ptrdiff_t>(header.size()), p.end(),
                                  [](std::uint8_t b) { return b == 0; });
  return padded ? header : p;
}

}  // namespace quarne

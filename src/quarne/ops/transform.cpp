/*
 * Resolves a transform request against an image and records it as one Transform operation on the
 * image's lazy chain. transform_request drives the work: it checks the resampling code, turns the
 * fill into a ResolvedFill for the image's mode, then checks the data against the method and
 * passes both to a recorder. The fill travels as a packed word plus, for palette images, an index.
 * Bad input comes back as an error Result, and the order of the checks decides which error a
 * caller sees when several things are wrong. An empty mesh records nothing and yields a new filled
 * image instead.
 */
#include "quarne/ops/transform.h"

#include <bit>
#include <cstring>
#include <memory>

#include "common/format.h"
#include "quarne/color/color_string.h"
#include "quarne/image/image_mode.h"

namespace quarne::transform {

namespace {

// Shared tail of the refusal and unknown-filter messages; the codes it lists must stay in step
// with the ones refused_resample_message accepts.
constexpr std::string_view USE_TEXT =
    "Use Image.Resampling.NEAREST (0), Image.Resampling.BILINEAR (2) or Image.Resampling.BICUBIC (3)";

// Saturates instead of wrapping: -5 gives 0 and 300 gives 255.
std::uint32_t clamp8(std::int64_t v) { return v <= 0 ? 0u : (v >= 255 ? 255u : static_cast<std::uint32_t>(v)); }

// The parts are joined with OR and not masked, so each must already be 0 to 255 or it spills into
// the next byte. bytes4(1, 2, 3, 255) is 0xFF030201.
std::uint32_t bytes4(std::uint32_t b0, std::uint32_t b1, std::uint32_t b2, std::uint32_t b3) {
  return b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
}

std::uint32_t float_bits(double v) { return std::bit_cast<std::uint32_t>(static_cast<float>(v)); }

ResolvedFill word_only(std::uint32_t w) { return {w, std::nullopt}; }

// Resolves a tuple of integers by mode and length. An empty tuple matches no branch and ends in
// the arity error of its mode.
Result<ResolvedFill> from_integers(Mode mode, bool palette,
                                   const std::vector<std::int64_t>& t) {
  const std::size_t n = t.size();
  if (mode == Mode::P) {
    if (n == 1) {
      const std::uint32_t i = clamp8(t[0]);
      return ResolvedFill{bytes4(i, 0, 0, 255), static_cast<std::uint8_t>(i)};
    }
    if (n == 3 || n == 4) {
      // Components of a colour are range-checked here, not clamped, so 256 fails inside a triple
      // although a lone 256 becomes index 255.
      for (std::size_t k = 0; k < n; ++k)
        if (auto c = transform_component(t[k]); !c) return fail(std::move(c.error()));
      // Runs after the range check: an alpha of 300 reports the byte range, while 254 reports the
      // opacity rule.
      if (n == 4 && t[3] != 255)
        return fail(ZudError::value("cannot add non-opaque RGBA color to RGB palette"));
      ResolvedFill r{bytes4(0, 0, 0, 255), std::nullopt};
      if (palette) r.index = 0;
      return r;
    }
    return fail(transform_fill_arity_error(mode));
  }
  if (mode_in(mode, {Mode::One, Mode::L}) && n == 1) return word_only(clamp8(t[0]));
  // Going through float rounds integers beyond 24 bits of precision: 16777217 is stored as
  // 16777216.
  if (mode == Mode::F && n == 1) return word_only(float_bits(static_cast<double>(static_cast<float>(t[0]))));
  // Keeps the low 32 bits in two's complement, so -1 becomes 0xFFFFFFFF.
  if (mode == Mode::I && n == 1) return word_only(static_cast<std::uint32_t>(t[0]));
  // Wraps to 16 bits instead of clamping: 65537 becomes 1 and -1 becomes 65535.
  if (mode_i16(mode) && n == 1) return word_only(static_cast<std::uint32_t>(t[0]) & 0xFFFF);
  // Stops the single-band modes here; otherwise a triple would fall through to the four-byte
  // packing at the end and be accepted.
  if (mode_in(mode, {Mode::One, Mode::L, Mode::F, Mode::I}) || mode_i16(mode)) return fail(transform_fill_arity_error(mode));
  if (mode_in(mode, {Mode::LA, Mode::La, Mode::PA})) {
    if (n == 1) return word_only(clamp8(t[0]));
    // Alpha sits in the second byte, not the top one: (10, 200) packs to 0xC80A. The empty-mesh
    // path of transform_request relies on this layout when it moves alpha.
    if (n == 2) return word_only(bytes4(clamp8(t[0]), clamp8(t[1]), 0, 0));
    return fail(transform_fill_arity_error(mode));
  }
  if (mode_in(mode, {Mode::RGB, Mode::HSV, Mode::YCbCr})) {
    // A fourth component is accepted but dropped, and the top byte stays 0.
    if (n == 3 || n == 4) return word_only(bytes4(clamp8(t[0]), clamp8(t[1]), clamp8(t[2]), 0));
    // A single integer counts as an already packed pixel, so it is not clamped: 255 fills the
    // first band and leaves the others 0.
    if (n == 1) return word_only(static_cast<std::uint32_t>(t[0]));
    return fail(transform_fill_arity_error(mode));
  }
  if (n == 1) return word_only(static_cast<std::uint32_t>(t[0]));
  // The remaining modes get 255 as their fourth byte when the tuple leaves it out.
  if (n == 3) return word_only(bytes4(clamp8(t[0]), clamp8(t[1]), clamp8(t[2]), 255));
  if (n == 4) return word_only(bytes4(clamp8(t[0]), clamp8(t[1]), clamp8(t[2]), clamp8(t[3])));
  return fail(transform_fill_arity_error(mode));
}

// Copies the values to the heap so that the record owns them. The extent method passes a local
// array that is gone once transform_request returns, so keeping the span would dangle.
std::shared_ptr<const std::vector<double>> shared(std::span<const double> v) {
  return std::make_shared<const std::vector<double>>(v.begin(), v.end());
}

// Common end of all the recorders. It checks nothing, so data length and fill must be settled by
// the caller. A present index takes precedence over the fill word when the operation runs.
Image record(const Image& image, TransformMethod method, std::uint32_t width, std::uint32_t height,
             std::shared_ptr<const std::vector<double>> data, std::uint32_t fill,
             std::optional<std::uint8_t> index, ResampleFilter filter, bool fill_absent) {
  return image.push_op(op::Transform{.method = method,
                                     .filter = filter,
                                     .fill_color = fill,
                                     .clear_outside = static_cast<std::uint8_t>(fill_absent),
                                     .fill_index = index,
                                     .width = width,
                                     .height = height,
                                     .data = std::move(data)});
}

}  // namespace

bool is_palette_image(const Image& image) { return image.explicit_mode() == Mode::P; }

// Picks the text from the mode alone and does not look at the tuple, so call it only once the
// length is known to be wrong.
ZudError transform_fill_arity_error(Mode mode) {
  if (mode_in(mode, {Mode::One, Mode::I, Mode::L, Mode::P}) || mode_i16(mode))
    return ZudError::type("color must be int or single-element tuple");
  if (mode == Mode::F) return ZudError::type("must be real number, not tuple");
  if (mode_in(mode, {Mode::LA, Mode::La, Mode::PA}))
    return ZudError::type("color must be int, or tuple of one or two elements");
  return ZudError::type("color must be int, or tuple of one, three or four elements");
}

// Strict counterpart of clamp8: 255 passes, while -1 and 256 are errors.
Result<std::uint8_t> transform_component(std::int64_t v) {
  if (v < 0 || v > 255) return fail(ZudError::value("bytes must be in range(0, 256)"));
  return static_cast<std::uint8_t>(v);
}

// Packs a parsed colour by its shape, with the same byte layout as the integer tuples: a pair
// keeps alpha in the second byte, and a triple gets 255 on top for RGBA and CMYK but 0 elsewhere.
std::uint32_t transform_color_value_fill(Mode mode, const color::ColorValue& cv) {
  const auto& v = cv.v;
  switch (cv.shape) {
    case color::ColorValue::Shape::Single:
      if (mode == Mode::I) return static_cast<std::uint32_t>(v[0]);
      if (mode == Mode::F) return float_bits(static_cast<double>(static_cast<float>(v[0])));
      if (mode_i16(mode)) return static_cast<std::uint32_t>(v[0]) & 0xFFFF;
      return clamp8(v[0]);
    case color::ColorValue::Shape::Pair: return bytes4(clamp8(v[0]), clamp8(v[1]), 0, 0);
    case color::ColorValue::Shape::Triple:
      return bytes4(clamp8(v[0]), clamp8(v[1]), clamp8(v[2]),
                    mode == Mode::RGBA || mode == Mode::CMYK ? 255 : 0);
    case color::ColorValue::Shape::Quad:
      return bytes4(clamp8(v[0]), clamp8(v[1]), clamp8(v[2]), clamp8(v[3]));
    case color::ColorValue::Shape::Hsv: return bytes4(clamp8(v[0]), clamp8(v[1]), clamp8(v[2]), 0);
  }
  return 0;
}

// Tries the fill's alternatives one by one, after the image's mode is known; a mode that cannot be
// read is therefore reported before any complaint about the fill.
Result<ResolvedFill> public_transform_fill(const Image& image, const TransformFillInput& fill) {
  auto mode_r = image.mode();
  if (!mode_r) return fail(std::move(mode_r.error()));
  const Mode mode = *mode_r;
  const bool palette = is_palette_image(image);
  if (std::holds_alternative<FillAbsent>(fill)) {
    // An absent fill leaves the word at 0. Palette images also get index 0, which sends an affine
    // request down the index route.
    ResolvedFill r;
    if (palette) r.index = 0;
    return r;
  }
  if (std::holds_alternative<FillUnsupported>(fill)) return fail(ZudError::type("color must be int or tuple"));
  if (const auto* v = std::get_if<std::int64_t>(&fill)) {
    if (palette) {
      // A lone integer on a palette image is an index, clamped: 300 gives index 255 and the word
      // 0xFF0000FF.
      const std::uint32_t i = clamp8(*v);
      return ResolvedFill{bytes4(i, 0, 0, 255), static_cast<std::uint8_t>(i)};
    }
    if (mode == Mode::One || mode == Mode::L) return word_only(clamp8(*v));
    if (mode == Mode::F) return word_only(float_bits(static_cast<double>(static_cast<float>(*v))));
    if (mode_i16(mode)) return word_only(static_cast<std::uint32_t>(*v) & 0xFFFF);
    return word_only(static_cast<std::uint32_t>(*v));
  }
  if (const auto* x = std::get_if<double>(&fill)) {
    // Only mode F takes a real number; the other modes refuse it with a type error, even when its
    // value is whole.
    if (mode == Mode::F) return word_only(float_bits(*x));
    if (mode_in(mode, {Mode::One, Mode::I, Mode::L, Mode::P}) || mode_i16(mode))
      return fail(ZudError::type("color must be int or single-element tuple"));
    return fail(ZudError::type("color must be int or tuple"));
  }
  if (const auto* xs = std::get_if<std::vector<double>>(&fill)) {
    // The mode is tested before the length, so floats in a non-F mode give this error whatever
    // their count.
    if (mode != Mode::F) return fail(ZudError::type("'float' object cannot be interpreted as an integer"));
    if (xs->size() != 1) return fail(transform_fill_arity_error(mode));
    return word_only(float_bits((*xs)[0]));
  }
  if (const auto* t = std::get_if<std::vector<std::int64_t>>(&fill)) return from_integers(mode, palette, *t);
  // Every other alternative has returned by now, so the variant must hold a string and std::get
  // cannot throw.
  const auto& text = std::get<std::string>(fill);
  auto rgba = color::parse_color_str_unclamped(text);
  if (!rgba) return fail(std::move(rgba.error()));
  auto cv = color::getcolor((*rgba)[0], (*rgba)[1], (*rgba)[2], (*rgba)[3], mode_text(mode));
  if (!cv) return fail(std::move(cv.error()));
  // Placed after parsing and conversion, so an invalid colour string fails on palette images too.
  if (palette) return ResolvedFill{bytes4(0, 0, 0, 255), 0};
  return word_only(transform_color_value_fill(mode, *cv));
}

Result<Image> transform_affine_with_palette_fill(const Image& image, std::uint32_t width,
                                                 std::uint32_t height,
                                                 std::span<const double> coefficients,
                                                 std::uint32_t fill,
                                                 std::optional<std::uint8_t> index,
                                                 ResampleFilter filter, bool fill_absent) {
  // The span has no fixed extent, so the six entries must be checked at run time; the eight-value
  // recorders have their length fixed by type.
  if (coefficients.size() != 6) return fail(ZudError::value("wrong number of matrix entries"));
  return record(image, TransformMethod::Affine, width, height, shared(coefficients), fill, index,
                filter, fill_absent);
}

Result<Image> transform_affine_palette_index_with_filter(const Image& image, std::uint32_t width,
                                                         std::uint32_t height,
                                                         std::span<const double> coefficients,
                                                         std::uint8_t index, ResampleFilter filter,
                                                         bool fill_absent) {
  if (!is_palette_image(image)) return fail(ZudError::value("palette fill index requires mode P"));
  // Rebuilds the word from the index, so index 7 is recorded with 0xFF000007 and the two cannot
  // disagree.
  return transform_affine_with_palette_fill(image, width, height, coefficients,
                                            bytes4(index, 0, 0, 255), index, filter, fill_absent);
}

Result<Image> transform_perspective_with_palette_fill(const Image& image, std::uint32_t width,
                                                      std::uint32_t height,
                                                      std::span<const double, 8> coefficients,
                                                      std::uint32_t fill,
                                                      std::optional<std::uint8_t> index,
                                                      ResampleFilter filter, bool fill_absent) {
  return record(image, TransformMethod::Perspective, width, height, shared(coefficients), fill,
                index, filter, fill_absent);
}

Result<Image> transform_quad_with_palette_fill(const Image& image, std::uint32_t width,
                                               std::uint32_t height,
                                               std::span<const double, 8> corners,
                                               std::uint32_t fill,
                                               std::optional<std::uint8_t> index,
                                               ResampleFilter filter, bool fill_absent) {
  return record(image, TransformMethod::Quad, width, height, shared(corners), fill, index, filter,
                fill_absent);
}

// Takes the mesh by value and moves it into shared storage, which avoids a second copy. No length
// is checked: the data should come from one of the flatten functions. The record carries no
// palette index, just the word.
Result<Image> transform_mesh_with_filter(const Image& image, std::uint32_t width,
                                         std::uint32_t height, std::vector<double> mesh,
                                         std::uint32_t fill, ResampleFilter filter,
                                         bool fill_absent) {
  return record(image, TransformMethod::Mesh, width, height,
                std::make_shared<const std::vector<double>>(std::move(mesh)), fill, std::nullopt,
                filter, fill_absent);
}

// Lays each patch out as 12 numbers, the box's 4 and then the quad's 8, so patch k starts at 12 *
// k. One malformed pair fails the whole mesh, and no pairs give an empty vector.
Result<std::vector<double>> flatten_mesh_data(const MeshPairs& pairs) {
  std::vector<double> out;
  for (const auto& [box, quad] : pairs) {
    if (box.size() != 4 || quad.size() != 8) return fail(ZudError::index("tuple index out of range"));
    out.insert(out.end(), box.begin(), box.end());
    out.insert(out.end(), quad.begin(), quad.end());
  }
  return out;
}

Result<std::vector<double>> flatten_raw_mesh_data(const RawMesh& items) {
  std::vector<double> out;
  for (const auto& parts : items) {
    // The number of parts is settled first, because the length check below reads parts[0] and
    // parts[1].
    if (parts.size() > 2) return fail(ZudError::value("too many values to unpack (expected 2)"));
    if (parts.size() < 2)
      return fail(ZudError::value(
          common::format("not enough values to unpack (expected 2, got {})", parts.size())));
    if (parts[0].size() != 4 || parts[1].size() != 8)
      return fail(ZudError::index("tuple index out of range"));
    out.insert(out.end(), parts[0].begin(), parts[0].end());
    out.insert(out.end(), parts[1].begin(), parts[1].end());
  }
  return out;
}

// Returns nothing for a usable code. Codes 1, 4 and 5 are known filters that get a refusal by
// name; anything else, negative codes included, is reported as unknown.
std::optional<std::string> refused_resample_message(std::int64_t code) {
  switch (code) {
    case 0:
    case 2:
    case 3: return std::nullopt;
    case 1: return common::format("Image.Resampling.LANCZOS (1) cannot be used. {}", USE_TEXT);
    case 4: return common::format("Image.Resampling.BOX (4) cannot be used. {}", USE_TEXT);
    case 5: return common::format("Image.Resampling.HAMMING (5) cannot be used. {}", USE_TEXT);
    default: return unknown_resample_message(std::to_string(code));
  }
}

std::string unknown_resample_message(std::string_view shown) {
  return common::format("Unknown resampling filter ({}). {}", shown, USE_TEXT);
}

Result<Image> transform_request(const Image& image, std::uint32_t width, std::uint32_t height,
                                std::int32_t method, const TransformData& data,
                                std::int32_t resample, const TransformFillInput& fill) {
  // Comes before the mode is read, so an unusable code fails even for images that would be
  // switched to NEAREST. Past this point the code is 0, 2 or 3, which lets the last branch below
  // mean BICUBIC.
  if (auto refused = refused_resample_message(resample)) return fail(ZudError::value(*refused));
  ResampleFilter filter = resample == 0   ? ResampleFilter::Nearest
                          : resample == 2 ? ResampleFilter::Bilinear
                                          : ResampleFilter::Bicubic;
  auto mode = image.mode();
  if (!mode) return fail(std::move(mode.error()));
  // Palette indices cannot be averaged: a blend of entries 2 and 4 would name entry 3, an
  // unrelated colour. Two-level images are likewise sampled without blending.
  if (mode_in(*mode, {Mode::P, Mode::One}) || is_palette_image(image)) filter = ResampleFilter::Nearest;
  auto resolved = public_transform_fill(image, fill);
  if (!resolved) return fail(std::move(resolved.error()));
  // Kept apart from the word, since an explicit fill of 0 can resolve to the same word as no fill.
  const bool absent = std::holds_alternative<FillAbsent>(fill);
  // Null when the data is of another kind; each method below must test it before use.
  const auto* flat = std::get_if<std::vector<double>>(&data);
  const auto missing = [] { return fail(ZudError::value("missing method data")); };
  switch (method) {
    case 0:
      if (!flat) return missing();
      if (resolved->index)
        return transform_affine_palette_index_with_filter(image, width, height, *flat,
                                                          *resolved->index, filter, absent);
      return transform_affine_with_palette_fill(image, width, height, *flat, resolved->word,
                                                std::nullopt, filter, absent);
    case 1: {
      if (!flat) return missing();
      if (flat->size() > 4) return fail(ZudError::value("too many values to unpack (expected 4)"));
      if (flat->size() < 4)
        return fail(ZudError::value(
            common::format("not enough values to unpack (expected 4, got {})", flat->size())));
      const double x0 = (*flat)[0], y0 = (*flat)[1], x1 = (*flat)[2], y1 = (*flat)[3];
      // Writes the box as a scale and an offset per axis. Box (10, 20, 110, 70) to 200 by 100
      // gives {0.5, 0, 10, 0, 0.5, 20}, so output x 200 lands on 0.5 * 200 + 10 = 110. Swapped
      // corners give a negative scale, which mirrors the result.
      const double m[6] = {(x1 - x0) / width, 0, x0, 0, (y1 - y0) / height, y0};
      return transform_affine_with_palette_fill(image, width, height, m, resolved->word,
                                                resolved->index, filter, absent);
    }
    case 2:
      if (!flat) return missing();
      // first<8>() requires at least eight values, so shorter data must be refused here. Extra
      // values are ignored.
      if (flat->size() < 8) return fail(ZudError::value("wrong number of matrix entries"));
      return transform_perspective_with_palette_fill(image, width, height,
                                                     std::span<const double>(*flat).first<8>(),
                                                     resolved->word, resolved->index, filter, absent);
    case 3:
      if (!flat) return missing();
      // Same length rule as the perspective case, but reported as an index error.
      if (flat->size() < 8) return fail(ZudError::index("tuple index out of range"));
      return transform_quad_with_palette_fill(image, width, height,
                                              std::span<const double>(*flat).first<8>(),
                                              resolved->word, resolved->index, filter, absent);
    case 4: {
      // Starts as a failure, so data that matches none of the branches below, such as an empty
      // variant, reports missing data.
      Result<std::vector<double>> mesh = fail(ZudError::value("missing method data"));
      if (const auto* pairs = std::get_if<MeshPairs>(&data)) {
        mesh = flatten_mesh_data(*pairs);
      } else if (const auto* raw = std::get_if<RawMesh>(&data)) {
        mesh = flatten_raw_mesh_data(*raw);
      } else if (flat) {
        // A flat list of numbers holds no patches and is refused, but an empty list cannot be told
        // from an empty mesh and is treated as one.
        if (!flat->empty()) return fail(ZudError::type("cannot unpack non-iterable int object"));
        mesh = std::vector<double>{};
      } else if (std::holds_alternative<DataDict>(data)) {
        return fail(ZudError::value("too many values to unpack (expected 2)"));
      } else if (std::holds_alternative<DataStr>(data)) {
        return fail(ZudError::value("not enough values to unpack (expected 2, got 1)"));
      } else if (const auto* other = std::get_if<DataOther>(&data)) {
        return fail(ZudError::type(common::format("'{}' object is not iterable", other->type_name)));
      }
      if (!mesh) return fail(std::move(mesh.error()));
      // With no patches there is nothing to sample, so the result is a fresh image of the
      // requested size holding just the fill.
      if (mesh->empty()) {
        if (resolved->index) return Image::new_palette_index(width, height, *resolved->index);
        std::uint32_t c = resolved->word;
        // Moves alpha from the second byte to the top one before the image is made: (10, 200),
        // packed as 0xC80A, becomes 0xC800000A.
        if (mode_in(*mode, {Mode::LA, Mode::PA})) c = (c & 0xFF) | ((c >> 8 & 0xFF) << 24);
        return Image::new_image(*mode, width, height, c);
      }
      return transform_mesh_with_filter(image, width, height, std::move(*mesh), resolved->word,
                                        filter, absent);
    }
    default: return fail(ZudError::value("unknown transformation method"));
  }
}

}  // namespace quarne::transform

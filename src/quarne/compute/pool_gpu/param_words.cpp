/*
 * Builds the list of 32-bit words that a shader reads for one operation. gpu_param_words starts it
 * with a four-word header, then calls the writer named in the operation's row, or
 * gpu_append_params where the row names none. layout_header next rewrites header words for packed
 * and native layouts, and the output size goes last. The steps share one vector and address the
 * header by fixed index, so writers may only append behind it. Failures come back as a Result, and
 * no partial list reaches the caller.
 */
#include "quarne/compute/pool_gpu/param_words.h"

#include <bit>
#include <cmath>
#include <limits>

#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/geometry_reasons.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/planners.h"
#include "quarne/compute/pool_gpu/resize_coeffs.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"
#include "quarne/compute/pool_gpu/transform_exactness.h"
#include "quarne/image/image.h"
#include "quarne/raster/traits/primitive.h"

namespace quarne::compute::pool_gpu {

namespace {

// Truncates a non-negative f64 into 0..0xFFFFFFFF; NaN gives 0.
std::uint32_t saturate_u32(double v) {
  // Written as a negated comparison so that NaN, which compares false with everything, takes this
  // exit along with zero and negatives.
  if (!(v > 0)) return 0;
  // The bound is tested before the cast because converting an out-of-range double to an integer is
  // undefined in C++.
  if (v >= 4294967295.0) return 0xFFFF'FFFFu;
  return static_cast<std::uint32_t>(v);
}

// The input's tracked mode, typed.
std::optional<Mode> mode_of(const ParamWordsInput& in) { return in.mode; }


// The methods that exchange width and height; for these gpu_transpose_words puts the output size
// in the header.
bool swaps_axes(TransposeMethod m) {
  return m == TransposeMethod::Rotate90 || m == TransposeMethod::Rotate270 ||
         m == TransposeMethod::Transpose || m == TransposeMethod::Transverse;
}

// A missing list or a short one reads as zeros, so transform_words can ask for any index up to 11
// even when an affine map supplies only six values.
double coefficient(const op::Transform& t, std::size_t i) {
  return t.data && i < t.data->size() ? (*t.data)[i] : 0.0;
}

// The fill word of a Transform, in the layout the image buffer holds.
std::uint32_t transform_fill(const op::Transform& t, const ParamWordsInput& in) {
  // An explicit index wins over a colour, and a colour over the default. The packed colour holds
  // red in its lowest byte: 0x80402010 gives r 0x10, g 0x20, b 0x40 and a 0x80.
  std::uint32_t r = 0, g = 0, b = 0, a = 0;
  if (t.fill_index) {
    r = *t.fill_index;
    a = 255;
  } else if (t.fill_color) {
    const PackedColor c = *t.fill_color;
    r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF, a = c >> 24;
  } else {
    // Without a fill the colour bytes stay zero. Modes with alpha, and the listed ones whose
    // fourth byte is not mere padding to be made opaque, get 0 there too; the rest get 255.
    const bool no_alpha_default =
        gpu_mode_has_alpha(in.mode_code) ||
        mode_in(mode_of(in), {Mode::LA, Mode::La, Mode::PA, Mode::RGBA, Mode::RGBa, Mode::CMYK,
                              Mode::F});
    a = no_alpha_default ? 0 : 255;
  }
  // Grey-alpha storage holds the fill's first two bytes.
  if (in.mode_code == gpu_mode::LA || mode_in(mode_of(in), {Mode::LA, Mode::La, Mode::PA}))
    return r | r << 8 | r << 16 | g << 24;
  // The sample is put together from the fill's first two bytes. With r 0x10 and g 0x20 the usual
  // order gives 0x2010, and I16B or I16N gives 0x1020.
  if (in.mode_code == gpu_mode::I16)
    return mode_in(mode_of(in), {Mode::I16B, Mode::I16N}) ? (r << 8 | g) : (g << 8 | r);
  return r | g << 8 | b << 16 | a << 24;
}

// Decides whether colours are weighted by alpha before filtering. Nearest blends no samples and so
// needs none. An untracked mode falls back on the transport code, LA and RGBA qualify under every
// method, and other modes only under Affine, when their transport has alpha and they are not in
// the excluded list.
bool transform_premultiplies(const op::Transform& t, const ParamWordsInput& in) {
  if (t.filter == ResampleFilter::Nearest) return false;
  const bool alpha_transport = gpu_mode_has_alpha(in.mode_code);
  const auto mode = mode_of(in);
  if (!mode) return alpha_transport;
  if (mode_in(mode, {Mode::LA, Mode::RGBA})) return true;
  return t.method == TransformMethod::Affine && alpha_transport &&
         !mode_in(mode, {Mode::One, Mode::F, Mode::I, Mode::P, Mode::PA, Mode::RGBa,
                         Mode::CMYK}) &&
         !mode_i16(mode);
}

void transform_words(const PipelineOp& op, const op::Transform& t, const ParamWordsInput& in,
                     std::vector<std::uint32_t>& w) {
  // The later writes address parameter words relative to this index, so it must be taken before
  // anything is appended. gpu_append_params has to leave at least ten words, as words up to base +
  // 9 are overwritten.
  const std::size_t base = w.size();  // parameter word 0
  gpu_append_params(op, w);
  // One and P count as nearest whatever filter was asked for, since blending bilevel samples or
  // palette indices would make values that mean something else.
  const bool nearest_like = t.method == TransformMethod::Affine &&
                            (t.filter == ResampleFilter::Nearest ||
                             mode_in(mode_of(in), {Mode::One, Mode::P}));
  if (nearest_like) {
    const double a = coefficient(t, 0), b = coefficient(t, 1), c = coefficient(t, 2);
    const double d = coefficient(t, 3), e = coefficient(t, 4), f = coefficient(t, 5);
    // The centre offsets in the order the nearest-affine proof computes them.
    double x0 = (a * 0.5 + c) + b * 0.5, y0 = (d * 0.5 + f) + e * 0.5;
    // The 16-bit modes add a plain half to the offset instead of half of each coefficient. With a
    // = 2, b = 0 and c = 0 the start is 0.5 here, where the general formula gives 1.0.
    if (mode_i16(mode_of(in))) x0 = c + 0.5, y0 = f + 0.5;
    const double fixed[] = {a, b, x0, d, e, y0};
    // Replaces the six matrix words, 2 to 7, with fixed point. An identity map yields 65536 for a
    // and 32768 for its starting x of 0.5.
    for (std::size_t i = 0; i < 6; ++i) w[base + 2 + i] = gpu_fixed_16_16(fixed[i]);
    w[base + 9] = 0;
  }
  // The fill is written over the appended word because gpu_append_params receives only the
  // operation, while the fill's layout depends on the image mode.
  w[base + 8] = transform_fill(t, in);
  w.push_back(transform_premultiplies(t, in) ? 1 : 0);
  w.push_back(static_cast<std::uint32_t>(t.method));
  w.push_back(gpu_f32_word(coefficient(t, 6)));
  w.push_back(gpu_f32_word(coefficient(t, 7)));
  // A mesh record is a box of four values and a quad of eight; the other
  // methods carry zeros there, so every block is the shader's 22 words.
  for (std::size_t i = 8; i < 12; ++i)
    w.push_back(t.method == TransformMethod::Mesh ? gpu_f32_word(coefficient(t, i)) : 0);
}

Result<void> autocontrast_words(const op::Autocontrast& o, const ParamWordsInput& in,
                                std::vector<std::uint32_t>& w) {
  // n is the number of pixels that take part: the whole image, or with a mask only those whose
  // mask value is not zero. The product is formed in double so that it cannot wrap at 32 bits.
  double n = double(in.width) * double(in.height);
  if (in.second != nullptr) {
    w[3] = 1;
    const auto [mw, mh] = in.second->dimensions();
    // The sizes must match because the count of set mask pixels stands in for the image's own
    // pixel count.
    if (mw != in.width || mh != in.height)
      return fail(ZudError::value("Autocontrast mask dimensions do not match image"));
    auto luma = in.second->to_luma8();
    if (!luma) return fail(luma.error());
    std::uint64_t set = 0;
    for (std::uint8_t s : luma->samples()) set += s != 0;
    n = double(set);
  }
  std::uint32_t low = 0, high = 0;
  // An empty image or an all-zero mask keeps both limits at 0, which avoids an upper limit of n -
  // 1 = -1.
  if (n > 0) {
    low = saturate_u32(std::trunc(o.cutoff * n / 100));
    // With a cutoff of 10 and n = 1000 the limits are 100 and 900. With a cutoff of 0 the upper
    // one would be 1000, one past the last rank, so it is capped at 999.
    high = saturate_u32(std::min(n - 1, std::trunc((100 - o.cutoff) * n / 100)));
  }
  w.insert(w.end(), {gpu_f32_word(o.cutoff), low, high, saturate_u32(n)});
  return {};
}

void color_lut_words(const op::Color3DLut& o, std::vector<std::uint32_t>& w) {
  w.insert(w.end(), {o.size_x, o.size_y, o.size_z, o.channels});
  for (std::uint32_t s : {o.size_x, o.size_y, o.size_z}) {
    // A size of 0 is handled apart because s - 1 would wrap to 4294967295.
    const double steps = s == 0 ? 0.0 : double(s - 1);
    // The table steps covered by one byte level, scaled by 2 to the 18th and truncated: a size of
    // 33 gives 32 / 255 × 262144, stored as 32896.
    w.push_back(saturate_u32(std::trunc(steps / 255.0 * 262144.0)));
  }
}

// Paste's flags word: bit 0 a premultiplied ("RGBa") alpha mask, bit 1
// big-endian 16-bit samples, bit 2 a bilevel ("1") mask.
std::uint32_t paste_flags(const op::Paste& p, std::optional<Mode> mode) {
  std::uint32_t flags = mode == Mode::I16B ? 2u : 0u;
  if (p.mask) {
    const auto mask_mode = p.mask->mode();
    // Both conditions are needed: an RGBa mask sets the bit only when the paste takes its coverage
    // from the mask's alpha.
    if (mask_mode && *mask_mode == Mode::RGBa && p.mask_from_alpha) flags |= 1u;
    if (mask_mode && *mask_mode == Mode::One) flags |= 4u;
  }
  return flags;
}

// The resize passes' own header: output size, channel word, pass code.
void resize_words(ResampleFilter filter, std::uint32_t out_w, std::uint32_t out_h,
                  const ParamWordsInput& in, std::vector<std::uint32_t>& w) {
  // Code 7 marks a Nearest resize of F and 0 the other Nearest ones; filtered resizes use 1 when
  // colours are premultiplied and 0 when not.
  std::uint32_t pass = 0;
  if (filter == ResampleFilter::Nearest)
    pass = mode_of(in) == Mode::F ? 7 : 0;
  else
    pass = gpu_resize_should_premultiply(in.mode_code, in.mode, filter) ? 1 : 0;
  w.insert(w.end(), {out_w, out_h, gpu_resize_channels(in.mode_code), pass});
}

// A filtered "F", "I" or 16-bit grey Resize: the marker its proof chose is
// the pass code, and a constant image's word takes the channel word's place.
Result<void> typed_resize_words(const op::Resize& r, const ParamWordsInput& in,
                                std::vector<std::uint32_t>& w) {
  const ModeText mode = in.mode;
  const auto marker = in.typed_resize == nullptr
                          ? std::nullopt
                          : gpu_resize_shader_marker(r, in.width, in.height, *in.typed_resize,
                                                     in.mode_code == gpu_mode::I16, mode);
  // Absent facts and a proof that chose no marker both end here, so no pass code is sent for a
  // filtered wide resize without proof.
  if (!marker)
    return fail(ZudError::internal("GPU typed resize has no proven shader marker"));
  const std::uint32_t channels = *marker == ResizeMarker::Constant
                                     ? in.typed_resize->constant_bits
                                     : gpu_resize_channels(in.mode_code);
  w.insert(w.end(), {std::uint32_t{r.width}, std::uint32_t{r.height}, channels,
                     static_cast<std::uint32_t>(*marker)});
  return {};
}

// The contained picture's size, the resize passes' channel word and pass
// code, the canvas size, the fill and where the picture is placed.
Result<void> pad_words(const PipelineOp& op, const ParamWordsInput& in,
                       std::vector<std::uint32_t>& w) {
  const auto* p = op.get_if<op::Pad>();
  const auto g = gpu_pad_geometry(op, in.width, in.height);
  // The placement must exist before any word is written, as the inner size and the position both
  // come from it.
  if (!g) return fail(ZudError::value("GPU Pad has no safe geometry"));
  const std::uint32_t channels = gpu_resize_channels(in.mode_code);
  std::uint32_t pass = gpu_resize_should_premultiply(in.mode_code, in.mode, p->filter);
  // An "F" Pad's passes sum exactly where its proof holds.
  if (in.mode_code == gpu_mode::F && p->filter != ResampleFilter::Nearest) {
    const ModeText mode = in.mode;
    const auto marker = in.typed_resize == nullptr
                            ? std::nullopt
                            : gpu_pad_shader_marker(op, in.width, in.height, *in.typed_resize,
                                                    mode);
    if (!marker) return fail(ZudError::internal("GPU typed Pad has no proven shader marker"));
    // The marker replaces the premultiply code computed above. A Nearest Pad of F keeps that code
    // and needs no proof facts.
    pass = static_cast<std::uint32_t>(*marker);
  }
  // The first four words keep the order resize_words uses, inner size, channels and pass, and the
  // canvas words follow them.
  w.insert(w.end(), {g->inner_width, g->inner_height, channels, pass, p->width, p->height,
                     gpu_pad_fill(op, in.mode, in.mode_code), g->x, g->y});
  return {};
}

// The header bit that asks a four-pixel shader (packed RGB, the native grey
// Sharpness, a Transform writing the packed RGB plan) for the row grid: the
// shaders' ROW_GRID.
constexpr std::uint32_t ROW_GRID = 16;

// The header words the packed layouts change: packed grey data and point
// tables address words of four samples, the packed grey Pad and Transform
// and the native grey Sharpness announce their layout in the flags.
Result<void> layout_header(const PipelineOp& op, const ParamWordsInput& in,
                           std::vector<std::uint32_t>& w) {
  // Runs after the operation's writer, so a plain assignment to w[3] discards what the writer put
  // there. Only header words change, which leaves the positions of the appended words as they
  // were.
  const GpuLayoutFacts& f = in.facts;
  if ((f.packed_luma_put_data && op.is<op::PutData>()) ||
      (f.packed_luma_point && op.is<op::Eval>())) {
    // Widened to 64 bits before multiplying, because a product of two 32-bit sizes can wrap.
    const std::uint64_t pixels = std::uint64_t{in.width} * in.height;
    if (op.is<op::PutData>()) {
      // PutData alone stores the pixel count in a 32-bit header word, so it alone has its
      // dimensions checked here.
      auto dims = CheckedDims::create(in.width, in.height, 1);
      if (!dims) return fail(dims.error());
    }
    // Rounds up so that a partly filled last word is still visited: 10 pixels need 3 words. The
    // header then describes one row of that many words.
    const std::uint64_t words = (pixels + 3) / 4;
    if (words > UINT32_MAX)
      return fail(ZudError::value("GPU Point dimensions exceed shader indexing limits"));
    w[0] = static_cast<std::uint32_t>(words);
    w[1] = 1;
    w[2] = gpu_mode::L;
    w[3] = op.is<op::PutData>() ? static_cast<std::uint32_t>(pixels) : 0;
  }
  if (f.packed_luma_pad && op.is<op::Pad>()) w[3] = 0xFFFFFFFEu;
  // Input layout words: 1 packed grey samples, 2 native RGB triples (and
  // for Grayscale, native YCbCr triples).
  if (f.native_colorize && op.is<op::Colorize>()) w[3] = 1;
  if (op.is<op::Convert>() && f.native_convert_l_to_rgba) w[3] = 1;
  if (op.is<op::Convert>() && f.native_rgb_input) w[3] = 2;
  if (f.native_grayscale_rgb && op.is<op::Grayscale>()) w[3] = mode_of(in) == Mode::YCbCr ? 2 : 1;
  if (f.native_extract_band && op.is<op::ExtractBand>()) w[3] = 1;
  if (f.native_rgb_reduce && op.is<op::Reduce>()) w[3] = 1;
  if (f.native_cover_channels != 0 && op.is<op::Resize>())
    w[3] = in.cover_plan ? 0xFFFFFFFEu : 0xFFFFFFFFu;
  if (f.native_expand_channels != 0 && op.is<op::Expand>()) w[3] = in.expand_plan ? 3 : 1;
  if (in.rgb_plan_kind) {
    // A null pointer, meaning another kind of operation, counts as no match.
    const auto size3 = [&](auto* o) { return o != nullptr && o->size == 3; };
    const auto* box = op.get_if<op::BoxBlur>();
    if ((box && box->radius == 1) || size3(op.get_if<op::MedianFilter>()) ||
        size3(op.get_if<op::MaxFilter>()) || size3(op.get_if<op::MinFilter>()) ||
        op.is<op::Equalize>() || op.is<op::Eval>()) {
      // Plan kind 1 asks for the row grid, and any other kind clears the flags word.
      w[3] = *in.rgb_plan_kind == 1u ? ROW_GRID : 0;
      if (op.is<op::Eval>()) w[2] = 0;
    }
  }
  // These bits are added with OR because gpu_transform_words may already have set bit 0 for I16N,
  // and an assignment would lose it. An absent plan kind compares unequal to 1 and adds nothing.
  if (op.is<op::Transform>()) {
    if (in.rgb_plan_kind == 1u) w[3] |= ROW_GRID;
    if (in.la_plan_kind == 1u) w[3] |= 32;
  }
  if (f.packed_luma_transform && op.is<op::Transform>()) w[3] |= 8;
  if (f.sharpness_l_native_switch && op.is<op::Sharpness>()) {
    // The grid depends on the adapter's workgroup limit, so the same image may get a different
    // flag on another device.
    auto grid = plan_sharpness_l_dispatch(in.width, in.height, in.max_workgroups);
    if (!grid) return fail(grid.error());
    w[3] = grid->row_grid ? ROW_GRID : 0;
  }
  return {};
}

}  // namespace

std::uint32_t gpu_resize_channels(std::uint32_t mode_code) {
  const bool narrow =
      mode_code == gpu_mode::L || mode_code == gpu_mode::LA || mode_code == gpu_mode::RGB;
  return narrow ? gpu_mode_row(mode_code).bands : 4;
}

std::uint32_t gpu_f32_word(double v) {
  return std::bit_cast<std::uint32_t>(raster::traits::f64_to_f32(v));
}

std::uint32_t gpu_factor_word(double f) {
  const float s = raster::traits::f64_to_f32(f);
  // Testing the double alone is not enough: 1e300 is finite, but its single is infinite and
  // becomes 0 here.
  return std::isfinite(f) && std::isfinite(s) ? std::bit_cast<std::uint32_t>(s) : 0u;
}

std::uint32_t gpu_fixed_16_16(double v) {
  // fma rounds only once, after the addition, and floor keeps the rounding direction the same for
  // negatives. A v of -1.5 gives -98304, whose low 32 bits are 0xFFFE8000.
  const double f = std::floor(std::fma(v, 65536.0, 0.5));
  std::int64_t i = 0;
  // NaN and both limits are handled before the cast, which is undefined outside the 64-bit range.
  // The upper literal rounds to 2 to the 63rd as a double, so equality must saturate too.
  if (std::isnan(f)) i = 0;
  else if (f >= 9223372036854775807.0) i = std::numeric_limits<std::int64_t>::max();
  else if (f <= -9223372036854775808.0) i = std::numeric_limits<std::int64_t>::min();
  else i = static_cast<std::int64_t>(f);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(i));
}

bool gpu_transform_uses_geometry(const PipelineOp& op, std::optional<Mode> mode,
                                 std::uint32_t w, std::uint32_t h) {
  const auto* t = op.get_if<op::Transform>();
  // The exactness test is reached only for a non-affine Transform, since the earlier conditions
  // short-circuit.
  return t != nullptr && t->method != TransformMethod::Affine &&
         !gpu_projective_uniform_is_exact(op, mode, w, h);
}

bool gpu_transform_uses_geometry(std::span<const std::uint8_t> known, std::size_t i,
                                 const PipelineOp& op, std::optional<Mode> mode,
                                 std::uint32_t w, std::uint32_t h) {
  // A decision already made for the chunk wins over a fresh test. An empty or short list falls
  // through to the calculation.
  if (i < known.size()) return known[i] != 0;
  return gpu_transform_uses_geometry(op, mode, w, h);
}

Result<std::vector<std::uint32_t>> gpu_param_words(const PipelineOp& op,
                                                   const ParamWordsInput& in) {
  // The header must exist before any writer runs, because writers assign to its words by index.
  std::vector<std::uint32_t> w = {in.width, in.height, in.mode_code, 0};
  const GpuWordsFn words = gpu_op(op).words;
  if (words == nullptr) {
    gpu_append_params(op, w);
  } else if (auto r = words(op, in, w); !r) {
    return fail(r.error());
  }
  // Has to follow the writer, whose flags it may replace or extend, and precede the extent words,
  // which must come last for every operation.
  if (auto r = layout_header(op, in, w); !r) return fail(r.error());
  w.push_back(in.out_width);
  w.push_back(in.out_height);
  return w;
}

// ---- the operations' own words ---------------------------------------------------

Result<void> gpu_transpose_words(const PipelineOp& op, const ParamWordsInput& in,
                                 std::vector<std::uint32_t>& w) {
  // A 640 × 480 image rotated by 90 degrees carries 480 and 640 in its header; other methods keep
  // the input size already there.
  if (swaps_axes(op.get_if<op::Transpose>()->method)) {
    w[0] = in.out_width;
    w[1] = in.out_height;
  }
  gpu_append_params(op, w);
  return {};
}

Result<void> gpu_reduce_words(const PipelineOp& op, const ParamWordsInput& in,
                              std::vector<std::uint32_t>& w) {
  // These average their four bytes as plain bands, as CMYK's are: no premultiplying.
  if (mode_in(mode_of(in), {Mode::PA, Mode::La, Mode::RGBa, Mode::RGBX})) w[2] = gpu_mode::CMYK;
  gpu_append_params(op, w);
  return {};
}

Result<void> gpu_autocontrast_words(const PipelineOp& op, const ParamWordsInput& in,
                                    std::vector<std::uint32_t>& w) {
  return autocontrast_words(*op.get_if<op::Autocontrast>(), in, w);
}

Result<void> gpu_equalize_masked_words(const PipelineOp&, const ParamWordsInput& in,
                                       std::vector<std::uint32_t>& w) {
  // Nothing is appended: the presence of a mask in the flags word is all this writer adds.
  w[3] = in.second != nullptr ? 1 : 0;
  return {};
}

Result<void> gpu_color_lut_words(const PipelineOp& op, const ParamWordsInput& in,
                                 std::vector<std::uint32_t>& w) {
  // The lookup can change the number of channels, so the header carries the mode code after the
  // operation instead of the running one.
  w[2] = gpu_mode_after_op(in.mode_code, op);
  color_lut_words(*op.get_if<op::Color3DLut>(), w);
  return {};
}

Result<void> gpu_resize_words(const PipelineOp& op, const ParamWordsInput& in,
                              std::vector<std::uint32_t>& w) {
  const auto& r = *op.get_if<op::Resize>();
  // Only filtered resizes of wide modes need a proven marker. Nearest copies samples without
  // summing them, so it takes the ordinary header even for wide modes.
  if (r.filter != ResampleFilter::Nearest && gpu_mode_is_wide(in.mode_code))
    return typed_resize_words(r, in, w);
  resize_words(r.filter, r.width, r.height, in, w);
  return {};
}

Result<void> gpu_resize_box_words(const PipelineOp& op, const ParamWordsInput& in,
                                  std::vector<std::uint32_t>& w) {
  const auto& b = *op.get_if<op::ResizeBox>();
  // Only the output size, channels and pass are sent; the source box is not among these words.
  resize_words(b.filter, b.width, b.height, in, w);
  return {};
}

Result<void> gpu_fit_words(const PipelineOp& op, const ParamWordsInput& in,
                           std::vector<std::uint32_t>& w) {
  const auto& f = *op.get_if<op::Fit>();
  resize_words(f.filter, f.width, f.height, in, w);
  return {};
}

Result<void> gpu_pad_words(const PipelineOp& op, const ParamWordsInput& in,
                           std::vector<std::uint32_t>& w) {
  return pad_words(op, in, w);
}

Result<void> gpu_transform_words(const PipelineOp& op, const ParamWordsInput& in,
                                 std::vector<std::uint32_t>& w) {
  // Set before layout_header runs, which adds its Transform bits to this one.
  if (mode_of(in) == Mode::I16N) w[3] = 1;
  transform_words(op, *op.get_if<op::Transform>(), in, w);
  return {};
}

Result<void> gpu_paste_words(const PipelineOp& op, const ParamWordsInput& in,
                             std::vector<std::uint32_t>& w) {
  gpu_append_params(op, w);
  // The flags live in the header, so setting them after the append does not shift the parameter
  // words.
  w[3] = paste_flags(*op.get_if<op::Paste>(), mode_of(in));
  return {};
}

Result<void> gpu_contrast_words(const PipelineOp& op, const ParamWordsInput& in,
                                std::vector<std::uint32_t>& w) {
  gpu_append_params(op, w);
  // The midpoint cannot be worked out from the operation alone, so its absence is an error and not
  // a default. When present it follows the parameter words as a value from 0 to 255.
  if (!in.contrast_midpoint)
    return fail(ZudError::value("GPU Contrast is missing its scalar midpoint"));
  w.push_back(*in.contrast_midpoint);
  return {};
}

}  // namespace quarne::compute::pool_gpu

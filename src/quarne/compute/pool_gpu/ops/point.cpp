// The GPU rows of the point, colour and table operations: one sample in,
// one sample out (or a whole-image table built from a histogram).
#include <cmath>

#include "quarne/compute/contracts.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/param_words.h"
#include "quarne/raster/traits/primitive.h"

namespace quarne::compute::pool_gpu {
namespace {

using S = GpuShader;
using E = GpuModeEffect;
using Words = std::vector<std::uint32_t>;
using raster::traits::f64_to_f32;

// ---- parameter words ----

void convert_params(const PipelineOp& op, Words& w) {
  // The 0 also covers a target that has no word. convert_contract repeats this lookup and returns
  // false for such a target, so the two must keep using the same function.
  w.push_back(gpu_convert_target_word(op.get_if<op::Convert>()->target).value_or(0));
}
void posterize_params(const PipelineOp& op, Words& w) {
  w.push_back(op.get_if<op::Posterize>()->bits);
}
void solarize_params(const PipelineOp& op, Words& w) {
  w.push_back(op.get_if<op::Solarize>()->threshold);
}
void constant_params(const PipelineOp& op, Words& w) {
  w.push_back(op.get_if<op::Constant>()->value);
}
void extract_band_params(const PipelineOp& op, Words& w) {
  w.push_back(op.get_if<op::ExtractBand>()->band);
}
void autocontrast_params(const PipelineOp& op, Words& w) {
  w.push_back(gpu_f32_word(op.get_if<op::Autocontrast>()->cutoff));
}
void brightness_params(const PipelineOp& op, Words& w) {
  // Among the factors that brightness_contract accepts, only those at or below zero can lack an
  // integer form. The fallback 0 then stands for black, which is their result.
  w.push_back(gpu_brightness_factor_int(op.get_if<op::Brightness>()->factor).value_or(0));
}
template <class T>
void factor_params(const PipelineOp& op, Words& w) {
  w.push_back(gpu_factor_word(op.get_if<T>()->factor));
}

std::uint32_t rgb_word(const Rgb8& c) {
  // Red sits in the lowest byte and the top byte is a constant 255. The colour (255, 128, 0) packs
  // to 0xFF0080FF.
  return std::uint32_t{c.r} | (std::uint32_t{c.g} << 8) | (std::uint32_t{c.b} << 16) |
         (0xFFu << 24);
}
void colorize_params(const PipelineOp& op, Words& w) {
  const auto& o = *op.get_if<op::Colorize>();
  // The block is seven words long with or without a middle colour. When there is none, black fills
  // its slot and the last word is 0, which tells that case apart from a middle colour that happens
  // to equal black.
  w.insert(w.end(), {rgb_word(o.black), rgb_word(o.white), rgb_word(o.mid.value_or(o.black)),
                     o.blackpoint, o.midpoint, o.whitepoint, o.mid ? 1u : 0u});
}
void color_lut_params(const PipelineOp& op, Words& w) {
  const auto& o = *op.get_if<op::Color3DLut>();
  w.insert(w.end(), {o.size_x, o.size_y, o.size_z});
}
void put_data_params(const PipelineOp& op, Words& w) {
  const auto& o = *op.get_if<op::PutData>();
  // Absent data is written as a count of 0. A mode without a word is written as
  // GPU_NO_PIXEL_MODE_WORD, so it stays distinct from every mode that has one.
  w.insert(w.end(), {static_cast<std::uint32_t>(o.data ? o.data->size() : 0), gpu_pixel_mode_word(o.mode).value_or(GPU_NO_PIXEL_MODE_WORD)});
}
void put_alpha_params(const PipelineOp& op, Words& w) {
  const auto& o = *op.get_if<op::PutAlpha>();
  w.insert(w.end(), {o.alpha, gpu_pixel_mode_word(o.mode).value_or(GPU_NO_PIXEL_MODE_WORD)});
}
void put_alpha_data_params(const PipelineOp& op, Words& w) {
  // The leading 0 holds the place where put_alpha_params writes its constant alpha, so the mode is
  // the second word for both operations.
  w.insert(w.end(), {0u, gpu_pixel_mode_word(op.get_if<op::PutAlphaData>()->mode)
                             .value_or(GPU_NO_PIXEL_MODE_WORD)});
}

// ---- contracts: the parameters the shaders reproduce exactly ----

// The shaders write the first nine targets, without dithering or a matrix.
bool convert_contract(const PipelineOp& op) {
  const auto& o = *op.get_if<op::Convert>();
  return gpu_convert_target_word(o.target).has_value() && !o.dither && !o.matrix;
}
bool colorize_contract(const PipelineOp& op) {
  const auto& o = *op.get_if<op::Colorize>();
  // The points must not descend, though equal ones pass. The midpoint counts only when a middle
  // colour is set: 10, 5, 200 is refused with one and accepted without.
  if (o.blackpoint > o.whitepoint) return false;
  return !o.mid || (o.blackpoint <= o.midpoint && o.midpoint <= o.whitepoint);
}
// A factor <= 0 gives black; any other must replay in integers.
bool brightness_contract(const PipelineOp& op) {
  const double f = op.get_if<op::Brightness>()->factor;
  // The finiteness test comes first because negative infinity would otherwise pass as a factor at
  // or below zero.
  return std::isfinite(f) && (f <= 0.0 || gpu_brightness_factor_int(f).has_value());
}
template <class T>
bool single_factor_contract(const PipelineOp& op) {
  const double f = op.get_if<T>()->factor;
  // The factor is stored as a double but must also be finite in single precision. A value such as
  // 1e39 is a finite double beyond the largest float, so the second test refuses it.
  return std::isfinite(f) && std::isfinite(f64_to_f32(f));
}

bool lut_mode_ok(Mode m) {
  return m == Mode::RGB || m == Mode::RGBA || m == Mode::CMYK;
}
bool color_lut_contract(const PipelineOp& op) {
  const auto& o = *op.get_if<op::Color3DLut>();
  // Each axis needs 2 to 65 points. Two is the least that gives an interval to interpolate over,
  // and the upper bound limits an accepted table to 65 × 65 × 65 × 4 = 1098500 values.
  for (std::uint32_t s : {o.size_x, o.size_y, o.size_z})
    if (s < 2 || s > 65) return false;
  if (o.channels != 3 && o.channels != 4) return false;
  // This null test must stay ahead of the size comparison and the loop, which both dereference the
  // table.
  if (!o.table) return false;
  // Widening the first factor makes the whole product 64-bit. A table of 33 × 33 × 33 points with
  // 3 channels must hold exactly 107811 values; a longer one is refused as well as a shorter one.
  const std::uint64_t expected = std::uint64_t{o.size_x} * o.size_y * o.size_z * o.channels;
  if (o.table->size() != expected) return false;
  // One NaN or infinity anywhere refuses the whole table. The scan reads every value of an
  // accepted table, so each call costs time in proportion to its size; it runs after the cheap
  // size tests for that reason.
  for (double v : *o.table)
    if (!std::isfinite(v)) return false;
  // lut_target switches over the same three modes, so a table that passes here always has a target
  // there. A mode added to one needs adding to the other.
  return lut_mode_ok(o.source_mode) && lut_mode_ok(o.target_mode);
}
// The shader knows the alpha of the first seven modes.
template <class T>
bool put_alpha_contract(const PipelineOp& op) {
  const auto word = gpu_pixel_mode_word(op.get_if<T>()->mode);
  // The presence test guards the dereference. It also refuses a mode for which the parameter
  // writers would send GPU_NO_PIXEL_MODE_WORD.
  return word && *word < 7;
}

std::optional<Mode> convert_target(const PipelineOp& op) {
  // The batch's current mode is not known here, so a conversion to the mode the image already has
  // still yields a Target step from gpu_mode_step.
  return op.get_if<op::Convert>()->target;
}

// A colour table leaves RGB, RGBA or CMYK as it was built for; any other
// target keeps the mode.
std::optional<Mode> lut_target(const PipelineOp& op) {
  switch (op.get_if<op::Color3DLut>()->target_mode) {
    case Mode::RGB: return Mode::RGB;
    case Mode::RGBA: return Mode::RGBA;
    case Mode::CMYK: return Mode::CMYK;
    // With no target, gpu_mode_step returns its default step, which is Keeps.
    default: return std::nullopt;
  }
}

// The native byte stages: inverting is solarizing from threshold 0.
std::optional<std::uint32_t> threshold_zero(const PipelineOp&) { return 0; }
std::optional<std::uint32_t> solarize_threshold(const PipelineOp& op) {
  return op.get_if<op::Solarize>()->threshold;
}
std::optional<std::uint32_t> posterize_bits(const PipelineOp& op) {
  return op.get_if<op::Posterize>()->bits;
}
// This stage runs the same shader as SOLARIZE_BYTES and differs only in the extra word. Every byte
// is at or above threshold 0, so each one is inverted: 200 becomes 55.
constexpr GpuByteStage INVERT_BYTES{"__internal_solarize_native_bytes", "solarize.wgsl",
                                    threshold_zero};
constexpr GpuByteStage SOLARIZE_BYTES{"__internal_solarize_native_bytes", "solarize.wgsl",
                                      solarize_threshold};
constexpr GpuByteStage POSTERIZE_BYTES{"__internal_posterize_native_bytes", "posterize.wgsl",
                                       posterize_bits};

// A row without a contract is accepted by gpu_contract_holds for every parameter set, so a new
// parameter that its shader cannot reproduce needs a contract here. A row with E::Target also
// needs its target function, since gpu_mode_step treats a missing one as keeping the mode. The
// initialisers must follow the member order of GpuOp, as C++ requires.
constexpr GpuOp ROWS[] = {
    {.kind = OpKind::Invert, .shader = S::Plain, .byte_stage = &INVERT_BYTES},
    {.kind = OpKind::InvertChops, .shader = S::Plain, .byte_stage = &INVERT_BYTES},
    {.kind = OpKind::Posterize, .shader = S::Plain, .flags = GPU_NOT_ON_ALPHA,
     .byte_stage = &POSTERIZE_BYTES, .params = posterize_params},
    {.kind = OpKind::Solarize, .shader = S::Plain, .flags = GPU_NOT_ON_ALPHA,
     .byte_stage = &SOLARIZE_BYTES, .params = solarize_params},
    {.kind = OpKind::Brightness, .shader = S::Plain, .params = brightness_params,
     .contract = brightness_contract},
    {.kind = OpKind::Contrast, .shader = S::Plain, .words = gpu_contrast_words,
     .flags = GPU_READS_INPUT_MEAN, .params = factor_params<op::Contrast>,
     .contract = single_factor_contract<op::Contrast>},
    {.kind = OpKind::ColorSaturation, .shader = S::Plain,
     .params = factor_params<op::ColorSaturation>,
     .contract = single_factor_contract<op::ColorSaturation>},
    {.kind = OpKind::Grayscale, .shader = S::Plain, .effect = E::Grey,
     .flags = GPU_ENDS_PACKED_LUMA | GPU_CHANGES_MODE},
    {.kind = OpKind::Constant, .shader = S::Plain, .effect = E::Grey,
     .flags = GPU_ENDS_PACKED_LUMA | GPU_CHANGES_MODE, .params = constant_params},
    {.kind = OpKind::ExtractBand, .shader = S::Plain, .effect = E::Grey,
     .flags = GPU_ENDS_PACKED_LUMA | GPU_CHANGES_MODE, .params = extract_band_params},
    {.kind = OpKind::Convert, .shader = S::Plain, .effect = E::Target, .target = convert_target,
     .flags = GPU_CHANGES_MODE, .params = convert_params, .contract = convert_contract},
    {.kind = OpKind::ConvertLab, .shader = S::Plain, .effect = E::Rgb,
     .flags = GPU_RGB_STORAGE_ONLY | GPU_CHANGES_MODE},
    {.kind = OpKind::Colorize, .shader = S::Plain, .effect = E::Rgb,
     .flags = GPU_GREY_STORAGE_ONLY | GPU_CHANGES_MODE, .params = colorize_params,
     .contract = colorize_contract},
    {.kind = OpKind::RemapPalette, .shader = S::Plain, .flags = GPU_GREY_STORAGE_ONLY},
    {.kind = OpKind::PutAlpha, .shader = S::Plain, .effect = E::PutAlpha,
     .flags = GPU_CHANGES_MODE, .params = put_alpha_params, .contract = put_alpha_contract<op::PutAlpha>},
    {.kind = OpKind::PutAlphaData, .shader = S::Plain, .effect = E::PutAlpha,
     .flags = GPU_CHANGES_MODE, .params = put_alpha_data_params, .contract = put_alpha_contract<op::PutAlphaData>},
    {.kind = OpKind::PutData, .shader = S::Plain, .params = put_data_params},
    {.kind = OpKind::EffectSpread, .shader = S::Plain},
    {.kind = OpKind::EffectNoise, .shader = S::Plain, .effect = E::Grey, .flags = GPU_CHANGES_MODE},
    {.kind = OpKind::Eval, .shader = S::Table},
    {.kind = OpKind::Color3DLut, .shader = S::Table, .effect = E::Target, .target = lut_target,
     .uniform_words = 11, .words = gpu_color_lut_words, .params = color_lut_params,
     .contract = color_lut_contract},
    {.kind = OpKind::Autocontrast, .shader = S::Histogram, .dispatches = 4,
     .words = gpu_autocontrast_words, .params = autocontrast_params},
    {.kind = OpKind::Equalize, .shader = S::Histogram, .dispatches = 3},
    {.kind = OpKind::EqualizeMasked, .shader = S::Histogram, .dispatches = 3,
     .words = gpu_equalize_masked_words},
};

}  // namespace

std::span<const GpuOp> point_gpu_ops() { return ROWS; }

}  // namespace quarne::compute::pool_gpu

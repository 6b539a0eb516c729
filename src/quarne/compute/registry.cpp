#include "quarne/compute/registry.h"

#include <array>

#include "common/format.h"
#include "quarne/compute/contracts.h"
#include "quarne/compute/pool_cpu/entries.h"
#include "quarne/compute/pool_gpu/shaders.h"
#include "quarne/compute/pool_simd/crop.h"
#include "quarne/compute/pool_simd/flip.h"
#include "quarne/compute/pool_simd/offset.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/paste.h"
#include "quarne/compute/pool_simd/frame_resize.h"
#include "quarne/compute/pool_simd/reduce.h"
#include "quarne/compute/pool_simd/resize.h"
#include "quarne/compute/pool_simd/rotate.h"
#include "quarne/compute/pool_simd/sharpness.h"
#include "quarne/compute/pool_simd/spread.h"
#include "quarne/compute/pool_simd/transform.h"
#include "quarne/compute/pool_simd/transpose.h"

namespace quarne::compute::registry {
namespace {

// Key, shader file and CPU entry of every operation, in registration order.
// An operation whose CPU entry is not written yet has none here, so routing
// refuses it on the CPU instead of producing anything.
struct Row {
  std::string_view key;
  std::string_view shader_file;
  CpuOpFn cpu;
};

constexpr Row ROWS[] = {
    {"Resize", "resize_nearest.wgsl", pool_cpu::ops::resize::resize},
    {"Crop", "crop.wgsl", pool_cpu::geometry::crop},
    {"Rotate", "rotate.wgsl", pool_cpu::geometry::rotate},
    {"Transpose", "transpose.wgsl", pool_cpu::geometry::transpose},
    {"Thumbnail", "contain.wgsl", pool_cpu::ops::reduce::thumbnail},
    {"Reduce", "reduce.wgsl", pool_cpu::ops::reduce::reduce},
    {"Convert", "convert.wgsl", pool_cpu::ops::color::convert},
    {"ConvertLab", "rgb_to_lab.wgsl", pool_cpu::ops::color::convert_lab},
    {"RemapPalette", "remap_palette.wgsl", pool_cpu::ops::color::remap_palette},
    {"Filter3x3", "filter_3x3.wgsl", pool_cpu::ops::filter::filter3x3},
    {"Filter5x5", "filter_5x5.wgsl", pool_cpu::ops::filter::filter5x5},
    {"GaussianBlur", "gaussian_blur.wgsl", pool_cpu::ops::filter::gaussian_blur},
    {"BoxBlur", "box_blur.wgsl", pool_cpu::ops::filter::box_blur},
    {"MedianFilter", "median_filter.wgsl", pool_cpu::ops::filter::median_filter},
    {"MaxFilter", "max_filter.wgsl", pool_cpu::ops::filter::max_filter},
    {"MinFilter", "min_filter.wgsl", pool_cpu::ops::filter::min_filter},
    {"RankFilter", "rank_filter.wgsl", pool_cpu::ops::filter::rank_filter},
    {"Autocontrast", "autocontrast.wgsl", pool_cpu::ops::imageops::autocontrast},
    {"Equalize", "equalize.wgsl", pool_cpu::ops::imageops::equalize},
    {"Invert", "invert.wgsl", pool_cpu::ops::effects::invert},
    {"Flip", "flip.wgsl", pool_cpu::ops::imageops::flip},
    {"Mirror", "mirror.wgsl", pool_cpu::ops::imageops::mirror},
    {"Posterize", "posterize.wgsl", pool_cpu::ops::effects::posterize},
    {"Solarize", "solarize.wgsl", pool_cpu::ops::effects::solarize},
    {"Grayscale", "grayscale.wgsl", pool_cpu::ops::imageops::grayscale},
    {"Colorize", "colorize.wgsl", pool_cpu::ops::imageops::colorize},
    {"Contain", "contain.wgsl", pool_cpu::ops::fit::contain},
    {"Cover", "cover.wgsl", pool_cpu::ops::fit::cover},
    {"Fit", "fit.wgsl", pool_cpu::ops::fit::fit},
    {"Pad", "pad.wgsl", pool_cpu::ops::imageops::pad},
    {"Scale", "scale.wgsl", pool_cpu::ops::fit::scale},
    {"Expand", "expand.wgsl", pool_cpu::ops::imageops::expand},
    {"CropBorder", "crop_border.wgsl", pool_cpu::ops::imageops::crop_border},
    {"Add", "add.wgsl", pool_cpu::ops::chops::add},
    {"Subtract", "subtract.wgsl", pool_cpu::ops::chops::subtract},
    {"Multiply", "multiply.wgsl", pool_cpu::ops::chops::multiply},
    {"Screen", "screen.wgsl", pool_cpu::ops::chops::screen},
    {"Darker", "darker.wgsl", pool_cpu::ops::chops::darker},
    {"Lighter", "lighter.wgsl", pool_cpu::ops::chops::lighter},
    {"Difference", "difference.wgsl", pool_cpu::ops::chops::difference},
    {"Overlay", "overlay.wgsl", pool_cpu::ops::chops::overlay},
    {"HardLight", "hard_light.wgsl", pool_cpu::ops::chops::hard_light},
    {"SoftLight", "soft_light.wgsl", pool_cpu::ops::chops::soft_light},
    {"AddModulo", "add_modulo.wgsl", pool_cpu::ops::chops::add_modulo},
    {"SubtractModulo", "subtract_modulo.wgsl", pool_cpu::ops::chops::subtract_modulo},
    {"LogicalAnd", "logical_and.wgsl", pool_cpu::ops::chops::logical_and},
    {"LogicalOr", "logical_or.wgsl", pool_cpu::ops::chops::logical_or},
    {"LogicalXor", "logical_xor.wgsl", pool_cpu::ops::chops::logical_xor},
    {"Constant", "constant.wgsl", pool_cpu::ops::effects::constant},
    {"Offset", "offset.wgsl", pool_cpu::ops::chops::offset},
    {"Duplicate", "duplicate.wgsl", pool_cpu::ops::effects::duplicate},
    {"InvertChops", "invert_chops.wgsl", pool_cpu::ops::effects::invert_chops},
    {"Brightness", "brightness.wgsl", pool_cpu::ops::enhance::brightness},
    {"Contrast", "contrast.wgsl", pool_cpu::ops::enhance::contrast},
    {"ColorSaturation", "color_saturation.wgsl", pool_cpu::ops::enhance::color_saturation},
    {"Sharpness", "sharpness.wgsl", pool_cpu::ops::enhance::sharpness},
    {"EffectSpread", "effect_spread.wgsl", pool_cpu::ops::effects::effect_spread},
    {"Paste", "paste.wgsl", pool_cpu::ops::effects::paste},
    {"AlphaComposite", "alpha_composite.wgsl", pool_cpu::ops::effects::alpha_composite},
    {"Merge", "merge.wgsl", pool_cpu::ops::effects::merge},
    {"BlendModule", "blend_module.wgsl", pool_cpu::ops::effects::blend_module},
    {"CompositeModule", "composite_module.wgsl", pool_cpu::ops::effects::composite_module},
    {"Eval", "eval.wgsl", pool_cpu::ops::effects::eval},
    {"EffectNoise", "effect_noise.wgsl", pool_cpu::ops::effects::effect_noise},
    {"Transform", "transform.wgsl", pool_cpu::ops::effects::transform},
    {"PutPixel", "put_pixel.wgsl", pool_cpu::ops::effects::put_pixel},
    {"PutData", "put_data.wgsl", pool_cpu::ops::effects::put_data},
    {"Color3DLut", "color_3dlut.wgsl", pool_cpu::ops::color_lut::color3d_lut},
    {"PutAlpha", "put_alpha.wgsl", pool_cpu::ops::put_alpha::put_alpha},
    {"PutAlphaData", "put_alpha_data.wgsl", pool_cpu::ops::put_alpha::put_alpha_data},
    {"ExtractBand", "extract_band.wgsl", pool_cpu::ops::imageops::extract_band},
    {"DrawLine", "draw.wgsl", draw::draw_line},
    {"DrawRectangle", "draw.wgsl", draw::draw_rectangle},
    {"DrawRoundedRect", "draw.wgsl", draw::draw_rounded_rect},
    {"DrawEllipse", "draw.wgsl", draw::draw_ellipse},
    {"DrawCircle", "draw.wgsl", draw::draw_circle},
    {"DrawPolygon", "draw.wgsl", draw::draw_polygon},
    {"DrawArc", "draw.wgsl", draw::draw_arc},
    {"DrawChord", "draw.wgsl", draw::draw_chord},
    {"DrawPieslice", "draw.wgsl", draw::draw_pieslice},
    {"DrawPoint", "draw.wgsl", draw::draw_point},
};
static_assert(std::size(ROWS) == 81);

constexpr auto make_key_table() {
  std::array<KeyRow, std::size(ROWS)> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = {ROWS[i].key, ROWS[i].shader_file};
  return t;
}
constexpr auto KEY_TABLE = make_key_table();

Result<RegistryMap> register_all() {
  RegistryMap map;
  map.reserve(std::size(ROWS));
  for (const Row& r : ROWS) {
    OpEntry e;
    // A shader file is only named once its text is embedded.
    if (auto src = pool_gpu::embedded_shader(r.shader_file)) {
      e.shader_file = r.shader_file;
      e.shader_source = *src;
    }
    e.cpu = r.cpu;
    map.emplace(r.key, e);
  }
  for (const pool_simd::SimdOp* row : pool_simd::simd_ops()) {
    if (auto r = simd_set(map, variant_key(static_cast<std::size_t>(row->kind)), row->run); !r)
      return fail(r.error());
  }
  return map;
}

const Result<RegistryMap>& cell() {
  // Function-local static: one build; concurrent first callers wait for it.
  static const Result<RegistryMap> value = register_all();
  return value;
}

Result<const OpEntry*> lookup(std::string_view key) {
  auto reg = registry();
  if (!reg) return fail(reg.error());
  auto it = (*reg)->find(key);
  if (it == (*reg)->end()) return nullptr;
  return &it->second;
}

}  // namespace

std::span<const KeyRow> key_table() { return KEY_TABLE; }

Result<const RegistryMap*> registry() {
  const auto& c = cell();
  if (!c) return fail(c.error());
  return &*c;
}

Result<void> simd_set(RegistryMap& map, std::string_view key, SimdOpFn adapter) {
  auto it = map.find(key);
  if (it == map.end())
    return fail(ZudError::internal(common::format("SIMD key not registered: {}", key)));
  it->second.simd = adapter;
  return {};
}

Result<raster::DynamicImage> execute_cpu(const PipelineOp& op, const raster::DynamicImage& image,
                                         const std::optional<std::string>& mode) {
  std::string_view key = variant_key(op);
  auto entry = lookup(key);
  if (!entry) return fail(entry.error());
  if (*entry == nullptr) return fail(ZudError::value(common::format("CPU: unknown op {}", key)));
  if ((*entry)->cpu == nullptr)
    return fail(ZudError::value(common::format("CPU: no impl for {}", key)));
  return (*entry)->cpu(image, op, mode);
}

Result<bool> cpu_supports(const PipelineOp& op) {
  auto entry = lookup(variant_key(op));
  if (!entry) return fail(entry.error());
  return *entry != nullptr && (*entry)->cpu != nullptr;
}

Result<bool> simd_supports(const PipelineOp& op) {
  auto entry = lookup(variant_key(op));
  if (!entry) return fail(entry.error());
  return *entry != nullptr && (*entry)->simd != nullptr;
}

Result<bool> gpu_supports(const PipelineOp& op) {
  // Targets the shaders cannot write, refused before the registry is built.
  if (const auto* m = op.get_if<op::Merge>()) {
    static constexpr std::string_view REFUSED[] = {"1",    "F",     "I",     "P",    "LAB",
                                                   "I;16", "I;16L", "I;16B", "I;16N"};
    for (auto r : REFUSED)
      if (m->mode_text == r) return false;
  }
  if (!op.is<op::Filter3x3>() && !op.is<op::Filter5x5>() && !gpu_shader_contract_is_supported(op))
    return false;
  auto entry = lookup(variant_key(op));
  if (!entry) return fail(entry.error());
  return *entry != nullptr && (*entry)->shader_file.has_value();
}

}  // namespace quarne::compute::registry

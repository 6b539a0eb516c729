#include "quarne/compute/tracked_mode.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "quarne/checked_dims.h"
#include "quarne/image/image.h"
#include "quarne/image/prediction.h"

namespace quarne::compute {
namespace {

constexpr std::array<std::string_view, 12> PIXEL_MODE_NAMES = {
    "L", "LA", "RGB", "RGBA", "P", "PA", "CMYK", "1", "YCbCr", "HSV", "I", "F"};
constexpr std::array<std::string_view, 11> CONVERT_KIND_NAMES = {
    "L", "LA", "RGB", "RGBA", "CMYK", "YCbCr", "HSV", "I", "F", "P", "1"};

std::optional<std::string> pixel_mode_name(std::uint32_t m) {
  if (m >= PIXEL_MODE_NAMES.size()) return std::nullopt;
  return std::string(PIXEL_MODE_NAMES[m]);
}

// The mode of the image that receives an alpha band; the batch tracks only
// the put-alpha modes below "1" (L to CMYK).
std::optional<std::string> alpha_target_mode(PixelMode m) {
  if (m.code() >= PixelMode::One) return std::nullopt;
  return put_alpha_mode(m);
}

// The kinds whose result may have a mode other than their input's.
constexpr auto MODE_SETTERS = op_kind_set(
    {OpKind::Convert, OpKind::ConvertLab, OpKind::Grayscale, OpKind::Constant, OpKind::EffectNoise,
     OpKind::ExtractBand, OpKind::Colorize, OpKind::Merge, OpKind::Color3DLut, OpKind::PutAlpha,
     OpKind::PutAlphaData, OpKind::CompositeModule, OpKind::Equalize, OpKind::EqualizeMasked});

}  // namespace

bool keeps_tracked_mode(const PipelineOp& op) { return !MODE_SETTERS[op.index()]; }

std::optional<std::string> operation_target_mode(const PipelineOp& op) {
  switch (op.kind()) {
    case OpKind::Convert: {
      const auto kind = static_cast<std::size_t>(op.get_if<op::Convert>()->target);
      if (kind >= CONVERT_KIND_NAMES.size()) return std::nullopt;
      return std::string(CONVERT_KIND_NAMES[kind]);
    }
    case OpKind::ConvertLab: return "LAB";
    case OpKind::Grayscale:
    case OpKind::Constant:
    case OpKind::EffectNoise:
    case OpKind::ExtractBand: return "L";
    case OpKind::Colorize: return "RGB";
    case OpKind::Merge: return op.get_if<op::Merge>()->mode_text;
    case OpKind::Color3DLut: return pixel_mode_name(op.get_if<op::Color3DLut>()->target_mode.code());
    case OpKind::PutAlpha: return alpha_target_mode(op.get_if<op::PutAlpha>()->mode);
    case OpKind::PutAlphaData: return alpha_target_mode(op.get_if<op::PutAlphaData>()->mode);
    default: return std::nullopt;
  }
}

TrackedMode tracked_mode_after_op(const PipelineOp& op, const TrackedMode& mode) {
  if (keeps_tracked_mode(op)) return mode;
  if (const auto* c = op.get_if<op::CompositeModule>()) {
    // The operand's mode; a failure to tell it leaves nothing known.
    if (!c->image) return std::nullopt;
    auto m = mode_text_of(*c->image);
    if (!m) return std::nullopt;
    return std::string(*m);
  }
  if (auto t = operation_target_mode(op)) return t;
  if ((op.is<op::Equalize>() || op.is<op::EqualizeMasked>()) && mode && (*mode == "P" || *mode == "PA"))
    return "RGB";
  return mode;
}

TrackedMode initial_tracked_mode(const raster::DynamicImage&, std::span<const PipelineOp> ops,
                              const TrackedMode& mode) {
  if (!mode) return std::nullopt;
  if (*mode == "PA") return mode;
  if (ops.empty()) return mode;
  if (const auto* lut = ops.front().get_if<op::Color3DLut>())
    return pixel_mode_name(lut->source_mode.code());
  // Otherwise the mode as given: the CPU batch starts from it too, even
  // where the storage cannot hold it (the layouts then decline every
  // operation, and the CPU answers).
  return mode;
}

bool transpose_identity_can_reuse(const raster::DynamicImage& image) {
  const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
  if (pixels > MAX_PIXELS) return false;
  // pixels <= 2^28 and at most 16 bytes a pixel: no overflow.
  return pixels * image.bytes_per_pixel() == image.as_bytes().size();
}

}  // namespace quarne::compute

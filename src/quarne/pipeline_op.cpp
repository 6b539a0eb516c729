#include "quarne/pipeline_op.h"

namespace quarne {

PipelineOp::PipelineOp(const PipelineOp&) = default;
PipelineOp::PipelineOp(PipelineOp&&) noexcept = default;
PipelineOp& PipelineOp::operator=(const PipelineOp&) = default;
PipelineOp& PipelineOp::operator=(PipelineOp&&) noexcept = default;
PipelineOp::~PipelineOp() = default;

namespace {

// Each record's KIND must equal its position in the variant, so that
// kind(), the key table and the variant number never disagree.
template <std::size_t... I>
constexpr bool kinds_match_positions(std::index_sequence<I...>) {
  return ((static_cast<std::size_t>(
               std::variant_alternative_t<I, PipelineOp::Variant>::KIND) == I) &&
          ...);
}
static_assert(kinds_match_positions(std::make_index_sequence<OP_KIND_COUNT>{}));
static_assert(static_cast<std::size_t>(OpKind::DrawPoint) + 1 == OP_KIND_COUNT);

struct NamedMode {
  std::string_view name;
  PixelMode mode;
};

constexpr NamedMode MODE_NAMES[] = {
    {"L", PixelMode::L},       {"LA", PixelMode::LA},       {"RGB", PixelMode::RGB},
    {"RGBA", PixelMode::RGBA}, {"RGBa", PixelMode::RGBA},   {"RGBX", PixelMode::RGBA},
    {"P", PixelMode::P},       {"PA", PixelMode::PA},       {"CMYK", PixelMode::CMYK},
    {"1", PixelMode::One},     {"YCbCr", PixelMode::YCbCr}, {"HSV", PixelMode::HSV},
    {"I", PixelMode::I},       {"F", PixelMode::F},
};

}  // namespace

std::optional<PixelMode> PixelMode::from_name(std::string_view name) {
  for (const auto& m : MODE_NAMES) {
    if (m.name == name) return m.mode;
  }
  return std::nullopt;
}

std::optional<PixelMode> PixelMode::from_code(std::uint32_t code) {
  if (code >= COUNT) return std::nullopt;
  return PixelMode(static_cast<Value>(code));
}

}  // namespace quarne

// Bytecode contexts for a face: the configuration from its tables and size,
// uncached preparation for the scaler, and the per-mode cache of the loaders.
#include <algorithm>

#include "gastrel/font.h"
#include "gastrel/glyph/scaler.h"

namespace gastrel {

namespace {

std::vector<std::int32_t> cvt_values(const FontData& d) {
  std::vector<std::int32_t> v;
  if (!d.cvt) return v;
  v.reserve(d.cvt->size());
  for (const std::int16_t e : *d.cvt) v.push_back(std::int32_t{e} * 64);
  return v;
}

std::span<const std::uint8_t> bytes_or_empty(const std::optional<std::vector<std::uint8_t>>& b) {
  return b ? std::span<const std::uint8_t>(*b) : std::span<const std::uint8_t>();
}

}  // namespace

ContextConfig scaler::bytecode_config(const FontData& d, const ScaleRecord& r, std::uint8_t mode) {
  ContextConfig c;
  c.max_storage = d.maxp.maxStorage;
  c.max_function_defs = d.maxp.maxFunctionDefs;
  c.max_instruction_defs = d.maxp.maxInstructionDefs;
  c.max_stack = d.maxp.maxStackElements;
  c.glyph_count = d.maxp.numGlyphs;
  c.max_twilight_points = d.maxp.maxTwilightPoints;
  c.x_scale = r.x_scale;
  c.y_scale = r.y_scale;
  c.cvt_scale = r.scale;
  c.ppem = static_cast<std::int32_t>(r.ppem);
  c.x_ratio = r.x_ratio;
  c.y_ratio = r.y_ratio;
  c.point_size = static_cast<std::uint32_t>(r.point_size);
  c.version = d.interpreter_version;
  c.mode = mode;
  return c;
}

FontResult<ExecContext> scaler::prepare_native_bytecode_context(const FontData& d, const ScaleRecord& r,
                                                                std::uint8_t mode) {
  const auto cvt = cvt_values(d);
  return tt::hinter::prepare_context(cvt, bytes_or_empty(d.fpgm), bytes_or_empty(d.prep), bytecode_config(d, r, mode));
}

FontResult<std::shared_ptr<const ExecContext>> Font::bytecode_context_for_mode_with_pedantic(std::uint8_t mode,
                                                                                            bool pedantic) const {
  const FontData& d = *data;
  const ScaleRecord record = scaler::bytecode_record(d);
  auto prepare = [&](bool pedantic_flag) -> FontResult<std::shared_ptr<const ExecContext>> {
    ContextConfig config = scaler::bytecode_config(d, record, mode);
    config.pedantic = pedantic_flag;
    const auto cvt = cvt_values(d);
    auto ctx = tt::hinter::prepare_context(cvt, bytes_or_empty(d.fpgm), bytes_or_empty(d.prep), config);
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    return std::make_shared<const ExecContext>(std::move(*ctx));
  };
  if (pedantic) return prepare(true);
  if (!d.fpgm || !d.cvt) return std::shared_ptr<const ExecContext>();
  ContextSlot& slot = *bytecode_contexts.slots[std::min<std::uint8_t>(mode, 3)];
  std::lock_guard lock(slot.fill);
  if (!slot.filled) {
    auto made = prepare(false);
    if (made) {
      slot.context = std::move(*made);
    } else if (made.error().kind() == FontError::Kind::ContextAllocationFailed) {
      return std::unexpected(std::move(made.error()));  // may succeed next time
    } else {
      slot.error = std::move(made.error());
    }
    slot.filled = true;
  }
  if (slot.error) return std::unexpected(*slot.error);
  return slot.context;
}

}  // namespace gastrel

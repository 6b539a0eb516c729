// Preparing a context: the font program once, the control-value program for
// the size; and the per-face cache of prepared contexts.
#include <algorithm>

#include "gastrel/fixed.h"
#include "gastrel/tt/hinter/context.h"

namespace gastrel {

BytecodeContextCache::BytecodeContextCache() {
  for (auto& s : slots) s = std::make_shared<ContextSlot>();
}

FontResult<void> ExecContext::run_prep(std::span<const std::uint8_t> program, std::span<const std::int32_t> values) {
  gs = GraphicsState{};
  for (auto& v : cvt) v = fix_mul(v / 64, cvt_scale);
  for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = i < values.size() ? values[i] : 0;
  twilight = new_twilight_zone(twilight.n_points);
  stack.clear();
  prep = std::make_shared<const std::vector<std::uint8_t>>(program.begin(), program.end());
  glyph_program = {};
  ip = 0;
  code_range = initial_range = 0;
  gs.gep0 = gs.gep1 = gs.gep2 = 0;
  GlyphZone empty;
  if (auto r = run_program(empty); !r) return r;
  gs.reset_vectors();
  gs.period = 64;
  gs.phase = gs.threshold = 0;
  gs.unread_word = 68;
  gs.loop_count = 1;
  gs.rp0 = gs.rp1 = gs.rp2 = 0;
  gs.gep0 = gs.gep1 = gs.gep2 = 1;
  gs.round_state = 1;
  return {};
}

namespace tt::hinter {

FontResult<ExecContext> prepare_context(std::span<const std::int32_t> cvt, std::span<const std::uint8_t> fpgm,
                                        std::span<const std::uint8_t> prep, const ContextConfig& config) {
  auto made = ExecContext::new_with_context_allocation(config, cvt, fpgm);
  if (!made) return std::unexpected(std::move(made.error()));
  ExecContext& ctx = *made;
  if (!fpgm.empty()) {
    ctx.stack.clear();
    ctx.ip = 0;
    ctx.code_range = ctx.initial_range = 1;
    const GraphicsState saved = ctx.gs;
    GlyphZone empty;
    auto r = ctx.run_program(empty);
    ctx.gs = saved;
    if (!r) return std::unexpected(std::move(r.error()));
  }
  const std::vector<std::int32_t> storage = ctx.storage;
  if (auto r = ctx.run_prep(prep, storage); !r) return std::unexpected(std::move(r.error()));
  ctx.compat_flags = (config.mode == 1 || (ctx.gs.instruct_control & 4)) ? 0 : 4;
  ctx.call_stack.clear();
  ctx.stack.clear();
  return std::move(*made);
}

}  // namespace tt::hinter
}  // namespace gastrel

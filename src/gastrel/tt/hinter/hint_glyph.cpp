// Hinting one glyph: the glyph zone with its phantom points, the glyph
// program on a clone of the prepared context, and the hinted result.
#include <algorithm>

#include "gastrel/fixed.h"
#include "gastrel/tt/hinter/context.h"
#include "gastrel/tt/hinter/wrap.h"

namespace gastrel::tt::hinter {

namespace {

// Loads scaled points into a zone, lets the glyph program move them and writes them back into the
// same span. The org arrays are copied before the phantoms are snapped, so distances measured from
// org see the unrounded positions. After the run, compat_flags helps decide whether the moved or
// the computed phantoms are reported and which x origin is subtracted. The graphics state the
// program leaves behind then selects the dropout modes and the bits added to the first tag.
std::int32_t grid(std::int32_t v) { return wrap::mask(wrap::add(v, 32), ~63u); }

}  // namespace

// With scan_control off, or with a scan_type not listed here, the answer is mode 3 with flag 0x08.
std::pair<std::uint8_t, std::uint32_t> dropout_mode(const GraphicsState& gs) {
  if (gs.scan_control) {
    switch (gs.scan_type) {
      case 0: return {0, 0x20};
      case 1: return {1, 0x00};
      case 4: return {4, 0x30};
      case 5: return {5, 0x10};
      default: break;
    }
  }
  return {3, 0x08};
}

// Changes scaled in place, but not before the program has run, so a pedantic failure leaves it as
// it was. The prepared context is copied and stays unchanged for the next glyph.
FontResult<HintedGlyph> hint_glyph(std::span<SlotPoint> scaled, std::span<const SlotPoint> unscaled,
                                   std::span<const std::uint8_t> tag_list, std::span<const std::uint16_t> contour_ends,
                                   const HintMetrics& m, const ContextConfig& config,
                                   std::span<const std::uint8_t> instructions, const ExecContext& prepared,
                                   HintBudget* budget) {
  using wrap::add;
  using wrap::sub;
  const std::size_t n = scaled.size(), mu = unscaled.size(), total = n + 4;
  const bool composite = config.is_composite != 0, has_program = !instructions.empty();

  // 1. Phantom x positions.
  std::int32_t left = m.left_26_6, right = fix_mul(add(m.left, m.advance), config.x_scale);
  if (composite && !config.origin_relative && config.use_metrics_override) {
    left = config.override_left;
    right = config.override_right;
  }

  // 2, 3. Tags and the glyph zone.
  std::vector<std::uint8_t> tags(mu);
  for (std::size_t i = 0; i < mu; ++i) {
    tags[i] = i < tag_list.size() ? tag_list[i] : unscaled[i].tag;
    // Drops the touch bits, so what the components' own programs touched does not count as touched
    // in the composite's program.
    if (composite && has_program) tags[i] &= static_cast<std::uint8_t>(~0x18);
  }
  GlyphZone z;
  z.cur_x.resize(total);
  z.cur_y.resize(total);
  z.orus_x.assign(total, 0);
  z.orus_y.assign(total, 0);
  z.touch.assign(total, 0);
  for (std::size_t i = 0; i < std::min(mu, total); ++i) {
    // Moves tag bits 3-4 down to the touch bits and bit 0 to ON_CURVE; step 10 applies the
    // inverse.
    z.touch[i] = static_cast<std::uint8_t>(((tags[i] >> 3) & 3) | ((tags[i] & 1) ? ON_CURVE : 0));
  }
  for (std::size_t i = 0; i < n; ++i) {
    z.cur_x[i] = scaled[i].x;
    z.cur_y[i] = scaled[i].y;
    if (i < mu) {
      z.orus_x[i] = unscaled[i].x;
      z.orus_y[i] = unscaled[i].y;
    }
  }
  const std::int32_t top = fix_mul(m.top, config.y_scale), bottom = fix_mul(m.bottom, config.y_scale);
  // The phantoms follow the outline as left, right, top and bottom. In the origin-relative form
  // the left one sits at 0: edges at 64 and 704 become 0 and 640.
  const Vec2 cur_ph[4] = {config.origin_relative ? Vec2{0, 0} : Vec2{left, 0},
                          config.origin_relative ? Vec2{sub(right, m.left_26_6), 0} : Vec2{right, 0},
                          {0, top},
                          {0, bottom}};
  const Vec2 orus_ph[4] = {config.origin_relative ? Vec2{0, 0} : Vec2{m.left, 0},
                           config.origin_relative ? Vec2{m.advance, 0} : Vec2{add(m.left, m.advance), 0},
                           {0, m.top},
                           {0, m.bottom}};
  for (std::size_t k = 0; k < 4; ++k) {
    z.cur_x[n + k] = cur_ph[k].x;
    z.cur_y[n + k] = cur_ph[k].y;
    z.orus_x[n + k] = orus_ph[k].x;
    z.orus_y[n + k] = orus_ph[k].y;
  }
  z.org_x = z.cur_x;
  z.org_y = z.cur_y;
  z.contour_ends.assign(contour_ends.begin(), contour_ends.end());
  z.n_contours = static_cast<std::uint16_t>(contour_ends.size());
  // From 0xFFFC points on, n + 4 no longer fits in 16 bits and would wrap to a tiny count, so it
  // is capped.
  z.n_points = n >= 0xFFFC ? 0xFFFF : static_cast<std::uint16_t>(total);

  // 4. The clone.
  HintedGlyph out{{}, {}, prepared};
  ExecContext& ctx = out.context;
  if (composite) {
    // Composite points have no font-unit positions of their own here, so the scaled ones stand in,
    // and a scale of 1.0 keeps distances taken from them in pixels.
    z.orus_x = z.cur_x;
    z.orus_y = z.cur_y;
    ctx.is_composite = 1;
    ctx.x_scale = ctx.y_scale = 0x10000;
  } else {
    ctx.is_composite = 0;
  }
  ctx.pedantic = config.pedantic;

  // 5. Phantoms on the grid.
  z.cur_x[n] = grid(z.cur_x[n]);
  z.cur_x[n + 1] = grid(z.cur_x[n + 1]);
  z.cur_y[n + 2] = grid(z.cur_y[n + 2]);
  z.cur_y[n + 3] = grid(z.cur_y[n + 3]);

  // 6. The glyph program.
  if (has_program) {
    // Clears the two low bits, so the flags cannot start at 7, the value at which DELTAP moves no
    // points.
    ctx.compat_flags &= static_cast<std::uint8_t>(~3);
    if (config.reset_vectors) ctx.gs.reset_vectors();
    ctx.stack.clear();
    ctx.call_stack.clear();
    ctx.glyph_program = instructions;
    ctx.ip = 0;
    ctx.code_range = ctx.initial_range = 2;
    ctx.load_budget = budget;
    auto r = ctx.run_program(z);
    // The context is returned to the caller, so it must not keep a pointer to this load's budget.
    ctx.load_budget = nullptr;
    ctx.glyph_program = {};  // the caller's bytes do not outlive the call
    // Outside pedantic mode a failed program is not an error; the points stay where it had moved
    // them.
    if (!r && config.pedantic) return std::unexpected(std::move(r.error()));
  }

  // 7. Points.
  const bool hinted = (!has_program && composite) || ctx.compat_flags == 0;
  std::int32_t shift;
  if (!config.origin_relative) {
    shift = hinted ? z.cur_x[n] : m.left_26_6;
  } else if (composite) {
    shift = 0;
  } else {
    shift = ctx.compat_flags != 0 ? m.left_26_6 : z.cur_x[n];
  }
  for (std::size_t i = 0; i < n; ++i) {
    scaled[i].x = sub(z.cur_x[i], shift);
    scaled[i].y = z.cur_y[i];
  }

  // 8. Phantoms reported.
  if (hinted) {
    out.left_x = z.cur_x[n];
    out.right_x = z.cur_x[n + 1];
    out.top_y = z.cur_y[n + 2];
    out.bottom_y = z.cur_y[n + 3];
  } else {
    out.left_x = left;
    out.right_x = right;
    out.top_y = top;
    out.bottom_y = bottom;
  }
  out.advance = sub(out.right_x, out.left_x);

  // 9. Dropout control.
  const auto [mode, flags] = dropout_mode(ctx.gs);
  out.dropout_flags = flags;
  out.contour_modes.assign(contour_ends.size(), mode);
  // The first contour carries the low three bits of scan_type instead of the mode chosen above.
  if (has_program && !out.contour_modes.empty()) out.contour_modes[0] = ctx.gs.scan_type & 7;

  // 10. Tags with the touch and on-curve bits as the program left them.
  const std::size_t tag_count = std::min(n, mu);
  out.tags.resize(tag_count);
  for (std::size_t i = 0; i < tag_count; ++i) {
    const std::uint8_t t = z.touch[i];
    out.tags[i] = static_cast<std::uint8_t>((tags[i] & ~0x19) | ((t & 3) << 3) | ((t & ON_CURVE) ? 1 : 0));
  }
  // Puts scan_type in the top three bits and sets bit 2: a scan_type of 5 adds 0xA4.
  if (has_program && !out.tags.empty()) out.tags[0] |= static_cast<std::uint8_t>((ctx.gs.scan_type << 5) | 0x04);
  return out;
}

}  // namespace gastrel::tt::hinter

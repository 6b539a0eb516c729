// Runs bytecode from the input on a fixed small glyph: a header with the
// mode, the pedantic switch and maxp limits, then the control values, font
// program, control-value program and glyph program, each behind a 16-bit
// big-endian length. Every run ends in a result or an error, within budget.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_util.h"
#include "gastrel/tt/hinter/context.h"

using namespace gastrel;

namespace {

struct Reader {
  std::span<const std::uint8_t> in;
  std::uint8_t u8() {
    if (in.empty()) return 0;
    const std::uint8_t v = in[0];
    in = in.subspan(1);
    return v;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>((u8() << 8) | u8()); }
  std::span<const std::uint8_t> section() {
    const std::size_t n = std::min<std::size_t>(u16(), in.size());
    auto s = in.first(n);
    in = in.subspan(n);
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  Reader r{{bytes, size}};
  ContextConfig cfg;
  cfg.mode = r.u8() & 3;
  cfg.pedantic = r.u8() & 1;
  cfg.max_storage = r.u16();
  cfg.max_function_defs = std::max<std::uint16_t>(r.u16(), 64);
  cfg.max_instruction_defs = r.u16();
  cfg.max_stack = r.u16();
  cfg.max_twilight_points = r.u16();
  cfg.glyph_count = 100;
  cfg.ppem = r.u8();
  cfg.x_scale = cfg.y_scale = cfg.cvt_scale = cfg.ppem * 64 * 65536 / 2048;
  cfg.x_ratio = (r.u8() & 1) ? 0x8000 : 0x10000;
  std::vector<std::int32_t> cvt;
  for (auto s = r.section(); s.size() >= 2; s = s.subspan(2)) {
    cvt.push_back(static_cast<std::int16_t>((s[0] << 8) | s[1]) * 64);
  }
  const auto fpgm = r.section();
  const auto prep = r.section();
  const auto program = r.section();

  auto ctx = tt::hinter::prepare_context(cvt, fpgm, prep, cfg);
  if (!ctx) {
    (void)ctx.error().display();
    return 0;
  }
  FUZZ_CHECK(ctx->run_instructions <= MAX_RUN_INSTRUCTIONS && ctx->run_work <= MAX_RUN_WORK);
  // Two contours: a square and a triangle, in font units and scaled.
  const std::vector<SlotPoint> fu{{100, 0, 1}, {100, 700, 1}, {600, 700, 0}, {600, 0, 1},
                                  {200, 200, 1}, {300, 400, 0}, {400, 200, 1}};
  std::vector<SlotPoint> scaled;
  for (const auto& p : fu) scaled.push_back({p.x * cfg.ppem / 32, p.y * cfg.ppem / 32, p.tag});
  const std::vector<std::uint16_t> ends{3, 6};
  for (const std::uint8_t composite : {0, 1}) {
    ContextConfig glyph = cfg;
    glyph.is_composite = composite;
    HintBudget budget;
    std::vector<SlotPoint> pts = scaled;
    auto h = tt::hinter::hint_glyph(pts, fu, {}, ends, {600, 0, 100, 800, -200}, glyph, program, *ctx, &budget);
    if (!h) {
      FUZZ_CHECK(cfg.pedantic);
      continue;
    }
    FUZZ_CHECK(h->tags.size() == pts.size() && h->contour_modes.size() == ends.size());
    FUZZ_CHECK(budget.instructions <= MAX_LOAD_INSTRUCTIONS + 1 && budget.work <= MAX_LOAD_WORK + (1u << 18));
  }
  return 0;
}

// The TrueType bytecode interpreter: execution context, graphics state,
// point zones, the per-face cache of prepared contexts and the entry points
// that prepare a context and hint one glyph with it.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gastrel/error.h"
#include "gastrel/glyph/loaded_outline.h"
#include "gastrel/tt/hinter/budget.h"

namespace gastrel {

struct Vec2 {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Vec2&) const = default;
};

struct GraphicsState {
  Vec2 proj_vector{0x4000, 0};
  Vec2 dual_vector{0x4000, 0};
  Vec2 free_vector{0x4000, 0};
  Vec2 move_vector{0x10000, 0};  // free / (free . proj), 16.16
  std::int32_t period = 64, phase = 0, threshold = 0;
  std::int32_t unread_word = 68;
  std::int32_t min_distance = 64;
  std::int32_t single_width_value = 0;
  std::int32_t single_width_cutin = 0;
  std::int32_t control_value_cutin = 68;
  std::int32_t delta_base = 9, delta_shift = 3;
  std::int32_t loop_count = 1;
  std::int32_t rp0 = 0, rp1 = 0, rp2 = 0;
  std::uint8_t gep0 = 1, gep1 = 1, gep2 = 1;
  std::uint8_t scan_type = 0;
  std::uint8_t instruct_control = 0;
  std::uint8_t round_state = 1;
  std::uint8_t auto_flip = 1;
  std::uint8_t scan_control = 0;

  void set_proj_to_x();
  void set_proj_to_y();
  void set_free_to_x();
  void set_free_to_y();
  void compute_move_vector();
  void set_super_round(std::int32_t grid, std::int32_t selector);
  std::int32_t round(std::int32_t distance) const;
  // Vectors on the x axis and the super-rounding defaults, as glyph programs start.
  void reset_vectors();
};

// Bits of GlyphZone::touch. The on-curve bit lets FLIPPT, FLIPRGON and
// FLIPRGOFF change an outline's on-curve state.
inline constexpr std::uint8_t TOUCH_X = 1;
inline constexpr std::uint8_t TOUCH_Y = 2;
inline constexpr std::uint8_t ON_CURVE = 4;

struct GlyphZone {
  std::vector<std::int32_t> cur_x, cur_y, org_x, org_y, orus_x, orus_y;
  std::vector<std::uint8_t> touch;
  std::vector<std::uint16_t> contour_ends;
  std::uint16_t n_points = 0;
  std::uint16_t n_contours = 0;

  void set_cur(std::uint32_t p, std::int32_t x, std::int32_t y);
  Vec2 org(std::uint32_t p) const;
};

struct FunctionDef {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint16_t number = 0;
  std::uint8_t code_range = 0;
  std::uint8_t active = 0;
};

struct CallRecord {
  std::uint64_t return_ip = 0;
  std::uint64_t number = 0;
  std::int32_t count = 0;
  std::uint8_t return_range = 0;
};

struct ContextConfig {
  std::uint64_t max_storage = 0, max_function_defs = 64, max_instruction_defs = 0, max_stack = 0;
  std::uint64_t glyph_count = 0, max_twilight_points = 0;
  std::int32_t x_scale = 0x10000, y_scale = 0x10000, cvt_scale = 0x10000, ppem = 0;
  std::int32_t x_ratio = 0x10000, y_ratio = 0x10000;
  std::uint32_t point_size = 0, version = 40;
  std::uint8_t use_metrics_override = 0;
  std::int32_t override_left = 0, override_right = 0;
  std::uint8_t mode = 0, is_composite = 0, reset_vectors = 0, origin_relative = 0, pedantic = 0;
};

// Work every run may do; a load's glyph programs share a HintBudget besides.
inline constexpr std::uint64_t MAX_RUN_INSTRUCTIONS = 1'000'000;
inline constexpr std::uint64_t MAX_RUN_WORK = 10'000'000;

using ByteCode = std::shared_ptr<const std::vector<std::uint8_t>>;

// Function and instruction definitions; only the font and control-value
// programs add to them, so prepared contexts and their clones share one copy.
struct Definitions {
  std::array<std::optional<FunctionDef>, 256> functions;
  std::array<std::optional<FunctionDef>, 256> instructions;
  std::uint64_t function_def_count = 0;
  std::uint64_t instruction_def_count = 0;
};

struct ExecContext {
  ByteCode fpgm;
  std::vector<std::int32_t> stack;
  std::vector<std::int32_t> storage;
  std::vector<std::int32_t> cvt;
  std::shared_ptr<Definitions> defs;
  std::vector<CallRecord> call_stack;
  // Borrowed from the caller for the duration of a glyph run, never copied.
  std::span<const std::uint8_t> glyph_program;
  ByteCode prep;
  GlyphZone twilight;
  GraphicsState gs;
  std::uint64_t stack_limit = 0;
  std::uint64_t glyph_count = 0;
  std::uint64_t max_function_defs = 0;
  std::uint64_t max_instruction_defs = 0;
  std::uint64_t ip = 0;
  std::int32_t x_scale = 0x10000, y_scale = 0x10000, cvt_scale = 0x10000;
  std::int32_t ppem = 0;
  std::int32_t x_ratio = 0x10000, y_ratio = 0x10000;
  std::uint32_t point_size = 0;
  std::uint32_t version = 40;
  std::uint8_t is_composite = 0;
  std::uint8_t pedantic = 0;
  std::uint8_t mode = 0;
  std::uint8_t code_range = 0;
  std::uint8_t initial_range = 0;
  std::uint8_t compat_flags = 0;

  // Counters of the run in progress and the load it belongs to (may be null).
  std::uint64_t run_instructions = 0;
  std::uint64_t run_work = 0;
  std::uint64_t backward_jumps = 0;
  HintBudget* load_budget = nullptr;

  static FontResult<ExecContext> new_with_context_allocation(const ContextConfig& config,
                                                            std::span<const std::int32_t> cvt,
                                                            std::span<const std::uint8_t> fpgm);
  static GlyphZone new_twilight_zone(std::uint64_t n);

  // Runs the current code range from ip against the glyph zone.
  FontResult<void> run_program(GlyphZone& zone);
  FontResult<void> run_prep(std::span<const std::uint8_t> prep_program, std::span<const std::int32_t> storage_values);

  // Zone access by zone flag (0 twilight, 1 glyph); out of range reads zeros.
  Vec2 cur_in(std::uint8_t zone, std::uint32_t p) const;
  Vec2 org_in(std::uint8_t zone, std::uint32_t p) const;
  Vec2 orus_in(std::uint8_t zone, std::uint32_t p) const;
  void set_org_in(std::uint8_t zone, std::uint32_t p, Vec2 v);
  void set_cur_in(std::uint8_t zone, std::uint32_t p, Vec2 v);

  FontResult<std::int32_t> get_cvt(std::int64_t index) const;
  FontResult<void> set_cvt(std::int64_t index, std::int32_t value);
  FontResult<void> move_cvt(std::int64_t index, std::int32_t delta);
  std::int32_t current_ppem() const;
  std::int32_t stretch_factor() const;

  static std::int32_t get_info(std::uint32_t version, std::uint8_t mode, std::int32_t selector);
  static Vec2 line_vector(std::int32_t dx, std::int32_t dy, bool perpendicular);

  // The run in progress, for the instruction handlers.
  GlyphZone* glyph = nullptr;
  GlyphZone& zone(std::uint8_t g) { return (g & 1) ? *glyph : twilight; }
  const GlyphZone& zone(std::uint8_t g) const { return (g & 1) ? *glyph : twilight; }
  std::span<const std::uint8_t> code(std::uint8_t range) const;
  FontResult<std::int32_t> pop_extra();
  FontResult<void> charge(std::uint64_t units);
};

// Prepared contexts of one face, one per hinting mode. A slot keeps the
// preparation's error as well: it is deterministic, so a hostile program
// runs once per size and mode rather than once per glyph.
struct ContextSlot {
  std::mutex fill;
  bool filled = false;
  std::optional<FontError> error;
  std::shared_ptr<const ExecContext> context;
};

struct BytecodeContextCache {
  BytecodeContextCache();
  std::array<std::shared_ptr<ContextSlot>, 4> slots;
};

struct HintedGlyph {
  std::vector<std::uint8_t> contour_modes;
  std::vector<std::uint8_t> tags;  // bit 0 the on-curve bit as the program left it
  ExecContext context;
  std::int32_t advance = 0, left_x = 0, right_x = 0, top_y = 0, bottom_y = 0;
  std::uint32_t dropout_flags = 0;
};

struct HintMetrics {
  std::int32_t advance = 0;     // font units
  std::int32_t left_26_6 = 0;   // left phantom x, scaled
  std::int32_t left = 0;        // left phantom x, font units
  std::int32_t top = 0, bottom = 0;  // phantom y, font units
};

namespace tt::hinter {

// The per-contour dropout mode and the rasterizer's dropout flags from scan
// control and scan type.
std::pair<std::uint8_t, std::uint32_t> dropout_mode(const GraphicsState& gs);

FontResult<ExecContext> prepare_context(std::span<const std::int32_t> cvt, std::span<const std::uint8_t> fpgm,
                                        std::span<const std::uint8_t> prep, const ContextConfig& config);

// Hints the scaled points in place; unscaled points and tags as the scaler has them.
FontResult<HintedGlyph> hint_glyph(std::span<SlotPoint> scaled, std::span<const SlotPoint> unscaled,
                                   std::span<const std::uint8_t> tags, std::span<const std::uint16_t> contour_ends,
                                   const HintMetrics& metrics, const ContextConfig& config,
                                   std::span<const std::uint8_t> instructions, const ExecContext& prepared,
                                   HintBudget* budget);

}  // namespace tt::hinter

namespace tt::iup {
void iup_impl(ExecContext& ctx, GlyphZone& zone, bool x_axis);
}

}  // namespace gastrel

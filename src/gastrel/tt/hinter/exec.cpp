// The bytecode run loop: limits, stack discipline, control flow, definitions
// and every instruction that does not move points.
#include <algorithm>
#include <array>

#include "gastrel/fixed.h"
#include "gastrel/tt/hinter/context.h"
#include "gastrel/tt/hinter/ops.h"
#include "gastrel/tt/hinter/wrap.h"

namespace gastrel {

using tt::hinter::bad_outline;
using tt::hinter::fail;
using tt::hinter::pop;
using Kind = FontError::Kind;

namespace {

// Builds the smallest stack depth each opcode needs before it may run. run_program checks the
// table ahead of step, and that check is what lets the handlers index the stack directly. Opcodes
// left at zero take no operands or, like 0x4A, fetch them through pop_extra.
constexpr std::array<std::uint8_t, 256> build_min_depth() {
  std::array<std::uint8_t, 256> t{};
  auto set = [&t](int lo, int hi, std::uint8_t v) {
    for (int i = lo; i <= hi; ++i) t[static_cast<std::size_t>(i)] = v;
  };
  for (int op : {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x1A, 0x25, 0x26, 0x29, 0x2B, 0x2C, 0x2E, 0x2F,
                 0x43, 0x45, 0x46, 0x47, 0x4F, 0x56, 0x57, 0x58, 0x5C, 0x5D, 0x5E, 0x5F, 0x7E, 0x7F, 0x85, 0x88, 0x89,
                 0x8D}) {
    t[static_cast<std::size_t>(op)] = 1;
  }
  set(0x1C, 0x21, 1);
  set(0x34, 0x38, 1);
  set(0x64, 0x6F, 1);
  set(0x71, 0x77, 1);
  set(0xC0, 0xDF, 1);
  for (int op : {0x23, 0x27, 0x2A, 0x3A, 0x3B, 0x3E, 0x3F, 0x42, 0x44, 0x48, 0x49, 0x5A, 0x5B, 0x70, 0x78, 0x79, 0x81,
                 0x82, 0x86, 0x87, 0x8B, 0x8C, 0x8E}) {
    t[static_cast<std::size_t>(op)] = 2;
  }
  set(0x06, 0x0B, 2);
  set(0x50, 0x55, 2);
  set(0x60, 0x63, 2);
  set(0xE0, 0xFF, 2);
  t[0x8A] = 3;
  t[0x0F] = 5;
  return t;
}
constexpr auto MIN_DEPTH = build_min_depth();

// Only these opcodes are looked up among the instruction definitions. Another opcode that step
// does not handle goes to exec_point_instruction, so an IDEF for it is stored but not consulted
// there.
bool is_undefined(std::uint8_t op) {
  return op == 0x28 || op == 0x7B || op == 0x83 || op == 0x84 || (op >= 0x8F && op <= 0xAF);
}

// Bytes of push data following a push opcode at ip (its count byte read from
// the code), or none for other opcodes; false when the count byte is missing.
bool push_data_length(std::span<const std::uint8_t> code, std::uint8_t op, std::uint64_t ip, std::uint64_t& len) {
  len = 0;
  // The count byte belongs to the length: 0x41 with a count of 3 gives 1 + 3 * 2 = 7 bytes. The
  // short forms carry their count in the opcode, so 0xB2 gives 3 bytes and 0xB9 gives 4. Whether
  // that data fits in the code is left to the callers.
  if (op == 0x40 || op == 0x41) {
    if (ip >= code.size()) return false;
    len = 1 + std::uint64_t{code[ip]} * (op == 0x40 ? 1 : 2);
  } else if (op >= 0xB0 && op <= 0xB7) {
    len = op - 0xAFu;
  } else if (op >= 0xB8 && op <= 0xBF) {
    len = 2 * (op - 0xB7u);
  }
  return true;
}

// Caps at the largest value instead of wrapping, so a huge table size cannot turn into a small
// jump limit in run_program.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

// Units are added before the comparison, so work that exceeds a limit stays counted. A run may
// spend exactly MAX_RUN_WORK and fails on the next unit. When the run limit trips first, the
// load's total is left as it was.
FontResult<void> ExecContext::charge(std::uint64_t units) {
  run_work += units;
  if (run_work > MAX_RUN_WORK) return std::unexpected(fail(Kind::ExecutionTooLong));
  if (load_budget) {
    load_budget->work += units;
    if (load_budget->work > MAX_LOAD_WORK) return std::unexpected(fail(Kind::ExecutionTooLong));
  }
  return {};
}

// Takes an operand that MIN_DEPTH does not guarantee. An empty stack yields zero, or an error in
// pedantic mode, and operands that are present are kept, unlike the refill in run_program.
FontResult<std::int32_t> ExecContext::pop_extra() {
  if (stack.empty()) {
    if (pedantic) return std::unexpected(fail(Kind::TooFewBytecodeArguments));
    return 0;
  }
  const std::int32_t v = stack.back();
  stack.pop_back();
  return v;
}

namespace {

// Executes single instructions for one run_program call. It borrows the context, and jump_limit is
// the number of backward jumps that this run may make.
struct Runner {
  ExecContext& c;
  std::uint64_t jump_limit;

  // Reads inline data at ip, which must already be past the opcode and any count byte. Bytes are
  // zero-extended and words are big-endian and sign-extended: the byte FE pushes 254, the word FF
  // FE pushes -2. The last value read ends up on top.
  FontResult<void> push_bytes(std::uint64_t n, bool words) {
    const auto code = c.code(c.code_range);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (words) {
        if (c.ip + 1 >= code.size()) return std::unexpected(fail(Kind::CodeRangeOverflow));
        c.stack.push_back(static_cast<std::int16_t>((code[c.ip] << 8) | code[c.ip + 1]));
        c.ip += 2;
      } else {
        if (c.ip >= code.size()) return std::unexpected(fail(Kind::CodeRangeOverflow));
        c.stack.push_back(code[c.ip]);
        c.ip += 1;
      }
    }
    return {};
  }

  // Offsets count from the jump opcode itself, not from ip: at 10, an offset of 5 lands on 15. A
  // target past the end of the code is accepted, and run_program then finds ip out of range and
  // ends the run normally.
  FontResult<void> jump(std::int32_t offset, std::uint64_t at) {
    // With an empty stack, a repeated 0x1C would have its operand refilled with zero outside
    // pedantic mode and jump to itself again, so this case fails at once. Zero offsets are not
    // counted as backward jumps.
    if (offset == 0 && c.stack.empty()) return std::unexpected(fail(Kind::BadBytecodeArgument));
    const std::int64_t target = static_cast<std::int64_t>(at) + offset;
    if (target < 0) return std::unexpected(fail(Kind::BadBytecodeArgument));
    if (offset < 0 && ++c.backward_jumps > jump_limit) return std::unexpected(fail(Kind::ExecutionTooLong));
    c.ip = static_cast<std::uint64_t>(target);
    return {};
  }

  // Passes over a branch that is not taken, starting just after the IF or ELSE opcode, and leaves
  // ip just after the matching end. A false IF stops at its own ELSE to run that branch; an ELSE
  // reached by execution means the first branch ran, so only the EIF ends the skip.
  FontResult<void> skip(bool stop_at_else) {
    const auto code = c.code(c.code_range);
    const std::uint64_t start = c.ip;
    int depth = 1;
    for (;;) {
      if (c.ip >= code.size()) return std::unexpected(fail(Kind::CodeRangeOverflow));
      const std::uint8_t op = code[c.ip++];
      if (op == 0x58) {
        ++depth;
      } else if (op == 0x59) {
        if (depth == 1) break;
        --depth;
      } else if (op == 0x1B && stop_at_else && depth == 1) {
        break;
      } else {
        // Push data may contain bytes equal to 0x58, 0x59 or 0x1B. Stepping over it keeps those
        // bytes from being taken for control flow and upsetting the depth.
        std::uint64_t len = 0;
        if (!push_data_length(code, op, c.ip, len)) return std::unexpected(fail(Kind::CodeRangeOverflow));
        c.ip += len;
        if (c.ip > code.size()) return std::unexpected(fail(Kind::CodeRangeOverflow));
      }
    }
    // Skipping counts as one instruction however long the branch is, so the scanned bytes are
    // charged as work.
    return c.charge(c.ip - start);
  }

  // Records where a function or instruction body lies and moves ip past it without executing it.
  // The body runs later, through call or call_instruction_def.
  FontResult<void> define(bool idef) {
    const std::int32_t v = pop(c);
    // The definitions sit behind a shared pointer, so a write from a glyph program would show up
    // in other contexts holding the same copy.
    if (c.initial_range == 2) return std::unexpected(fail(Kind::DefinitionInGlyphProgram));
    Definitions& d = *c.defs;
    std::uint16_t number = 0;
    if (!idef) {
      // Only the low 16 bits of a function number count, so 0x10005 defines function 5, while 256
      // is refused because the table has 256 entries.
      const std::uint32_t n = static_cast<std::uint32_t>(v) & 0xFFFF;
      if (n >= 256) return std::unexpected(fail(Kind::CodeRangeOverflow));
      number = static_cast<std::uint16_t>(n);
    } else {
      if (v < 0) {
        return std::unexpected(bad_outline(d.instruction_def_count >= c.max_instruction_defs
                                               ? "bytecode: too many instruction definitions"
                                               : "bytecode: IDEF opcode out of range"));
      }
      if (v > 255) return std::unexpected(bad_outline("bytecode: too many instruction definitions"));
      number = static_cast<std::uint16_t>(v);
    }
    auto& entry = idef ? d.instructions[number] : d.functions[number];
    // Only a new number uses up a place under the limit. Redefining an existing one overwrites its
    // entry and works even when the limit has been reached.
    if (!entry) {
      std::uint64_t& count = idef ? d.instruction_def_count : d.function_def_count;
      const std::uint64_t limit = idef ? c.max_instruction_defs : c.max_function_defs;
      if (count >= limit) {
        return std::unexpected(bad_outline(idef ? "bytecode: too many instruction definitions"
                                                : "bytecode: too many function definitions"));
      }
      ++count;
    }
    const std::uint8_t range = c.code_range != 0 ? 1 : 0;
    const auto code = c.code(range);
    const std::uint64_t start = c.ip;
    std::uint64_t at = start;
    for (;;) {
      // The scanned bytes still go on the counters, but the outcome of that charge is dropped so
      // that the caller gets the more precise unterminated-definition error.
      if (at >= code.size()) {
        (void)c.charge(at - start);
        return std::unexpected(bad_outline(idef ? "bytecode: unterminated IDEF" : "bytecode: unterminated FDEF"));
      }
      const std::uint8_t op = code[at++];
      if (op == 0x2C || op == 0x89) return std::unexpected(bad_outline("bytecode: nested FDEF/IDEF"));
      if (op == 0x2D) {
        // The body starts at the byte after the opcode, and its end is the position of the ENDF
        // itself. The entry is written only here, so a scan that fails leaves the former
        // definition in place.
        entry = FunctionDef{start, at - 1, number, c.code_range, 1};
        c.ip = at;
        return c.charge(at - start);
      }
      std::uint64_t len = 0;
      if (!push_data_length(code, op, at, len)) return std::unexpected(fail(Kind::CodeRangeOverflow));
      at += len;
      if (at > code.size()) return std::unexpected(fail(Kind::CodeRangeOverflow));
    }
  }

  // Enters a function that is to run count times. The reference and the nesting depth are checked
  // before the count, so calling an undefined function fails even with a count of zero.
  FontResult<void> call(std::int32_t f, std::int32_t count) {
    if (f < 0 || f >= 256 || !c.defs->functions[static_cast<std::size_t>(f)]) {
      return std::unexpected(bad_outline("bytecode: invalid function reference"));
    }
    if (c.call_stack.size() >= 10) return std::unexpected(bad_outline("bytecode: call stack overflow"));
    if (count <= 0) return {};
    const FunctionDef& def = *c.defs->functions[static_cast<std::size_t>(f)];
    // ip is already past the call opcode, so it serves as the return address. The code range is
    // saved with it because the function may live in another program.
    c.call_stack.push_back({c.ip, static_cast<std::uint64_t>(f), count, c.code_range});
    c.ip = def.start;
    c.code_range = def.code_range;
    return {};
  }

  FontResult<void> call_instruction_def(std::uint8_t op) {
    const auto& def = c.defs->instructions[op];
    if (!def || !def->active || c.call_stack.size() >= 10) return std::unexpected(fail(Kind::InvalidOpcode));
    // The number field holds an opcode here, not a function number. The count of 1 makes endf
    // return before it would look that number up among the functions.
    c.call_stack.push_back({c.ip, op, 1, c.code_range});
    c.ip = def->start;
    c.code_range = def->code_range;
    return {};
  }

  // Ends one pass of the body and either returns or starts the next pass. With a count of 3, the
  // first ENDF lowers it to 2 and restarts, the second lowers it to 1 and restarts, and the third
  // returns, which makes three passes.
  FontResult<void> endf() {
    if (c.call_stack.empty()) return std::unexpected(fail(Kind::EndfOutsideExecStream));
    CallRecord& top = c.call_stack.back();
    if (top.count < 2) {
      c.ip = top.return_ip;
      c.code_range = top.return_range;
      c.call_stack.pop_back();
      return {};
    }
    if (top.number >= 256 || !c.defs->functions[top.number]) {
      return std::unexpected(bad_outline("bytecode: missing function definition"));
    }
    const FunctionDef& def = *c.defs->functions[top.number];
    --top.count;
    c.ip = def.start;
    c.code_range = def.code_range;
    return {};
  }

  // Applies the control-value exceptions that match the current size. delta_run supplies the
  // number of pairs, the size nibble to match and the step; an empty result means there is nothing
  // to apply.
  FontResult<void> deltac(std::int32_t offset) {
    auto run = tt::hinter::delta_run(c, offset);
    if (!run) return std::unexpected(std::move(run.error()));
    if (!*run) return {};
    const auto [pairs, r, step] = **run;
    for (std::int32_t i = 0; i < pairs; ++i) {
      // Both values are popped before any test, so a pair that is skipped still leaves the stack
      // aligned for the next one.
      const std::int32_t index = pop(c);
      const std::int32_t a = pop(c);
      if (index < 0 || static_cast<std::uint64_t>(index) >= c.cvt.size()) {
        if (c.pedantic) return std::unexpected(fail(Kind::InvalidPointReference));
        continue;
      }
      if ((a & 0xF0) != (r << 4)) continue;
      // The low nibble maps 0..7 to -8..-1 and 8..15 to 1..8, so a shift of zero cannot be
      // expressed. With r = 3, the argument 0x3A matches and gives 10 - 7 = 3 steps.
      const std::int32_t k = (a & 8) ? (a & 15) - 7 : (a & 15) - 8;
      if (auto m = c.move_cvt(index, k * step); !m) return m;
    }
    return {};
  }

  FontResult<void> instctrl() {
    const std::int32_t s = pop(c);
    const std::int32_t v = pop(c);
    auto refuse = [&]() -> FontResult<void> {
      if (c.pedantic) return std::unexpected(fail(Kind::InvalidPointReference));
      return {};
    };
    if (s < 1 || s > 3) return refuse();
    // Selector s owns bit s - 1, and the value must be zero or exactly that bit: selector 3
    // accepts 0 or 4, and a value of 1 is refused. Refusal is an error only in pedantic mode.
    const std::int32_t mask = 1 << (s - 1);
    if (v != 0 && v != mask) return refuse();
    if (c.initial_range == 0) {
      c.gs.instruct_control = static_cast<std::uint8_t>((c.gs.instruct_control & ~mask) | v);
      return {};
    }
    if (c.initial_range == 2 && s == 3) {
      // Zero switches the compatibility state on as 4, with the two interpolation bits cleared;
      // the value 4 switches it off. The IUP cases in step add those bits.
      c.compat_flags = v == 0 ? 4 : 0;
      return {};
    }
    return refuse();
  }

  std::int32_t project(Vec2 v, Vec2 onto) const {
    // The products are formed in 64 bits because a 32-bit coordinate times a vector component of
    // up to 0x4000 does not fit in 32.
    return wrap::round14(std::int64_t{onto.x} * v.x + std::int64_t{onto.y} * v.y);
  }

  // Measures the original distance from the point popped second to the one popped first. Between
  // two glyph points it subtracts the unscaled coordinates and scales the difference, so the
  // rounding of two separately scaled points does not enter the result. Otherwise the scaled
  // originals are used.
  FontResult<void> md_unscaled() {
    auto p2 = c.pop_extra();
    if (!p2) return std::unexpected(p2.error());
    auto p1 = c.pop_extra();
    if (!p1) return std::unexpected(p1.error());
    const auto a = static_cast<std::uint32_t>(*p1), b = static_cast<std::uint32_t>(*p2);
    const GraphicsState& g = c.gs;
    if (g.gep0 == 1 && g.gep1 == 1) {
      const Vec2 o1 = c.orus_in(1, a), o2 = c.orus_in(1, b);
      const Vec2 d{wrap::sub(o1.x, o2.x), wrap::sub(o1.y, o2.y)};
      // With equal scales the projected length can be scaled once. With different scales each axis
      // has to be scaled before projection, because the projection mixes x and y.
      if (c.x_scale == c.y_scale) {
        c.stack.push_back(fix_mul(project(d, g.dual_vector), c.x_scale));
      } else {
        c.stack.push_back(project({fix_mul(d.x, c.x_scale), fix_mul(d.y, c.y_scale)}, g.dual_vector));
      }
    } else {
      const Vec2 o1 = c.org_in(g.gep0, a), o2 = c.org_in(g.gep1, b);
      c.stack.push_back(project({wrap::sub(o1.x, o2.x), wrap::sub(o1.y, o2.y)}, g.dual_vector));
    }
    return {};
  }

  void set_vector_from_line(std::uint8_t op) {
    const auto p2 = static_cast<std::uint32_t>(pop(c));
    const auto p1 = static_cast<std::uint32_t>(pop(c));
    Vec2 v;
    if (op >= 0x86) {
      const Vec2 a = c.glyph->org(p2), b = c.glyph->org(p1);
      v = {wrap::sub(a.x, b.x), wrap::sub(a.y, b.y)};
    } else {
      const Vec2 a = c.cur_in(c.gs.gep1, p2), b = c.cur_in(c.gs.gep2, p1);
      v = {wrap::sub(a.x, b.x), wrap::sub(a.y, b.y)};
    }
    // The low opcode bit selects the perpendicular to the line instead of the line itself.
    const Vec2 u = ExecContext::line_vector(v.x, v.y, (op & 1) != 0);
    if (op >= 0x86) {
      c.gs.dual_vector = u;
    } else if (op <= 0x07) {
      c.gs.proj_vector = c.gs.dual_vector = u;
    } else {
      c.gs.free_vector = u;
    }
    // The move vector is derived from the freedom and projection vectors, so it has to be
    // recomputed after they change.
    c.gs.compute_move_vector();
  }

  // The y component is on top of the stack, and each component keeps only its low 16 bits as a
  // signed value.
  void set_vector_from_stack(bool freedom) {
    const auto y = static_cast<std::int16_t>(pop(c));
    const auto x = static_cast<std::int16_t>(pop(c));
    Vec2& target = freedom ? c.gs.free_vector : c.gs.proj_vector;
    // A zero vector has no direction, so the target keeps its old value. For the projection vector
    // the copy into the dual vector below still takes place.
    if (x != 0 || y != 0) {
      const auto u = fixed::gt_vector_norm_len(x, y);
      // Dividing by 4 brings a unit length of 0x10000 down to 0x4000, the unit these vectors use.
      target = {u.x / 4, u.y / 4};
    }
    if (!freedom) c.gs.dual_vector = c.gs.proj_vector;
    c.gs.compute_move_vector();
  }

  // Executes one opcode whose minimum depth run_program has ensured, with ip already past it. The
  // argument at is the opcode's own position, which the relative jumps need. Opcodes without a
  // case go on to the short pushes, then the instruction definitions, then the point instructions.
  FontResult<void> step(std::uint8_t op, std::uint64_t at) {
    GraphicsState& g = c.gs;
    auto& s = c.stack;
    // The top of the stack is the right operand: with 7 pushed before 3, subtraction gives 4.
    auto binary = [&](auto f) {
      const std::int32_t b = pop(c);
      const std::int32_t a = pop(c);
      s.push_back(f(a, b));
    };
    auto unary = [&](auto f) { s.push_back(f(pop(c))); };
    switch (op) {
      case 0x00:
      case 0x01:
        g.proj_vector = g.dual_vector = g.free_vector = op ? Vec2{0x4000, 0} : Vec2{0, 0x4000};
        // Freedom and projection coincide here, so their dot product is one and the move vector
        // can be set without a division.
        g.move_vector = op ? Vec2{0x10000, 0} : Vec2{0, 0x10000};
        return {};
      case 0x02: g.set_proj_to_y(); return {};
      case 0x03: g.set_proj_to_x(); return {};
      case 0x04: g.set_free_to_y(); return {};
      case 0x05: g.set_free_to_x(); return {};
      case 0x06: case 0x07: case 0x08: case 0x09: case 0x86: case 0x87:
        set_vector_from_line(op);
        return {};
      case 0x0A: set_vector_from_stack(false); return {};
      case 0x0B: set_vector_from_stack(true); return {};
      case 0x0C: s.push_back(g.proj_vector.x); s.push_back(g.proj_vector.y); return {};
      case 0x0D: s.push_back(g.free_vector.x); s.push_back(g.free_vector.y); return {};
      case 0x0E: g.free_vector = g.proj_vector; g.compute_move_vector(); return {};
      case 0x10: g.rp0 = pop(c); return {};
      case 0x11: g.rp1 = pop(c); return {};
      case 0x12: g.rp2 = pop(c); return {};
      // Masking keeps the zone flag at 0 or 1, which the equality tests in md_unscaled depend on.
      case 0x13: g.gep0 = pop(c) & 1; return {};
      case 0x14: g.gep1 = pop(c) & 1; return {};
      case 0x15: g.gep2 = pop(c) & 1; return {};
      case 0x16: g.gep0 = g.gep1 = g.gep2 = pop(c) & 1; return {};
      case 0x17: g.loop_count = pop(c); return {};
      case 0x18: g.round_state = 1; return {};
      case 0x19: g.round_state = 0; return {};
      case 0x1A: g.min_distance = pop(c); return {};
      case 0x1B: return skip(false);
      case 0x1C: return jump(pop(c), at);
      case 0x1D: g.control_value_cutin = pop(c); return {};
      case 0x1E: g.single_width_cutin = pop(c); return {};
      case 0x1F: g.single_width_value = fix_mul(pop(c), c.cvt_scale); return {};
      case 0x20: s.push_back(s.back()); return {};
      case 0x21: pop(c); return {};
      case 0x22: s.clear(); return {};
      case 0x23: std::swap(s[s.size() - 1], s[s.size() - 2]); return {};
      case 0x24: s.push_back(static_cast<std::int32_t>(s.size())); return {};
      case 0x25: {
        const auto k = static_cast<std::uint32_t>(pop(c));
        // Index 1 is the top once the index itself is popped: on 10 20 30, an index of 3 copies
        // 10. A negative index becomes a large unsigned one and gives zero like other out-of-range
        // values, even in pedantic mode.
        s.push_back(k == 0 || k > s.size() ? 0 : s[s.size() - k]);
        return {};
      }
      case 0x26: {
        const auto k = static_cast<std::uint32_t>(pop(c));
        if (k == 0 || k > s.size()) return {};
        // Moving an element shifts the k values at the top, so the cost grows with k and is
        // charged first. On 10 20 30, k = 3 leaves 20 30 10.
        if (auto r = c.charge(k); !r) return r;
        const auto it = s.end() - static_cast<std::ptrdiff_t>(k);
        std::rotate(it, it + 1, s.end());
        return {};
      }
      case 0x2A: {
        const std::int32_t f = pop(c);
        const std::int32_t count = pop(c);
        return call(f, count);
      }
      case 0x2B: return call(pop(c), 1);
      case 0x2C: return define(false);
      case 0x2D: return endf();
      case 0x30:
      case 0x31:
        // While the compatibility state is on, it starts at 4 and gains 1 for opcode 0x30 and 2
        // for 0x31. After both axes have run it is 7, and further interpolation is ignored.
        if (c.compat_flags == 7) return {};
        if (c.compat_flags != 0) c.compat_flags |= op == 0x30 ? 1 : 2;
        // Charged before the work starts, since one opcode visits the whole outline.
        if (auto r = c.charge(std::uint64_t{c.glyph->n_points} + c.glyph->n_contours); !r) return r;
        tt::iup::iup_impl(c, *c.glyph, op == 0x31);
        return {};
      case 0x3D: g.round_state = 2; return {};
      case 0x40: {
        const auto code = c.code(c.code_range);
        if (c.ip >= code.size()) return std::unexpected(fail(Kind::CodeRangeOverflow));
        const std::uint64_t n = code[c.ip++];
        return push_bytes(n, false);
      }
      case 0x41: {
        const auto code = c.code(c.code_range);
        if (c.ip >= code.size()) return std::unexpected(fail(Kind::CodeRangeOverflow));
        const std::uint64_t n = code[c.ip++];
        return push_bytes(n, true);
      }
      case 0x42: {
        const std::int32_t v = pop(c);
        const auto loc = static_cast<std::uint32_t>(pop(c));
        if (loc < c.storage.size()) {
          c.storage[loc] = v;
        } else if (c.pedantic) {
          return std::unexpected(fail(Kind::InvalidPointReference));
        }
        return {};
      }
      case 0x43: {
        const auto loc = static_cast<std::uint32_t>(pop(c));
        if (loc < c.storage.size()) {
          s.push_back(c.storage[loc]);
        } else if (c.pedantic) {
          return std::unexpected(fail(Kind::InvalidPointReference));
        } else {
          s.push_back(0);
        }
        return {};
      }
      case 0x44: {
        const std::int32_t v = pop(c);
        return c.set_cvt(pop(c), v);
      }
      case 0x45: {
        auto v = c.get_cvt(pop(c));
        if (!v) return std::unexpected(v.error());
        s.push_back(*v);
        return {};
      }
      case 0x46:
      case 0x47: {
        const auto p = static_cast<std::uint32_t>(pop(c));
        // The current position is measured along the projection vector, the original one along the
        // dual vector.
        s.push_back(op == 0x46 ? project(c.cur_in(g.gep2, p), g.proj_vector)
                               : project(c.org_in(g.gep2, p), g.dual_vector));
        return {};
      }
      case 0x49: {
        const auto p2 = static_cast<std::uint32_t>(pop(c));
        const auto p1 = static_cast<std::uint32_t>(pop(c));
        const Vec2 a = c.cur_in(g.gep0, p1), b = c.cur_in(g.gep1, p2);
        s.push_back(project({wrap::sub(a.x, b.x), wrap::sub(a.y, b.y)}, g.proj_vector));
        return {};
      }
      case 0x4A: return md_unscaled();
      case 0x4B: s.push_back(c.current_ppem()); return {};
      case 0x4C: s.push_back(static_cast<std::int32_t>(c.point_size)); return {};
      case 0x4D: g.auto_flip = 1; return {};
      case 0x4E: g.auto_flip = 0; return {};
      case 0x4F: return std::unexpected(fail(Kind::DebugOpcode));
      case 0x50: binary([](std::int32_t a, std::int32_t b) { return std::int32_t{a < b}; }); return {};
      case 0x51: binary([](std::int32_t a, std::int32_t b) { return std::int32_t{a <= b}; }); return {};
      case 0x52: binary([](std::int32_t a, std::int32_t b) { return std::int32_t{a > b}; }); return {};
      case 0x53: binary([](std::int32_t a, std::int32_t b) { return std::int32_t{a >= b}; }); return {};
      case 0x54: binary([](std::int32_t a, std::int32_t b) { return std::int32_t{a == b}; }); return {};
      case 0x55: binary([](std::int32_t a, std::int32_t b) { return std::int32_t{a != b}; }); return {};
      // Distances are in 1/64 pixel, so bit 64 tells whether the rounded value is an odd number of
      // pixels. With rounding to the grid, 90 becomes 64, which is odd.
      case 0x56: unary([&](std::int32_t v) { return std::int32_t{(g.round(v) & 64) != 0}; }); return {};
      case 0x57: unary([&](std::int32_t v) { return std::int32_t{(g.round(v) & 64) == 0}; }); return {};
      case 0x58:
        if (pop(c) != 0) return {};
        return skip(true);
      case 0x59: return {};
      case 0x5A: binary([](std::int32_t a, std::int32_t b) { return std::int32_t{a != 0 && b != 0}; }); return {};
      case 0x5B: binary([](std::int32_t a, std::int32_t b) { return std::int32_t{a != 0 || b != 0}; }); return {};
      case 0x5C: unary([](std::int32_t v) { return std::int32_t{v == 0}; }); return {};
      case 0x5E: g.delta_base = pop(c); return {};
      case 0x5F: g.delta_shift = pop(c); return {};
      case 0x60: binary(wrap::add); return {};
      case 0x61: binary(wrap::sub); return {};
      case 0x62: {
        const std::int32_t b = pop(c);
        const std::int32_t a = pop(c);
        if (b == 0) return std::unexpected(fail(Kind::BytecodeDivideByZero));
        // Working on magnitudes truncates toward zero for either sign. In 26.6 units 96 / 128, or
        // 1.5 / 2, gives 96 * 64 / 128 = 48, which is 0.75.
        s.push_back(wrap::signed_mag((wrap::mag(a) * 64) / wrap::mag(b), (a < 0) != (b < 0)));
        return {};
      }
      case 0x63:
        binary([](std::int32_t a, std::int32_t b) {
          // Adding 32 before the shift rounds halves away from zero: 1 times -32 gives the
          // magnitude (32 + 32) >> 6 = 1, so the result is -1.
          return wrap::signed_mag((wrap::mag(a) * wrap::mag(b) + 32) >> 6, (a < 0) != (b < 0));
        });
        return {};
      case 0x64: unary([](std::int32_t v) { return v < 0 ? wrap::neg32(v) : v; }); return {};
      case 0x65: unary(wrap::neg32); return {};
      // Clearing the low six bits rounds toward negative infinity, so -1 becomes -64.
      case 0x66: unary([](std::int32_t v) { return wrap::mask(v, ~63u); }); return {};
      case 0x67: unary([](std::int32_t v) { return wrap::mask(wrap::add(v, 63), ~63u); }); return {};
      case 0x68: case 0x69: case 0x6A: case 0x6B:
        unary([&](std::int32_t v) { return g.round(v); });
        return {};
      // The value stays on the stack as it is, since these opcodes round without any change.
      case 0x6C: case 0x6D: case 0x6E: case 0x6F: return {};
      case 0x70: {
        const std::int32_t v = pop(c);
        const auto index = static_cast<std::uint32_t>(pop(c));
        if (index < c.cvt.size()) {
          // The operand is in font units and is scaled before being stored, whereas 0x44 hands its
          // value to set_cvt unscaled.
          c.cvt[index] = fix_mul(v, c.cvt_scale);
        } else if (c.pedantic) {
          return std::unexpected(fail(Kind::InvalidPointReference));
        }
        return {};
      }
      case 0x73: return deltac(0);
      case 0x74: return deltac(16);
      case 0x75: return deltac(32);
      case 0x76: g.set_super_round(0x4000, pop(c)); g.round_state = 6; return {};
      case 0x77: g.set_super_round(11585, pop(c)); g.round_state = 7; return {};
      case 0x78:
      case 0x79: {
        const std::int32_t e = pop(c);
        const std::int32_t offset = pop(c);
        // The condition is on top and the offset below it. 0x78 jumps on a nonzero condition, 0x79
        // on zero.
        if ((e != 0) == (op == 0x78)) return jump(offset, at);
        return {};
      }
      case 0x7A: g.round_state = 5; return {};
      case 0x7C: g.round_state = 4; return {};
      case 0x7D: g.round_state = 3; return {};
      case 0x7E: case 0x7F: pop(c); return {};
      case 0x85: {
        const std::int32_t v = pop(c);
        // The low byte is a size threshold, with 0 and 0xFF meaning off and on at any size. For
        // 0x10C the threshold is 12: at 10 ppem scan control turns on, and at 14 it keeps its
        // value because bit 0x800 is clear.
        const std::int32_t t = v & 0xFF;
        if (t == 0) {
          g.scan_control = 0;
        } else if (t == 0xFF) {
          g.scan_control = 1;
        } else if (c.ppem <= t && (v & 0x100)) {
          g.scan_control = 1;
        } else if (c.ppem > t && (v & 0x800)) {
          g.scan_control = 0;
        }
        return {};
      }
      case 0x88: s.push_back(ExecContext::get_info(c.version, c.mode, pop(c))); return {};
      case 0x89: return define(true);
      case 0x8A: {
        const std::size_t n = s.size();
        // The third value from the top moves to the top: 1 2 3 becomes 2 3 1. The minimum depth of
        // 3 keeps n - 3 from going below zero.
        std::rotate(s.begin() + static_cast<std::ptrdiff_t>(n - 3), s.begin() + static_cast<std::ptrdiff_t>(n - 2),
                    s.end());
        return {};
      }
      case 0x8B: binary([](std::int32_t a, std::int32_t b) { return std::max(a, b); }); return {};
      case 0x8C: binary([](std::int32_t a, std::int32_t b) { return std::min(a, b); }); return {};
      case 0x8D: {
        const std::int32_t v = pop(c);
        // A negative scan type is ignored and the previous one stays in force.
        if (v >= 0) g.scan_type = static_cast<std::uint8_t>(v);
        return {};
      }
      case 0x8E: return instctrl();
      default:
        break;
    }
    if (op >= 0xB0 && op <= 0xB7) return push_bytes(op - 0xAFu, false);
    if (op >= 0xB8 && op <= 0xBF) return push_bytes(op - 0xB7u, true);
    if (is_undefined(op)) return call_instruction_def(op);
    return tt::hinter::exec_point_instruction(c, op);
  }
};

}  // namespace

// Runs until ip leaves the current code range, which counts as success, or until an instruction
// fails. The caller must have set ip, the code range and the stacks, as only the run counters are
// reset here. The load's budget carries on from earlier runs.
FontResult<void> ExecContext::run_program(GlyphZone& zone) {
  const std::uint64_t n = zone.n_points, cvts = cvt.size();
  // The backward-jump limit grows with the input. With 100 points and 200 control values it is
  // max(1000, 50) + max(20, 50) = 1050; without points it is 22 * 200 + 300 = 4700. A glyph count
  // of 10 then caps either at 1000.
  std::uint64_t limit = n > 0 ? std::max<std::uint64_t>(10 * n, 50) + std::max<std::uint64_t>(cvts / 10, 50)
                              : saturating_mul(22, cvts) + 300;
  limit = std::min(limit, saturating_mul(100, glyph_count));
  run_instructions = run_work = backward_jumps = 0;
  // The zone belongs to the caller, so the old pointer is put back on every exit. Failures
  // therefore leave the loop with break instead of returning.
  GlyphZone* const saved = glyph;
  glyph = &zone;
  Runner runner{*this, limit};
  FontResult<void> result;
  for (;;) {
    // Fetched anew for each instruction because calls and returns can switch the code range.
    const auto bytes = code(code_range);
    if (ip >= bytes.size()) break;
    if (++run_instructions > MAX_RUN_INSTRUCTIONS ||
        (load_budget && ++load_budget->instructions > MAX_LOAD_INSTRUCTIONS)) {
      result = std::unexpected(fail(Kind::ExecutionTooLong));
      break;
    }
    const std::uint64_t at = ip;
    const std::uint8_t op = bytes[ip++];
    const std::uint8_t need = MIN_DEPTH[op];
    if (stack.size() < need) {
      if (pedantic) {
        result = std::unexpected(fail(Kind::TooFewBytecodeArguments));
        break;
      }
      // Outside pedantic mode the whole stack is replaced by zeros, not topped up: a lone 5 before
      // an addition is lost and the sum is 0.
      stack.assign(need, 0);
    }
    result = runner.step(op, at);
    if (!result) break;
    // The limit is checked after the instruction, so a single push may exceed it briefly before
    // the run fails.
    if (stack.size() > stack_limit) {
      result = std::unexpected(fail(Kind::BytecodeStackOverflow));
      break;
    }
  }
  glyph = saved;
  return result;
}

}  // namespace gastrel

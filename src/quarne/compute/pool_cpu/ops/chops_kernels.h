// Per-sample rules of the two-image channel operations and their row kernels.
// a is the first image's byte, b the operand's.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace quarne::compute::pool_cpu::ops::chops {

// Calls X(name) for every ByteRule, in declaration order; lets a switch over
// the rules instantiate one kernel per rule without listing them again.
#define QUARNE_BYTE_RULES(X) \
  X(Add) \
  X(Subtract) \
  X(Multiply) \
  X(Screen) \
  X(Darker) \
  X(Lighter) \
  X(Difference) \
  X(AddModulo) \
  X(SubtractModulo) \
  X(LogicalAnd) \
  X(LogicalOr) \
  X(LogicalXor) \
  X(MultiplyScreen) \
  X(Overlay) \
  X(HardLight) \
  X(SoftLight)

enum class ByteRule : std::uint8_t {
  Add,  // saturating
  Subtract,
  Multiply,
  Screen,
  Darker,
  Lighter,
  Difference,
  AddModulo,
  SubtractModulo,
  LogicalAnd,
  LogicalOr,
  LogicalXor,
  MultiplyScreen,  // Screen(Multiply(a, b), b): the fused pair of the CPU batch
  Overlay,
  HardLight,
  SoftLight,
};

constexpr std::uint8_t overlay_entry(unsigned a, unsigned b) {
  return static_cast<std::uint8_t>(a < 128 ? a * b / 127 : 255 - (255 - a) * (255 - b) / 127);
}
constexpr std::uint8_t hard_light_entry(unsigned a, unsigned b) { return overlay_entry(b, a); }
constexpr std::uint8_t soft_light_entry(unsigned a, unsigned b) {
  const unsigned s = 255 - (255 - a) * (255 - b) / 255;
  return static_cast<std::uint8_t>((255 - a) * a * b / 65536 + a * s / 255);
}

// ⌊x / 255⌋, exact for every x up to 255 × 255.
constexpr std::uint32_t div255(std::uint32_t x) { return (x * 32897u) >> 23; }

constexpr std::uint8_t apply_rule(ByteRule r, std::uint8_t a, std::uint8_t b) {
  const int x = a, y = b;
  switch (r) {
    case ByteRule::Add: return static_cast<std::uint8_t>(x + y > 255 ? 255 : x + y);
    case ByteRule::Subtract: return static_cast<std::uint8_t>(x - y < 0 ? 0 : x - y);
    case ByteRule::Multiply: return static_cast<std::uint8_t>(div255(a * b));
    case ByteRule::Screen:
      return static_cast<std::uint8_t>(255 - div255((255u - a) * (255u - b)));
    case ByteRule::Darker: return x < y ? a : b;
    case ByteRule::Lighter: return x > y ? a : b;
    case ByteRule::Difference: return static_cast<std::uint8_t>(x > y ? x - y : y - x);
    case ByteRule::AddModulo: return static_cast<std::uint8_t>(x + y);
    case ByteRule::SubtractModulo: return static_cast<std::uint8_t>(x - y);
    case ByteRule::LogicalAnd: return (a != 0 && b != 0) ? 255 : 0;
    case ByteRule::LogicalOr: return (a != 0 || b != 0) ? 255 : 0;
    case ByteRule::LogicalXor: return ((a != 0) != (b != 0)) ? 255 : 0;
    case ByteRule::MultiplyScreen: {
      const std::uint32_t m = div255(a * b);
      return static_cast<std::uint8_t>(255 - (255u - b) * (255u - m) / 255u);
    }
    case ByteRule::Overlay: return overlay_entry(a, b);
    case ByteRule::HardLight: return hard_light_entry(a, b);
    case ByteRule::SoftLight: return soft_light_entry(a, b);
  }
  return 0;
}

// out[i] = apply_rule(r, a[i], b[i]) for i in [0, n), 16 bytes per step.
void combine_bytes(ByteRule r, const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out,
                   std::size_t n);
void combine_bytes_scalar(ByteRule r, const std::uint8_t* a, const std::uint8_t* b,
                          std::uint8_t* out, std::size_t n);

// Scaled path of Add and Subtract in 32-bit floats: s = a ± b; u = s / scale + offset;
// clamped to 0..255, truncated; NaN stores 0.
std::uint8_t scaled_byte(bool subtract, std::uint8_t a, std::uint8_t b, float scale, float offset);
// The result depends on s alone: table entry s + 255 holds it for every s in
// -255..510, so the rows are one lookup per byte. A scale of 2^k (k from -2
// to 15) with a whole offset gives the same bytes in integers,
// clamp((s >> k) + offset, 0, 255), which runs on vectors.
struct ScaledRule {
  std::array<std::uint8_t, 766> table{};
  bool shifted = false;
  int shift = 0;             // right shift; negative: left shift
  std::int16_t offset = 0;   // clamped to ±4096, which changes no result
};
ScaledRule scaled_rule(float scale, float offset);
void combine_scaled(const ScaledRule& rule, bool subtract, const std::uint8_t* a,
                    const std::uint8_t* b, std::uint8_t* out, std::size_t n);



}  // namespace quarne::compute::pool_cpu::ops::chops

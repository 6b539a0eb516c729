// Exact size arithmetic of the geometric operations, as a lazy node predicts
// it before any pixel exists. Every rule answers none when a side would leave
// the unsigned 32-bit range or turn non-finite; the caller then computes the
// real pixels instead.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>

namespace quarne::size_rules {

using Size = std::pair<std::uint32_t, std::uint32_t>;

// Nearest integer, a tie going to the even neighbour.
double round_half_even(double x);

std::optional<Size> scaled(Size size, double factor);

enum class Fit : std::uint8_t { Contain, Cover };
std::optional<Size> fitted(Size size, std::uint32_t target_w, std::uint32_t target_h, Fit fit);

struct RotateArgs {
  double angle = 0.0;  // degrees, as recorded
  bool expand = false;
  std::optional<std::pair<double, double>> center;
  std::optional<std::pair<double, double>> translate;
};
std::optional<Size> rotated(Size size, const RotateArgs& args);

// A double reduced to 15 decimals through its text form (locale-free).
double round_to_15_decimals(double v);

}  // namespace quarne::size_rules

// The rotate front: validates a rotate request and records one Rotate.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarne/error.h"
#include "quarne/image/image.h"
#include "quarne/ops/transform.h"

namespace quarne::rotate {

struct ResampleAbsent {};
using RotateResampleInput = std::variant<ResampleAbsent, std::int64_t, std::string>;
using ExpandInput = std::variant<bool, std::int64_t>;

// A centre or translation argument as the binding sorts it.
struct RotatePointInput {
  enum class Kind : std::uint8_t { Absent, Sequence, Other };
  Kind kind = Kind::Absent;
  std::vector<double> values;  // Sequence: its numbers
  std::string type_name;       // Other
  bool truthy = false;         // Other

  Result<void> validate() const;
  bool is_truthy() const;
};

// The expand flag; the resample input is checked only when angle mod 360 is not 0.
Result<bool> normalize_python_rotate_at_angle(const RotateResampleInput& resample,
                                              const ExpandInput& expand, double angle);

// Whether the expand flag asks for a size that a non-finite angle cannot
// give; the request then fails in the host's own words, which name no
// argument.
bool expand_needs_finite_angle(const ExpandInput& expand, double angle);

Result<Image> rotate_request(const Image& image, double angle,
                             const RotateResampleInput& resample, const ExpandInput& expand,
                             const RotatePointInput& center, const RotatePointInput& translate,
                             const transform::TransformFillInput& fill);

}  // namespace quarne::rotate

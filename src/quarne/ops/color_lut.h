// Three-dimensional colour tables before they reach the back ends: checking
// and flattening a table, filling one from callback results, and recording
// the Color3DLut operation on a new node.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::ops::param_filters {

using LutSize = std::array<std::uint32_t, 3>;
// One flat list, or one list of `channels` values per grid point.
using LutTableInput = std::variant<std::vector<double>, std::vector<std::vector<double>>>;

// Checks, in order, each size in [2, 65], channels 3 or 4, each point's
// length (nested form) and the total channels × s0 × s1 × s2, and returns the
// flat table.
Result<std::vector<double>> color3dlut_prepare_table(LutTableInput table, const LutSize& size,
                                                     std::uint32_t channels);
// The first two checks alone.
Result<void> color3dlut_check_shape(const LutSize& size, std::uint32_t channels);

// table[start : start + count] = values, with both ends cut at the table's end.
void color3dlut_assign_callback_values(std::vector<double>& table, std::size_t start,
                                       std::size_t count, std::vector<double> values);

// A node over a copy of image whose one operation maps it through the
// prepared table; target_mode none keeps the image's mode.
Result<Image> color3dlut(const Image& image, const LutSize& size, std::uint32_t channels,
                         std::vector<double> table, const std::optional<std::string>& target_mode);

}  // namespace quarne::ops::param_filters

// Where an image's set pixels lie: the bounding box of the pixels that are
// not zero (or not transparent), and the columns and rows that hold any
// pixel that is not background. Rows are scanned in parallel.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::image {

struct BBox {
  std::uint32_t left, upper, right, lower;  // right and lower exclusive
  bool operator==(const BBox&) const = default;
};

// `alpha_only` (True, or None on the Python side) looks only at alpha where
// the mode has one.
Result<std::optional<BBox>> getbbox(const Image& image, bool alpha_only);

struct Projection {
  std::vector<std::uint8_t> columns;  // 1 where the column holds a set pixel
  std::vector<std::uint8_t> rows;
};
Result<Projection> getprojection(const Image& image);

}  // namespace quarne::image

// Images from objects that describe themselves through the array interface:
// every rule about type strings, shapes, modes and byte layouts lives here,
// so that bindings only hand over the shape, the type string and the bytes.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarne/error.h"
#include "quarne/image/image.h"
#include "quarne/raster/buffer.h"

namespace quarne::ops::array {

struct ArrayLayout {
  std::string mode;
  std::string raw_mode;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// shape[0] is the height, shape[1] the width, the rest the samples per pixel.
Result<ArrayLayout> resolve_array_layout(std::span<const std::uint64_t> shape,
                                         std::string_view typestr,
                                         const std::optional<std::string>& mode);

// `bytes` in C order; handed over so that the direct layouts need no copy.
Result<Image> from_resolved_array_interface(const ArrayLayout& layout,
                                            raster::ByteSamples&& bytes);

}  // namespace quarne::ops::array

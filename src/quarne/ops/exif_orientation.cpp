/*
 * Reads the orientation, turns the image and computes it, then gives the result the original EXIF
 * without that entry, so a second call does not turn it again.
 */
#include "quarne/ops/exif_orientation.h"

#include <string_view>

#include "quarne/image/materialize.h"
#include "quarne/image/open.h"
#include "quarne/ops/transpose.h"

namespace quarne::ops::imageops {

Result<std::optional<Image>> exif_transpose(const Image& image) {
  const std::vector<std::uint8_t> exif = image::getexif(image);
  static constexpr std::string_view METHODS[] = {"FLIP_LEFT_RIGHT", "ROTATE_180", "FLIP_TOP_BOTTOM",
                                                 "TRANSPOSE",       "ROTATE_270", "TRANSVERSE",
                                                 "ROTATE_90"};
  const auto o = exif_orientation(exif);
  if (!o || *o < 2 || *o > 8) return std::optional<Image>();
  // Orientation 2 is index 0, so 6 picks ROTATE_270 and 8 picks ROTATE_90. The range test above
  // keeps the index inside the table.
  auto turned = transpose(image, METHODS[*o - 2]);
  if (!turned) return fail(std::move(turned.error()));
  auto loaded = materialized_branch(*turned);
  if (!loaded) return fail(std::move(loaded.error()));
  std::vector<std::uint8_t> stripped = strip_exif_orientation(exif);
  std::visit(
      [&](auto& d) {
        if constexpr (requires { d.exif; }) d.exif = std::move(stripped);
      },
      loaded->variant_mut());
  return std::optional<Image>(std::move(*loaded));
}

}  // namespace quarne::ops::imageops

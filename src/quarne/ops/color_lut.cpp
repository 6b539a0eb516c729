/*
 * Validates and flattens a colour table, patches ranges of it, and builds the pipeline node that
 * applies it. The table is a flat list of doubles throughout, channels values per grid point.
 * color3dlut takes a table that has already been through color3dlut_prepare_table, since it does
 * not compare the table's length with size and channels itself.
 */
#include "quarne/ops/color_lut.h"

#include <algorithm>
#include <memory>

#include "common/format.h"
#include "quarne/image/chain.h"
#include "quarne/ops/filter.h"

namespace quarne::ops::param_filters {

namespace {

// Accepts three modes and returns the pixel mode from their traits, which is what the operation
// stores in place of the named mode.
std::optional<Mode> lut_mode(std::optional<Mode> m) {
  if (!mode_in(m, {Mode::RGB, Mode::RGBA, Mode::CMYK})) return std::nullopt;
  return traits(*m).pixel_mode;
}

}  // namespace

Result<void> color3dlut_check_shape(const LutSize& size, std::uint32_t channels) {
  for (std::uint32_t s : size)
    if (s < 2 || s > 65) return fail(ZudError::value("Size should be in [2, 65] range."));
  if (channels != 3 && channels != 4)
    return fail(ZudError::value("Only 3 or 4 output channels are supported"));
  return {};
}

Result<std::vector<double>> color3dlut_prepare_table(LutTableInput table, const LutSize& size,
                                                     std::uint32_t channels) {
  if (auto ok = color3dlut_check_shape(size, channels); !ok) return fail(std::move(ok.error()));
  // At most 4 × 65³, so no overflow.
  const std::size_t expected = std::size_t{channels} * size[0] * size[1] * size[2];
  std::vector<double> flat;
  // A flat table is moved, not copied, and its length is checked only by the total below.
  if (auto* f = std::get_if<std::vector<double>>(&table)) {
    flat = std::move(*f);
  } else {
    const auto& items = std::get<std::vector<std::vector<double>>>(table);
    // The reservation is capped at the expected length, so an oversized nested table does not set
    // the size of this allocation.
    flat.reserve(std::min(expected, items.size() * channels));
    for (const auto& item : items) {
      if (item.size() != channels)
        return fail(ZudError::value(
            common::format("The elements of the table should have a length of {}.", channels)));
      flat.insert(flat.end(), item.begin(), item.end());
    }
  }
  // Size 2, 3, 4 with 3 channels needs 3 × 2 × 3 × 4 = 72 values. The nested form is held to the
  // same total, so a missing point fails here.
  if (flat.size() != expected)
    return fail(ZudError::value(common::format(
        "The table should have either channels * size**3 float items or size**3 items of "
        "channels-sized tuples with floats. Table should be: {}x{}x{}x{}. Actual length: {}",
        channels, size[0], size[1], size[2], flat.size())));
  return flat;
}

void color3dlut_assign_callback_values(std::vector<double>& table, std::size_t start,
                                       std::size_t count, std::vector<double> values) {
  const std::size_t s = std::min(start, table.size());
  // The sum saturates instead of wrapping: start 5 with count SIZE_MAX would wrap to 4, an end
  // before the start. This keeps e at or above s for the erase below.
  const std::size_t end = count > SIZE_MAX - start ? SIZE_MAX : start + count;
  const std::size_t e = std::min(end, table.size());
  const auto at = static_cast<std::ptrdiff_t>(s);
  // Equal lengths overwrite in place, and the table keeps its size.
  if (values.size() == e - s) {
    std::copy(values.begin(), values.end(), table.begin() + at);
    return;
  }
  // Otherwise the table grows or shrinks as the slice is replaced: 12 values, with 4 put in place
  // of 3, become 13. The erase comes first, so the insert lands at the same index.
  table.erase(table.begin() + at, table.begin() + static_cast<std::ptrdiff_t>(e));
  table.insert(table.begin() + at, values.begin(), values.end());
}

Result<Image> color3dlut(const Image& image, const LutSize& size, std::uint32_t channels,
                         std::vector<double> table, const std::optional<std::string>& target_mode) {
  if (auto ok = filter::validate_filter(image, "Color3DLUT"); !ok) return fail(std::move(ok.error()));
  auto mode = image.mode();
  if (!mode) return fail(std::move(mode.error()));
  const auto source = lut_mode(*mode);
  if (!source) return fail(ZudError::value("image has wrong mode"));
  const std::optional<Mode> target_typed = target_mode ? mode_from_text(*target_mode) : *mode;
  const auto target = lut_mode(target_typed);
  if (!target) return fail(ZudError::value("unrecognized image mode"));
  // A table may have fewer channels than the target but not more: 3 channels into "RGBA" pass, 4
  // into "RGB" fail.
  if ((*target == Mode::RGB ? 3u : 4u) < channels)
    return fail(ZudError::value("image has wrong mode"));

  PipelineData node;
  node.source = std::make_shared<const Image>(image.clone());
  node.ops = PipelineOps::one(op::Color3DLut{
      .size_x = size[0],
      .size_y = size[1],
      .size_z = size[2],
      .channels = channels,
      .source_mode = *source,
      .target_mode = *target,
      .table = std::make_shared<const std::vector<double>>(std::move(table)),
  });
  // The node reports the mode as the caller named it, while the operation above carries the pixel
  // mode.
  node.explicit_mode = target_typed;
  node.pixels = pipeline_mode_cache();
  node.size_cache = std::make_shared<SizeCache>();
  node.mode_cache = std::make_shared<ModeCache>();
  // A source that is itself a pipeline hands its backend on to the new node.
  if (const PipelineData* p = image.pipeline()) node.backend = p->backend;
  return Image(std::move(node));
}

}  // namespace quarne::ops::param_filters

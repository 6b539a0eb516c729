// The autohinter state of a face: its glyphs' style coverage, the caller's
// style properties and the measured metrics of each style. Copies of a face
// share one state; a new size or variation gets fresh globals.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "gastrel/autohint/style_types.h"
#include "gastrel/autohint/types.h"

namespace gastrel {
struct FontData;
}

namespace gastrel::autohint {

class FaceGlobals {
 public:
  // Globals of no face: no coverage, no metrics.
  FaceGlobals() = default;
  FaceGlobals(std::shared_ptr<FontData> data, std::uint8_t italic);

  // Computes the coverage from the character map unless one exists.
  void ensure_coverage();
  // Imposes the caller's per-glyph style numbers (a differing array rebuilds
  // the coverage and keeps cached metrics) and the x-height ppem limit.
  void set_property_state(std::span<const std::uint16_t> properties, std::int32_t limit);
  // The same for a caller that stamps each version of its array with a
  // process-wide unique non-zero number: an array carrying the stamp last
  // handed over is taken as unchanged without comparing it.
  void set_property_state(std::span<const std::uint16_t> properties, std::int32_t limit, std::uint64_t stamp);
  // The style's metrics, measured and scaled on first use; none for a style
  // out of range or globals of no face.
  std::shared_ptr<const AfLatinMetrics> get_metrics_for_style(std::size_t style);

  // The coverage, when computed or imposed.
  std::shared_ptr<const StyleCoverage> coverage() const { return state_ ? state_->coverage : nullptr; }
  std::int32_t increase_x_height() const { return state_ ? state_->increase_x_height : 0; }
  std::uint16_t glyph_count() const { return glyph_count_; }
  std::uint8_t italic() const { return italic_; }

 private:
  struct State {
    std::shared_ptr<const StyleCoverage> coverage;
    std::vector<std::shared_ptr<const AfLatinMetrics>> metrics_cache = std::vector<std::shared_ptr<const AfLatinMetrics>>(STYLE_COUNT);
    std::optional<std::vector<std::uint16_t>> property_array;
    std::int32_t increase_x_height = 0;
    std::uint64_t property_stamp = 0;
  };
  std::shared_ptr<FontData> data_;
  std::shared_ptr<State> state_;
  std::uint16_t glyph_count_ = 0;
  std::uint8_t italic_ = 0;
};

}  // namespace gastrel::autohint

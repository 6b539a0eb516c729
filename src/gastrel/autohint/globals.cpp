/*
 * Fills the autohinter state of a face on demand. Coverage comes either from the character map,
 * cached on the font data for other globals to share, or from the caller's properties, and must
 * exist before a style's metrics are measured. Metrics are then kept per style in the state that
 * copies share.
 */
#include "gastrel/autohint/globals.h"

#include <algorithm>

#include "gastrel/autohint/coverage.h"
#include "gastrel/autohint/latin.h"
#include "gastrel/tables.h"

namespace gastrel::autohint {

FaceGlobals::FaceGlobals(std::shared_ptr<FontData> data, std::uint8_t italic)
    : data_(std::move(data)), state_(std::make_shared<State>()), italic_(italic) {
  glyph_count_ = data_ ? data_->maxp.numGlyphs : 0;
}

void FaceGlobals::ensure_coverage() {
  // Coverage already present is kept, so properties imposed earlier are not overwritten by the
  // character map.
  if (!state_ || state_->coverage) return;
  if (!data_) return;
  // The character map and glyph count are those of the data, so every
  // globals of the same data can share one coverage.
  if (!data_->autohint_coverage || data_->autohint_coverage->glyph_styles.size() != glyph_count_) {
    data_->autohint_coverage = std::make_shared<const StyleCoverage>(compute_coverage(data_->cmap, glyph_count_));
  }
  state_->coverage = data_->autohint_coverage;
}

void FaceGlobals::set_property_state(std::span<const std::uint16_t> properties, std::int32_t limit) {
  if (!state_) return;
  const auto& stored = state_->property_array;
  // Compared by content, so handing over an equal array costs no rebuild.
  if (!stored || !std::ranges::equal(*stored, properties)) {
    state_->property_array.emplace(properties.begin(), properties.end());
    state_->coverage = std::make_shared<const StyleCoverage>(coverage_from_properties(properties, glyph_count_));
  }
  state_->increase_x_height = limit;
}

void FaceGlobals::set_property_state(std::span<const std::uint16_t> properties, std::int32_t limit,
                                     std::uint64_t stamp) {
  if (!state_) return;
  // Stamp 0 carries no identity and goes through the full comparison each time.
  if (stamp == 0 || state_->property_stamp != stamp) {
    set_property_state(properties, limit);
    state_->property_stamp = stamp;
  }
  state_->increase_x_height = limit;
}

std::shared_ptr<const AfLatinMetrics> FaceGlobals::get_metrics_for_style(std::size_t style) {
  if (!state_ || !data_ || style >= STYLE_COUNT) return nullptr;
  ensure_coverage();
  if (!state_->coverage) return nullptr;
  // A reference into the cache, so the assignment below fills the slot for later calls. A filled
  // slot is returned as it is, even if the x-height limit has changed since.
  auto& slot = state_->metrics_cache[style];
  if (!slot) {
    slot = std::make_shared<const AfLatinMetrics>(
        compute_style_metrics(*data_, *state_->coverage, style, state_->increase_x_height));
  }
  return slot;
}

}  // namespace gastrel::autohint

// Size and mode of a pipeline node from its operations alone, so asking a
// lazy image for them computes no pixels where the operations tell.
#pragma once
#include <optional>

#include "quarne/image/image.h"

namespace quarne {

// The mode an image reports after PutAlpha or PutAlphaData recorded with
// the receiving pixel mode `recorded`, given the mode before it, where known:
// "RGBX" and "RGBa" record "RGBA" and keep their own text. None for the
// modes no record names ("1", "I", "F"). Every back end's batch and the
// lazy image's prediction take the mode after a put-alpha from here.
std::optional<Mode> put_alpha_target(Mode recorded, std::optional<Mode> before);

// The mode after one operation, or none when only pixels can tell.
std::optional<Mode> known_op_mode(const PipelineOp& op, Mode before);

// The size one operation gives on an image of size `before`: what its record
// tells, with the size of the image it reads where its own depends on it (a
// channel operation keeps the region both images cover, a composite gives
// the second image's size), that image's chain asked at any depth
// (size_without_pixels). None where only pixels tell, or where the
// operation would fail on those sizes. The one rule for sizes: every back
// end's plan and the GPU executor's admission take it from here, and a
// node's prediction (`.size`) takes the part of it that needs neither a
// second image nor what only pixels can confirm (paste, merge, fit, the
// channel operations, blends, composites and put-alpha steps are not
// predicted: `.size` computes such a node).
std::optional<ImageSize> op_output_size(const PipelineOp& op, ImageSize before);

// The size of any image where it is known without computing pixels: its
// computed pixels', its storage's or header's, or what a pending node's
// chain tells over its source's size by op_output_size, the chains of the
// images its operations read included, at any depth. Fills no cache.
std::optional<ImageSize> size_without_pixels(const Image& image);

// Whether the image's mode is known without computing pixels: its storage,
// header, computed pixels or steps tell it.
bool mode_told(const Image& image);

// The node's caches, filled on first use. `node` must be a pipeline node.
const Result<std::optional<ImageSize>>& predicted_size(const Image& node);
const Result<std::optional<Mode>>& predicted_mode(const Image& node);

// Fills the caches of `node`, just made by pushing its last operation onto
// `pushed`, from what `pushed` already knows, when that needs no pixels.
void derive_predictions(const Image& pushed, const Image& node, bool extended);

}  // namespace quarne

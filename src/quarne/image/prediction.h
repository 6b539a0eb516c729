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

// The size after one operation, or none when only pixels can tell.
std::optional<ImageSize> known_pipeline_op_size(const PipelineOp& op, ImageSize before);

// The size one operation gives when it runs on an image of size `before`:
// the prediction, or, where that leaves it to the pixels, what the
// operation's record and the images it reads tell when their sizes are known
// without computing them. None when it is not known, or when the operation
// would fail on those sizes. Every back end plans its steps with it, and the
// draws of random steps are laid out with it.
std::optional<ImageSize> op_output_size(const PipelineOp& op, ImageSize before);

// The size of any image where it is known without computing pixels: its
// storage's or header's, a computed node's, or what a node's operations
// tell over such a size (op_output_size). Fills no cache.
std::optional<ImageSize> size_without_pixels(const Image& image);

// The node's caches, filled on first use. `node` must be a pipeline node.
const Result<std::optional<ImageSize>>& predicted_size(const Image& node);
const Result<std::optional<Mode>>& predicted_mode(const Image& node);

// Fills the caches of `node`, just made by pushing its last operation onto
// `pushed`, from what `pushed` already knows, when that needs no pixels.
void derive_predictions(const Image& pushed, const Image& node, bool extended);

}  // namespace quarne

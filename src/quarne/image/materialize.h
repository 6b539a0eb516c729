// Computing an image's pixels the first time they are needed, and the
// variants of that road the rest of the system calls.
//
// Every function here may fill once-only cells and may wait while another
// thread fills one; callers release the interpreter lock first. No filler
// ever needs that lock.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kestrine/types/format.h"
#include "kestrine/types/outcome.h"
#include "quarne/compute/mod.h"
#include "quarne/error.h"
#include "quarne/image/image.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/buffer.h"
#include "quarne/raster/dynamic.h"

namespace quarne {

// Calls fn with every image an operation reads beside the image it runs on,
// in the order its call names them: the second image (of a channel
// operation, a blend or a composite) or the pasted one, then the mask, then
// a merge's bands in turn.
template <class F>
void for_each_operand(const PipelineOp& op, F&& fn) {
  std::visit(
      [&](const auto& rec) {
        if constexpr (requires { rec.image; }) if (rec.image) fn(*rec.image);
        if constexpr (requires { rec.source; }) if (rec.source) fn(*rec.source);
        if constexpr (requires { rec.mask; }) if (rec.mask) fn(*rec.mask);
        if constexpr (requires { rec.bands; })
          if (rec.bands) for (const Image& band : *rec.bands) fn(band);
      },
      op.variant());
}

// Computes every image of for_each_operand, in that order, whether or not
// the operation goes on to read its pixels (a paste wholly outside its
// destination reads none); the first that fails gives its error. No back
// end runs an operation before this (see compute::execute_prepared).
Result<void> compute_operands(const PipelineOp& op);

// materialized_shared, then the check that "I" and "F" images hold four
// bytes per pixel: the form back ends and most operations read.
Result<SharedPixels> materialized_shared_for_ops(const Image& image);
// A private copy of materialized_shared_for_ops, for callers that write.
Result<raster::DynamicImage> materialize(const Image& image);
// A private copy with palette indices expanded to RGB or RGBA.
Result<raster::DynamicImage> materialize_for_ops(const Image& image);
// The pixels of materialize_for_ops for readers: shared with the image's own
// cell unless palette indices had to be expanded.
Result<SharedPixels> materialized_shared_expanded(const Image& image);
// The same image in materialised form (Loaded or Paletted); image unchanged.
Result<Image> materialized_branch(const Image& image);
// A "P" image's indices computed into a Paletted image with its retained
// palette (an empty one too), palette transparency, EXIF, info record and
// file format: what loading makes of a pending "P" chain. An image that
// retains no palette at all is refused.
Result<Image> paletted_branch(const Image& image);
// Replaces image by its materialised form; on an error it stays as it was.
Result<void> load(Image& image);

// A Loaded or Paletted image over decoded or computed pixels.
Result<Image> image_from_materialized(SharedPixels pixels,
                                      std::optional<kestrine::ImageFormat> format,
                                      std::optional<kestrine::ImageInfo> info,
                                      std::optional<Bytes> exif);

// The content of a filled cell, shared with the cell; the handle is released.
Result<SharedPixels> take_cached_materialization(SharedCell cell);

// Evaluates ops over source from scratch, using and filling no cell.
Result<SharedPixels> evaluate_pipeline_uncached(const Image& source,
                                                std::span<const PipelineOp> ops,
                                                std::optional<Mode> explicit_mode,
                                                std::optional<Backend> backend,
                                                const std::optional<Bytes>& palette,
                                                const std::optional<Bytes>& palette_alpha);

// Runs a routed list over a source's pixels, expanding palette sources when
// an operation cannot work on their indices.
Result<SharedPixels> evaluate_pipeline_with_image(const Image& source, const SharedPixels& pixels,
                                                  std::span<const PipelineOp> ops,
                                                  std::optional<Mode> explicit_mode,
                                                  const compute::PreparedExecution& prepared,
                                                  const std::optional<Bytes>& palette,
                                                  const std::optional<Bytes>& palette_alpha);

// Indices through an RGB palette: RGBA when alpha bytes are given (255 past
// their end), else RGB; entries past the palette are black.
Result<raster::DynamicImage> expand_palette(const raster::Luma8Buffer& indices,
                                            std::span<const std::uint8_t> palette,
                                            std::span<const std::uint8_t> palette_alpha);
// Index-and-alpha pixels through an RGB palette, to RGBA.
Result<raster::DynamicImage> expand_palette_alpha(const raster::LumaA8Buffer& indices,
                                                  std::span<const std::uint8_t> palette);

// Decodes an opened file's pixels once per source (the codec hand-over).
Result<SharedPixels> decode_encoded_pixels(const EncodedSource& source);

}  // namespace quarne

// The CPU drawing canvas over an image's samples, the batch that draws a run
// of Draw operations on one canvas, and the Draw operations' CPU entries.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quarne/draw/canvas.h"
#include "quarne/error.h"
#include "quarne/mode.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::draw {

class NativeDrawCanvas final : public DrawCanvas {
 public:
  enum class Kind : std::uint8_t { Luma8, LumaA8, Rgb8, Rgba8, Luma16 };

  // A copy of the image's samples: 8-bit grey, grey-alpha, RGB and RGBA and
  // 16-bit grey as they are, every other layout as 8-bit RGBA.
  static Result<NativeDrawCanvas> from_image(const raster::DynamicImage& image, bool blend);

  Kind kind() const { return kind_; }
  // On 8-bit RGB: blend the ink's alpha over the pixel instead of storing it.
  void set_blend(bool blend) { blend_ = blend; }

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  void put_rgba(std::uint32_t x, std::uint32_t y, Ink value) override;
  void put_span(std::uint32_t y, std::uint32_t xa, std::uint32_t xb, Ink value) override;
  std::uint8_t* plain_pixels(unsigned& bytes_per_pixel) override;

  // The samples, unchanged, in the storage variant of the same name.
  Result<raster::DynamicImage> into_image() &&;

 private:
  Kind kind_ = Kind::Luma8;
  bool blend_ = false;
  std::uint32_t width_ = 0, height_ = 0;
  raster::ByteSamples bytes_;
  common::Samples<std::uint16_t> words_;
};

bool is_draw_op(const PipelineOp& op);

// Draws one Draw operation. The tracked mode matters only for "F" polygons.
void rasterise(DrawCanvas& canvas, const PipelineOp& op, const std::optional<Mode>& mode);

// Draws a run of Draw operations on one canvas made from the image.
Result<raster::DynamicImage> execute_draw_batch(std::span<const PipelineOp> ops,
                                                const raster::DynamicImage& image,
                                                const std::optional<Mode>& mode);

}  // namespace quarne::draw

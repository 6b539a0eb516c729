/*
 * Writes one complete lossless frame through a bit writer: header, transforms, then the main
 * image. Each transform rewrites the pixel words in place and is written before the next one runs,
 * so the stream lists transforms in the order they were applied. A frame takes either the palette
 * path, whose main image has its own packed width, or the path of green subtraction, prediction
 * and cross colour. The encoder's scratch and byte buffer are lent to the image streams in turn,
 * and the first failing step ends the frame with its error.
 */
#include "kestrine/codecs/webp/native/encoder.h"

#include <bit>
#include <utility>

#include "kestrine/codecs/webp/native/encoder/cross_color.h"
#include "kestrine/codecs/webp/native/encoder/palette.h"
#include "kestrine/codecs/webp/native/encoder/sampling.h"

namespace kestrine::codecs::webp::native {

namespace {

constexpr std::uint8_t SIGNATURE = 0x2F;
enum TransformType : unsigned { PREDICTOR = 0, CROSS_COLOR = 1, SUBTRACT_GREEN_TRANSFORM = 2, COLOR_INDEXING_TRANSFORM = 3 };

// Sub-images of tiles: the mode image and the multiplier image.
constexpr ImageStreamSettings TILE_IMAGE{0, 3, 80, 11};

EncodeStep write_transform(BitWriter& w, unsigned type) {
  WEBP_ENC_TRY(w.write_bits(1, 1));
  return w.write_bits(type, 2);
}

EncodeStep write_tile_image(BitWriter& w, unsigned type, unsigned bits, std::span<const std::uint32_t> image,
                            std::uint32_t width, WebPEncoder& encoder, const WorkToken* token) {
  WEBP_ENC_TRY(write_transform(w, type));
  // Three bits hold tile sizes of 2 to 9 bits; a size of 5 is stored as 3.
  WEBP_ENC_TRY(w.write_bits(bits - 2, 3));
  return write_image_stream_configured_with_scratch(w, image, tiles_for(width, bits), TILE_IMAGE,
                                                    encoder.buffer, encoder.lossless_scratch(), token);
}

EncodeStep write_frame(BitWriter& w, std::span<std::uint32_t> pixels, const FrameParams& p,
                       std::vector<std::uint32_t> palette, WebPEncoder& encoder, const WorkToken* token) {
  WEBP_ENC_TRY(w.write_bits(SIGNATURE, 8));
  // Sides are stored less one, so 14 bits cover 1 to 16384; a width of 0 would wrap.
  WEBP_ENC_TRY(w.write_bits(p.width - 1, 14));
  WEBP_ENC_TRY(w.write_bits(p.height - 1, 14));
  WEBP_ENC_TRY(w.write_bits(p.alpha_hint ? 1 : 0, 1));
  WEBP_ENC_TRY(w.write_bits(0, 3));
  TokenStreamScratch& scratch = encoder.lossless_scratch();

  if (p.transform_mode == COLOR_INDEXING) {
    // Taken before the palette is moved away, since the settings below still need the count.
    const std::size_t n = palette.size();
    auto packed_width = apply_palette(w, pixels, p.width, p.height, std::move(palette), encoder.buffer, scratch, token);
    if (!packed_width) return std::unexpected(std::move(packed_width.error()));
    WEBP_ENC_TRY(w.write_bits(0, 1));
    // bit_width gives 5 for 16 colours and 9 for 256.
    const ImageStreamSettings main{1, 5, 80, static_cast<std::uint8_t>(std::bit_width(n))};
    WEBP_ENC_TRY(write_image_stream_configured_with_scratch(
        w, pixels.first(std::size_t{*packed_width} * p.height), *packed_width, main, encoder.buffer, scratch, token));
  } else {
    palette = {};
    // Has to be tested before green is subtracted: afterwards a grey pixel of (80, 80, 80) holds
    // (0, 80, 0).
    const auto grey = pixels_are_grayscale_with_checkpoint(pixels, token);
    if (!grey) return std::unexpected(std::move(grey.error()));
    if (p.transform_mode == SUBTRACT_GREEN || p.transform_mode == SPATIAL_SUBTRACT_GREEN) {
      WEBP_ENC_TRY(write_transform(w, SUBTRACT_GREEN_TRANSFORM));
      WEBP_ENC_TRY(subtract_green_with_checkpoint(pixels, token));
      WEBP_ENC_TRY(check_token(token));
    }
    if (p.transform_mode == SPATIAL || p.transform_mode == SPATIAL_SUBTRACT_GREEN) {
      // The tile size returned here, rather than the requested transform_bits, is the one written
      // with the modes.
      auto bits = *grey ? predictor::apply_fixed(pixels, p.width, p.height, p.transform_bits, encoder.predictor, token)
                        : predictor::select_and_apply(pixels, p.width, p.height, p.transform_bits, encoder.predictor,
                                                      token);
      if (!bits) return std::unexpected(std::move(bits.error()));
      WEBP_ENC_TRY(write_tile_image(w, PREDICTOR, *bits, encoder.predictor.modes, p.width, encoder, token));
      // Works on the words as prediction left them, so it must come after it.
      if (!p.red_and_blue_zero) {
        auto cbits = cross_color::select_and_apply(pixels, p.width, p.height, p.transform_bits,
                                                   encoder.cross_color_image, token);
        if (!cbits) return std::unexpected(std::move(cbits.error()));
        WEBP_ENC_TRY(write_tile_image(w, CROSS_COLOR, *cbits, encoder.cross_color_image, p.width, encoder, token));
      }
    }
    // A zero bit where another transform could start ends the list.
    WEBP_ENC_TRY(w.write_bits(0, 1));
    const ImageStreamSettings main{1, 3, 80, 11};
    WEBP_ENC_TRY(write_image_stream_configured_with_scratch(w, pixels, p.width, main, encoder.buffer, scratch, token));
  }
  WEBP_ENC_TRY(w.finish());
  return check_token(token);
}

}  // namespace

CodecResult<Bytes> encode_frame_stream(std::span<std::uint32_t> pixels, const FrameParams& params,
                                       std::vector<std::uint32_t> palette, WebPEncoder& encoder,
                                       const WorkToken* token) {
  // Takes over the encoder's buffer to reuse its capacity. The encoder is left with an empty one,
  // because the image streams use encoder.buffer while out is being written, and the two must not
  // be the same storage.
  Bytes out = std::move(encoder.buffer);
  out.clear();
  encoder.buffer = Bytes{};
  BitWriter w(out, token);
  if (auto ok = write_frame(w, pixels, params, std::move(palette), encoder, token); !ok)
    return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace kestrine::codecs::webp::native

// Encodes images of random mode, size (up to 256 x 256), pixels and options,
// with a small work budget half the time (sizes that let copies, colour
// caches and several Huffman groups occur). RGB and RGBA pixels may be
// reshaped into grey images, palettes of 2 to 300 colours (transparent
// black among them) and alpha patterns, so that every lossless transform
// is taken. Lossless output must decode back to the prepared pixels
// exactly (colours of fully transparent pixels aside), lossy output to the
// prepared size, mode and alpha; a stop must be a budget stop.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kestrine/codecs/webp/decode.h"
#include "kestrine/codecs/webp/encode/entry.h"
#include "kestrine/codecs/webp/encode/prepare.h"

using namespace kestrine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  constexpr ImageMode MODES[] = {ImageMode::L1, ImageMode::P8,    ImageMode::L8,    ImageMode::La8,
                                 ImageMode::Rgb8, ImageMode::Rgba8, ImageMode::Cmyk8, ImageMode::L16};
  DecodedImage im;
  im.width = 1u + data[0];
  im.height = 1u + data[1];
  im.mode = MODES[data[2] % 8];
  im.color_type = expected_color_type(im.mode);
  WebPEncodeOptions o;
  if (data[3] & 1) o.quality = data[4];
  if (data[3] & 2) o.method = data[5] % 9;
  o.lossless = (data[3] & 4) != 0;
  if (data[3] & 16) o.exif = Bytes(data + 9, data + std::min<std::size_t>(size, 40));
  if (data[3] & 32) o.icc = Bytes{};
  const std::size_t row = im.mode == ImageMode::L1 ? (im.width + 7) / 8 : std::size_t{im.width} * bytes_per_pixel(im.mode);
  im.pixels.resize(row * im.height);
  const std::size_t n = size - 9;
  const std::uint8_t* src = data + 9;
  for (std::size_t i = 0; i < im.pixels.size(); ++i)
    im.pixels[i] = static_cast<std::uint8_t>(n ? src[i % n] + i / n : i);
  const unsigned ch = im.mode == ImageMode::Rgba8 ? 4 : im.mode == ImageMode::Rgb8 ? 3 : 0;
  const std::size_t count = std::size_t{im.width} * im.height;
  const unsigned shape = data[8] % 4;
  if (ch != 0 && shape == 1) {
    // Grey: red = green = blue.
    for (std::size_t i = 0; i < count; ++i) im.pixels[ch * i] = im.pixels[ch * i + 2] = im.pixels[ch * i + 1];
  } else if (ch != 0 && shape == 2) {
    // A palette of k colours from the pixels themselves; colour 0 is
    // transparent black (or black).
    const std::size_t k = 2 + data[8] / 4 * 300 / 64;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t c = (i * 7 + i / im.width) % k;
      for (unsigned b = 0; b < ch; ++b)
        im.pixels[ch * i + b] = c == 0 ? 0 : static_cast<std::uint8_t>(c * (37 + 29 * b) + (n ? src[b % n] : 0));
    }
  } else if (ch == 4 && shape == 3) {
    // Alpha 0 or 255 by a pattern of the input bits.
    for (std::size_t i = 0; i < count; ++i)
      im.pixels[4 * i + 3] = (n ? src[i / 8 % n] >> (i % 8) & 1 : i & 1) ? 255 : 0;
  }
  if (im.mode == ImageMode::P8) {
    im.palette = ImagePalette{Bytes(768, 0), Bytes(data[6], 128)};
    for (std::size_t i = 0; i < 768; ++i) im.palette->rgb[i] = static_cast<std::uint8_t>(i * 37);
  }
  std::optional<WorkToken> token;
  if (data[3] & 64) token = WorkToken::limited(data[7] * 16u, ResourceLimit::EncodeWorkUnits);
  auto file = codecs::webp::encode::encode_with_token(im, o, token ? &*token : nullptr);
  if (!file) {
    const auto k = file.error().kind;
    if (k == CodecError::Kind::WorkBudgetExceeded && file.error().resource != ResourceLimit::EncodeWorkUnits)
      std::abort();
    if (k != CodecError::Kind::WorkBudgetExceeded && k != CodecError::Kind::Parameter &&
        k != CodecError::Kind::NotImplemented)
      std::abort();
    return 0;
  }
  auto prepared = codecs::webp::encode::prepare_pixels(im, nullptr);
  auto back = codecs::webp::decode(*file, nullptr);
  if (!prepared || !back) std::abort();
  const auto want = prepared->bytes();
  if (o.lossless.value_or(false)) {
    // Prediction gives fully transparent pixels the colour it predicts.
    const auto& got = back->image.pixels;
    if (got.size() != want.size()) std::abort();
    const unsigned pc = prepared->rgba ? 4 : 3;
    for (std::size_t i = 0; i < got.size(); ++i)
      if (got[i] != want[i] && !(pc == 4 && want[i - i % 4 + 3] == 0 && i % 4 != 3)) std::abort();
  } else {
    // An RGBA image whose alpha is all 255 is written as RGB.
    const bool alpha = back->image.mode == ImageMode::Rgba8;
    if (back->image.width != im.width || back->image.height != im.height) std::abort();
    if (back->image.mode != (alpha ? ImageMode::Rgba8 : ImageMode::Rgb8) || (alpha && !prepared->rgba)) std::abort();
    for (std::size_t i = 0; alpha && i < count; ++i)
      if (back->image.pixels[4 * i + 3] != want[4 * i + 3]) std::abort();
  }
  if (token) {
    auto plain = codecs::webp::encode::encode_with_token(im, o, nullptr);
    if (!plain || *plain != *file) std::abort();
  }
  return 0;
}

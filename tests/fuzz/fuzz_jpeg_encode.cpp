// Encodes small images of every mode with fuzzed options; every file that
// is written must decode with our decoder to the image's size and mode, and
// the whole-image road (taken with a token) must write the bytes of the
// streaming route the entry chose without one (4:2:0 aside: the fused road
// pads the rows below the image by its own rule). Optimised and progressive
// files hold the baseline file's coefficients: they decode to its pixels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kestrine/codecs/jpeg/decode.h"
#include "kestrine/codecs/jpeg/encode/entry.h"

using namespace kestrine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  constexpr ImageMode MODES[] = {ImageMode::L1, ImageMode::L8, ImageMode::Rgb8, ImageMode::Cmyk8, ImageMode::La8};
  DecodedImage im;
  im.width = 1 + data[0] % 70;
  im.height = 1 + data[1] % 70;
  im.mode = MODES[data[2] % 5];
  im.color_type = expected_color_type(im.mode);
  JpegEncodeOptions o;
  o.quality = data[3];
  o.subsampling = data[4] % 5;
  if (data[5] & 1) o.restart_rows = data[5] >> 1;
  if (data[5] & 0x80) o.exif = Bytes(data + 7, data + size);
  const std::uint8_t flags = data[6];
  if (flags & 1) o.progressive = (flags & 2) != 0;
  if (flags & 4) o.optimize = (flags & 8) != 0;
  if (flags & 16) im.width = 1 + (im.width * 37) % 300;  // past the small-image rules
  const std::size_t row = im.mode == ImageMode::L1 ? (im.width + 7) / 8
                                                   : std::size_t{im.width} * bytes_per_pixel(im.mode);
  im.pixels.resize(row * im.height);
  const std::size_t n = size - 7;
  for (std::size_t i = 0; i < im.pixels.size(); ++i)
    im.pixels[i] = static_cast<std::uint8_t>((n ? data[7 + i % n] : 0) ^ i);
  auto file = codecs::jpeg::encode::encode_with_token(im, o, nullptr);
  const WorkToken unlimited = WorkToken::unlimited();
  auto tokened = codecs::jpeg::encode::encode_with_token(im, o, &unlimited);
  const bool fused = im.mode == ImageMode::Rgb8 && o.subsampling >= 2;
  if (file.has_value() != tokened.has_value() || (file && !fused && *file != *tokened)) std::abort();
  if (!file) return 0;
  if (im.mode == ImageMode::La8 || o.subsampling > 3) std::abort();
  auto back = codecs::jpeg::decode::decode(*file, nullptr);
  const ImageMode want = im.mode == ImageMode::L1 ? ImageMode::L8 : im.mode;
  if (!back || back->image.width != im.width || back->image.height != im.height || back->image.mode != want)
    std::abort();
  JpegEncodeOptions plain = o;
  plain.progressive.reset();
  plain.optimize.reset();
  if (o.progressive.value_or(false) || o.optimize.value_or(false)) {
    // Both with the token: the same road and the same planes.
    auto base = codecs::jpeg::encode::encode_with_token(im, plain, &unlimited);
    auto base_back = base ? codecs::jpeg::decode::decode(*base, nullptr) : decltype(back){};
    auto flagged_back = codecs::jpeg::decode::decode(*tokened, nullptr);
    if (!base_back || !flagged_back || base_back->image.pixels != flagged_back->image.pixels) std::abort();
  }
  return 0;
}

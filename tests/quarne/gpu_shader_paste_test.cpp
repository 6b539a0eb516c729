// The paste, composite, put, extract and histogram shaders on the process's
// device: their boundary cases word by word, and their bytes against the CPU
// entries with the host's own parameter words.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <numeric>

#include "gpu_shader_harness.h"
#include "mode_test_util.h"
#include "quarne/compute/pool_gpu/aux_images.h"
#include "quarne/compute/pool_gpu/encode.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/host_tables.h"
#include "quarne/compute/pool_gpu/param_words.h"
#include "quarne/compute/pool_gpu/pipeline_cache.h"
#include "quarne/compute/pool_gpu/transport.h"
#include "quarne/compute/registry.h"
#include "quarne/image/image.h"
#include "raster_test_util.h"
#include "image_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using raster::DynamicVariant;
using raster::testing::make;
using testing::random_bytes;
using testing::random_image;
using testing::run_shader;
using testing::SENTINEL;
using testing::ShaderRun;
using testing::word;

using quarne::testing::shared;

// Transport words: 8-bit images as RGBA words, 16-bit grey samples as their
// two stored bytes in the low half (big-endian for "I;16B").
std::vector<std::uint32_t> words_of(const DynamicImage& image, std::optional<Mode> mode) {
  // Every storage but 16-bit grey becomes one RGBA word per pixel, whatever the mode. If the RGBA
  // conversion fails, the vector comes back empty.
  if (image.variant() != DynamicVariant::ImageLuma16) return testing::transport_words(image);
  auto l16 = image.to_luma16();
  std::vector<std::uint32_t> w;
  // A sample is an integer in the machine's order, so only "I;16B" needs a swap: 0x1234 becomes
  // 0x3412, which puts the high byte 0x12 first in the low half. The upper half of the word stays
  // 0. narrow undoes the same swap on the way back, so the two must change together.
  for (std::uint16_t v : l16->samples())
    w.push_back(mode == Mode::I16B ? std::uint32_t((v & 0xff) << 8 | v >> 8) : v);
  return w;
}

// The CPU's bytes out of transport words, in the CPU result's storage.
std::vector<std::uint8_t> narrow(const std::vector<std::uint32_t>& words, const DynamicImage& cpu,
                                 bool packed_luma, std::optional<Mode> mode) {
  // The caller must pass enough words: one per pixel, or (pixels + 3) / 4 when packed. The words
  // are indexed without a check.
  std::vector<std::uint8_t> out;
  const auto [w, h] = cpu.dimensions();
  const std::size_t pixels = std::size_t{w} * h;
  for (std::size_t i = 0; i < pixels; ++i) {
    // Packed output holds four pixels a word. Pixel 6, for example, is byte 2 of word 1, so the
    // shift by 16 brings it down to byte 0 of v.
    const std::uint32_t v = packed_luma ? words[i / 4] >> (8 * (i % 4)) : words[i];
    std::vector<int> bytes = {0, 1, 2, 3};
    switch (cpu.variant()) {
      case DynamicVariant::ImageLuma8: bytes = {0}; break;
      case DynamicVariant::ImageLumaA8: bytes = {0, 3}; break;
      case DynamicVariant::ImageRgb8: bytes = {0, 1, 2}; break;
      // The CPU's bytes are samples in memory order, so the sample is rebuilt as a number and its
      // two bytes are copied as they lie in memory. The continue belongs to the pixel loop and
      // skips the byte loop below, which handles 8-bit channels only.
      case DynamicVariant::ImageLuma16: {
        // Numeric samples in the machine's order.
        const std::uint32_t s = mode == Mode::I16B ? ((v & 0xff) << 8 | (v >> 8 & 0xff)) : v & 0xffff;
        const std::uint16_t n = static_cast<std::uint16_t>(s);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&n);
        out.insert(out.end(), p, p + 2);
        continue;
      }
      default: break;
    }
    // This has to come after the switch: the shift above already brought the wanted pixel to byte
    // 0, so the storage's channel list must not apply to packed words.
    if (packed_luma) bytes = {0};
    for (int b : bytes) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  }
  return out;
}

using testing::shader_file_of;

// One operation through its registry shader with the host's parameter words
// and auxiliary images, against the CPU entry. Returns false when the CPU
// refuses the input.
bool expect_matches_cpu(const PipelineOp& op, const DynamicImage& image,
                        std::optional<Mode> mode, const std::string& label) {
  // The CPU runs first, so an input it refuses never reaches the device. From here on every exit
  // returns true, also when the GPU side fails, because those failures are recorded by the EXPECT
  // macros. A false result therefore means only that the CPU refused.
  auto cpu = registry::execute_cpu(op, image, mode);
  if (!cpu) return false;
  const auto [w, h] = image.dimensions();
  // An operation that reports no output size is taken to keep the image's size.
  const auto [ow, oh] = op_output_dims(op, w, h).value_or(Dims{w, h});
  const std::string_view key = variant_key(op);
  const ParamWordsInput in = testing::road_param_input(op, image, mode);
  auto params = gpu_param_words(op, in);
  EXPECT_TRUE(params) << key << ": " << params.error().message;
  if (!params) return true;

  // The key names the pipeline and also picks the shader file from the registry. The image's words
  // go to the first read-only buffer.
  ShaderRun run{key, shader_file_of(key), words_of(image, mode)};
  run.params = *params;
  auto aux = extract_auxiliary_images(op, w, h, nullptr);
  EXPECT_TRUE(aux) << key;
  // Only a paste's source is read in the image's mode, so that an "I;16B" source gets the same
  // byte order as the destination. Other second images are converted without a mode.
  const std::optional<Mode> aux_mode = op.is<op::Paste>() ? mode : std::nullopt;
  if (aux && aux->second) run.second = words_of(*aux->second, aux_mode);
  if (aux && aux->third) run.third = testing::transport_words(*aux->third);
  // The paste pipeline has a binding for the mask even when there is none. One zero word fills it,
  // and the parameter words tell the shader whether a mask is present.
  if (run.third.empty() && op.is<op::Paste>()) run.third = {0};
  // run_shader binds the table only for pipelines that have their output at binding 1; for the
  // others it is uploaded and left unbound.
  if (auto lut = extract_lut(op, in.mode_code)) run.table.assign(lut->begin(), lut->end());
  const bool packed = op.is<op::ExtractBand>();
  const std::size_t pixels = std::size_t{ow} * oh;
  // A band is written as packed L, so the word count is rounded up: the 851 pixels of a 37 × 23
  // image take 213 words. Asking for too few words would make the harness take the shader's last
  // writes for writes past the end.
  run.output_words = packed ? (pixels + 3) / 4 : pixels;
  if (op.is<op::AlphaComposite>()) {
    // The source is bound first; the image is composited in place.
    run.output_init = run.input;
    // This must follow the copy into output_init. The other way round the destination words would
    // be lost and the source would be composited onto itself. The pipeline has three bindings, so
    // there is no place for a second read-only buffer.
    run.input = run.second;
  }
  // The workgroup counts come from the host's own grid function, given the sizes before and after,
  // so the shader runs over the area the host would dispatch for this key.
  auto grid = gpu_dispatch_grid(key, w, h, ow, oh, 65'535);
  EXPECT_TRUE(grid);
  run.groups_x = grid->x;
  run.groups_y = grid->y;
  auto gpu = run_shader(run);
  EXPECT_TRUE(gpu) << key << ": " << gpu.error().message;
  if (!gpu) return true;
  const auto got = narrow(*gpu, *cpu, packed, mode);
  // narrow reduces the GPU words to the channels the CPU result stores, so bytes that the storage
  // lacks, such as byte 3 for RGB, are not compared here.
  EXPECT_TRUE(testing::same_as_cpu(got, cpu->as_bytes()))
      << key << " " << label << " on " << variant_name(image.variant()) << " "
      << quarne::testing::mode_name(mode) << " " << w << "x" << h;
  return true;
}

// ---- paste ------------------------------------------------------------------------

std::uint32_t i32(std::int32_t v) { return static_cast<std::uint32_t>(v); }

TEST(GpuShaderPaste, OffsetsAndMaskBlend) {
  // A 2 × 1 destination, a 1 × 1 source: params after the header are
  // src_w, src_h, paste_x, paste_y, has_mask, mask_alpha.
  auto paste = [](std::uint32_t mode, std::uint32_t flags, std::int32_t x, std::int32_t y,
                  std::uint32_t src, std::optional<std::uint32_t> mask, std::uint32_t mask_alpha) {
    // The destination is bound first, the source second and the mask third. The third buffer is
    // filled in either case, and the has_mask word alone says whether it counts.
    ShaderRun run{"Paste", "paste.wgsl", {word(1, 2, 3, 4), word(5, 6, 7, 8)}, {src}};
    run.third = {mask.value_or(0)};
    // These are ten words, which run_shader pads with zeros to twelve. The signed offsets travel
    // as their two's complement bits, so -1 arrives as 0xFFFFFFFF and the shader has to read it as
    // signed again.
    run.params = {2, 1, mode, flags, 1, 1, i32(x), i32(y), mask ? 1u : 0u, mask_alpha};
    run.output_words = 2;
    auto r = run_shader(run);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<std::uint32_t>{};
  };
  using W = std::vector<std::uint32_t>;
  const std::uint32_t src = word(255, 255, 255, 255);
  // The extreme offsets change nothing and never wrap onto the image.
  for (std::int32_t o : {INT32_MIN, INT32_MIN + 1, INT32_MAX, -1, 2})
    EXPECT_EQ(paste(3, 0, o, 0, src, std::nullopt, 0), (W{word(1, 2, 3, 4), word(5, 6, 7, 8)}))
        << o;
  // The same check for the vertical offset: a source row far above the image must not land on row
  // 0.
  EXPECT_EQ(paste(3, 0, 0, INT32_MIN, src, std::nullopt, 0)[0], word(1, 2, 3, 4));
  // At x = 1 the single source pixel covers the right-hand pixel only, and the left one keeps its
  // word.
  EXPECT_EQ(paste(3, 0, 1, 0, src, std::nullopt, 0), (W{word(1, 2, 3, 4), src}));
  // Mask 128 blends 255 over 0 to 128; over 8 to (255·128 + 8·127 + 127) / 255.
  ShaderRun zero{"Paste", "paste.wgsl", {0}, {word(255, 255, 255, 255)}};
  zero.third = {word(128, 0, 0, 0)};
  // The offsets are 0, has_mask is 1 and mask_alpha is 0, so the mask value is taken from byte 0
  // of the mask word, which is 128.
  zero.params = {1, 1, 3, 0, 1, 1, 0, 0, 1, 0};
  auto r = run_shader(zero);
  ASSERT_TRUE(r) << r.error().message;
  // The sum is 255 × 128 + 0 × 127 + 127 = 32767, and 32767 / 255 truncates to 128. All four bytes
  // blend alike in this mode, alpha included.
  EXPECT_EQ((*r)[0], word(128, 128, 128, 128));
  // The mask from byte 3; L keeps bytes 1 to 3 of the destination.
  EXPECT_EQ(paste(0, 0, 0, 0, word(255, 9, 9, 9), word(0, 0, 0, 128), 1)[0],
            word(128, 2, 3, 4));
  // A bilevel mask replaces 16-bit samples where set; big-endian lanes swap.
  EXPECT_EQ(paste(5, 4, 0, 0, 0x1234, word(1, 0, 0, 0), 0)[0], 0x04031234u);
  // With the mask byte at 0 the word stays 0x04030201. The set mask above replaced only the low
  // half with 0x1234, and the upper half 0x0403 is not part of the sample.
  EXPECT_EQ(paste(5, 4, 0, 0, 0x1234, word(0, 0, 0, 0), 0)[0], word(1, 2, 3, 4));
  // Stored 0x00ff is 65280, the destination's 0x0201 is 258.
  const std::uint32_t blended = (65280u * 128 + 258u * 127 + 127) / 255;
  // The blend works on the numeric values: 8355840 + 32766 + 127 = 8388733, divided by 255,
  // truncates to 32896, which is 0x8080. The result goes back in stored byte order into the low
  // half, so the whole word is 0x04038080.
  EXPECT_EQ(paste(5, 2, 0, 0, 0x00ff, word(128, 0, 0, 0), 0)[0],
            0x04030000u | blended >> 8 | (blended & 0xff) << 8);
}

TEST(GpuShaderPaste, MatchesTheCpu) {
  std::uint32_t seed = 1;
  // The sizes cover an image larger than the 11 × 7 source, one smaller than it in both
  // directions, and a wide one. None of the widths is a multiple of 16, so the last workgroup in a
  // row is only partly filled.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{37, 23}, {5, 1}, {1023, 3}};
  for (DynamicVariant v : {DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8,
                           DynamicVariant::ImageRgb8, DynamicVariant::ImageRgba8}) {
    for (auto [w, h] : sizes) {
      // The seed grows with every image, so source, mask and destination differ from each other,
      // yet a failing case can be reproduced because random_bytes depends on nothing else.
      const DynamicImage image = random_image(v, w, h, seed++);
      const std::uint32_t sw = 11, sh = 7;
      const SharedImage source = shared(random_image(v, sw, sh, seed++));
      // The order matters: the RGBA mask has to stay at index 3, because mask_from_alpha below is
      // set by comparing with masks[3].
      const SharedImage masks[] = {
          nullptr,
          shared(random_image(DynamicVariant::ImageLuma8, sw, sh, seed++)),
          shared(make<raster::Luma8Buffer>(sw, sh, [&] {
                   auto b = random_bytes(std::size_t{sw} * sh, seed++);
                   // A bilevel mask holds only 0 and 255, so the random bytes are split at 128
                   // before the image is tagged as mode "1".
                   for (auto& x : b) x = x < 128 ? 0 : 255;
                   return b;
                 }()),
                 Mode::One),
          shared(random_image(DynamicVariant::ImageRgba8, sw, sh, seed++)),
      };
      // The boxes start inside the image, cut off the source's top left, leave 4 columns and 1 row
      // at the bottom right, begin just past the right edge, and end before the left edge: at -20
      // the 11 columns stop at -10.
      const std::pair<std::int32_t, std::int32_t> boxes[] = {
          {2, 0}, {-3, -2}, {static_cast<std::int32_t>(w) - 4, static_cast<std::int32_t>(h) - 1},
          {static_cast<std::int32_t>(w), 0}, {-20, 0}};
      for (const SharedImage& mask : masks) {
        for (auto [x, y] : boxes) {
          op::Paste p{.source = source, .mask = mask, .left = x, .top = y, .width = sw,
                      .height = sh, .mask_from_alpha = mask && mask == masks[3]};
          // A false result means the CPU refused the paste, so every box here, also those wholly
          // outside the image, must be one the CPU accepts.
          EXPECT_TRUE(expect_matches_cpu(p, image, std::nullopt,
                                         "at " + std::to_string(x) + "," + std::to_string(y)));
        }
      }
    }
  }
}

// The 16-bit masked paste lands whole samples at odd offsets, little- and
// big-endian, as the CPU pastes them.
TEST(GpuShaderPaste, SixteenBitMaskedPasteMatchesTheCpu) {
  const DynamicImage image = random_image(DynamicVariant::ImageLuma16, 9, 5, 3);
  const SharedImage grey = shared(random_image(DynamicVariant::ImageLuma8, 4, 3, 5));
  // Four by three pixels need exactly these 12 mask bytes. Set and clear values alternate within
  // each row, so an error of one sample in position shows up.
  const SharedImage bilevel = shared(make<raster::Luma8Buffer>(
                                         4, 3, {0, 255, 255, 0, 255, 0, 0, 255, 255, 255, 0, 0}),
                                     Mode::One);
  for (const Mode mode : {Mode::I16, Mode::I16B}) {
    // The seed is the same for both modes, so they paste the same samples and differ only in the
    // mode the source carries and the byte order it implies.
    const SharedImage source = shared(random_image(DynamicVariant::ImageLuma16, 4, 3, 4), mode);
    for (const SharedImage& mask : {SharedImage{}, grey, bilevel})
      for (auto [x, y] : {std::pair{3, 1}, std::pair{-1, 0}, std::pair{7, 3}}) {
        // The offsets place the 4 × 3 source wholly inside the 9 × 5 image, with its first column
        // cut off, and at (7, 3) with only 2 columns and 2 rows left.
        op::Paste p{.source = source, .mask = mask, .left = x, .top = y, .width = 4, .height = 3};
        EXPECT_TRUE(expect_matches_cpu(p, image, mode, "at " + std::to_string(x)))
            << quarne::testing::mode_name(mode) << " refused";
      }
  }
}

// ---- composite, put, extract --------------------------------------------------------

TEST(GpuShaderPaste, AlphaCompositeBoundaries) {
  // The shader reads the destination from its output buffer, so d is passed as output_init and not
  // as a second input. A failed run returns SENTINEL, which none of the expected words equals.
  auto over = [](std::uint32_t mode, std::uint32_t s, std::uint32_t d) {
    ShaderRun run{"AlphaComposite", "alpha_composite.wgsl", {s}};
    run.output_init = {d};
    run.params = {1, 1, mode, 0};
    auto r = run_shader(run);
    EXPECT_TRUE(r) << r.error().message;
    return r ? (*r)[0] : SENTINEL;
  };
  // Source alpha 0 keeps the hidden RGB of the destination.
  EXPECT_EQ(over(3, word(200, 100, 50, 0), word(1, 2, 3, 0)), word(1, 2, 3, 0));
  // An opaque source replaces the pixel completely, and the destination's alpha 17 becomes 255.
  EXPECT_EQ(over(3, word(255, 0, 0, 255), word(9, 9, 9, 17)), word(255, 0, 0, 255));
  // At alpha 128 over an opaque pixel, red is 255 × 128 / 255 = 128 and blue is 255 × 127 / 255 =
  // 127, while alpha stays 255.
  EXPECT_EQ(over(3, word(255, 0, 0, 128), word(0, 0, 255, 255)), word(128, 0, 127, 255));
  // Two native LA pixels per word, each composited.
  EXPECT_EQ(over(gpu_mode::LA_PAIRS, word(255, 128, 7, 0), word(0, 255, 9, 200)),
            word(128, 255, 9, 200));
}

TEST(GpuShaderPaste, PutAndExtractMatchTheCpu) {
  std::uint32_t seed = 50;
  for (DynamicVariant v : {DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8,
                           DynamicVariant::ImageRgb8, DynamicVariant::ImageRgba8}) {
    // The narrowest image is 5 pixels wide, so the put at x = 4 below hits its last column and is
    // still accepted.
    for (auto [w, h] : {std::pair{37u, 23u}, std::pair{5u, 1u}, std::pair{1023u, 3u}}) {
      const DynamicImage image = random_image(v, w, h, seed++);
      const SharedImage other = shared(random_image(v, w, h, seed++));
      // Only the storages with an alpha channel can be composited, so the others skip this
      // operation.
      if (v == DynamicVariant::ImageLumaA8 || v == DynamicVariant::ImageRgba8) {
        EXPECT_TRUE(expect_matches_cpu(op::AlphaComposite{other}, image, std::nullopt, ""));
      }
      // These are 8-bit storages, so bytes per pixel equals the number of bands, and the loop asks
      // for each band once, from 0 up to channels - 1.
      const auto channels = static_cast<std::uint8_t>(raster::variant_bytes_per_pixel(v));
      for (std::uint8_t band = 0; band < channels; ++band)
        EXPECT_TRUE(expect_matches_cpu(op::ExtractBand{band}, image, std::nullopt,
                                       "band " + std::to_string(band)));
      // The host refuses a pixel outside the image; the shader writes none.
      for (auto [x, y] : {std::pair{0, 0}, std::pair{4, 0}, std::pair{-1, 0}})
        EXPECT_EQ(expect_matches_cpu(op::PutPixel{.x = x, .y = y, .value = 0x80402010u}, image,
                                     std::nullopt, "at " + std::to_string(x)),
                  x >= 0 && x < static_cast<std::int32_t>(w))
            << x;
    }
  }
  // PutAlpha on RGB, RGBA and CMYK sources.
  const DynamicImage rgba = random_image(DynamicVariant::ImageRgba8, 37, 23, 9);
  EXPECT_TRUE(expect_matches_cpu(op::PutAlpha{.alpha = 77, .mode = Mode::RGBA}, rgba,
                                 std::nullopt, ""));
  // CMYK shares the four-byte storage of RGBA, so only the mode tells the two apart. It is passed
  // both to the operation and as the image's mode.
  EXPECT_TRUE(expect_matches_cpu(op::PutAlpha{.alpha = 3, .mode = Mode::CMYK}, rgba, Mode::CMYK,
                                 ""));
}

TEST(GpuShaderPaste, CompositeAndAlphaFromAMaskMatchTheCpu) {
  std::uint32_t seed = 90;
  for (DynamicVariant v : {DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8,
                           DynamicVariant::ImageRgb8, DynamicVariant::ImageRgba8}) {
    for (auto [w, h] : {std::pair{37u, 23u}, std::pair{5u, 1u}, std::pair{1023u, 3u}}) {
      const DynamicImage image = random_image(v, w, h, seed++);
      const SharedImage other = shared(random_image(v, w, h, seed++));
      // The grey mask and the RGBA mask have the image's own size, because a composite reads one
      // mask value for each pixel. A paste mask, in contrast, has the source's size.
      const SharedImage grey = shared(random_image(DynamicVariant::ImageLuma8, w, h, seed++));
      const SharedImage rgba = shared(random_image(DynamicVariant::ImageRgba8, w, h, seed++));
      // The last field says where the mask value comes from: false reads the grey image here, true
      // in the next case reads the alpha of the RGBA image.
      EXPECT_TRUE(expect_matches_cpu(op::CompositeModule{other, grey, false}, image, std::nullopt,
                                     "grey mask"));
      EXPECT_TRUE(expect_matches_cpu(op::CompositeModule{other, rgba, true}, image, std::nullopt,
                                     "alpha mask"));
      // The operation's target is RGBA, so it is tried on the two colour storages only, and the
      // alpha plane is a separate grey image of the same size.
      if (v == DynamicVariant::ImageRgb8 || v == DynamicVariant::ImageRgba8) {
        auto alpha = std::make_shared<const DynamicImage>(
            random_image(DynamicVariant::ImageLuma8, w, h, seed++));
        EXPECT_TRUE(expect_matches_cpu(op::PutAlphaData{.mode = Mode::RGBA, .alpha = alpha},
                                       image, std::nullopt, ""));
      }
    }
  }
}

// ---- lookup tables and effects ------------------------------------------------------

TEST(GpuShaderLookup, ColourCubeAndEvalMatchTheCpu) {
  // The identity cube of size 2 keeps every byte.
  auto identity = std::make_shared<std::vector<double>>();
  // The table runs with x fastest, then y, then z, three values per node: 8 nodes and 24 numbers.
  // Node (1, 0, 1) holds 1, 0, 1, so each corner maps to itself and interpolation returns the
  // input colour.
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) identity->insert(identity->end(), {double(x), double(y), double(z)});
  std::vector<std::uint8_t> ramp;
  // The three channels move differently, so swapped axes cannot pass: v = 30 gives 30, 225, 10.
  // Red and green each pass through all 256 values.
  for (int v = 0; v < 256; ++v) ramp.insert(ramp.end(), {std::uint8_t(v), std::uint8_t(255 - v), std::uint8_t(v / 3)});
  const DynamicImage ramps = make<raster::Rgb8Buffer>(256, 1, ramp);
  const op::Color3DLut cube{.size_x = 2, .size_y = 2, .size_z = 2, .channels = 3, .table = identity};
  EXPECT_TRUE(expect_matches_cpu(cube, ramps, std::nullopt, "identity"));
  // This second run builds its parameters and sizes by hand, so that the raw output words can be
  // compared and not only the channels that narrow keeps.
  ParamWordsInput in{.width = 256, .height = 1, .out_width = 256, .out_height = 1, .mode_code = 2};
  ShaderRun run{"Color3DLut", "color_3dlut.wgsl", testing::transport_words(ramps)};
  run.params = *gpu_param_words(cube, in);
  // The cube reaches the shader as the operation's second auxiliary image, in the same RGBA words
  // as any 8-bit image.
  run.second = testing::transport_words(*extract_auxiliary_images(cube, 256, 1, nullptr)->second);
  // The 256 columns need 256 / 16 = 16 groups across; the single row fits the default groups_y of
  // 1.
  run.groups_x = 16;
  run.output_words = 256;
  auto r = run_shader(run);
  ASSERT_TRUE(r) << r.error().message;
  // Comparing whole words also checks that byte 3 stays 255, which a comparison of RGB bytes would
  // miss.
  EXPECT_EQ(*r, testing::transport_words(ramps));
  // Random cubes of 3 and 4 channels, and byte tables, on every storage.
  std::uint32_t seed = 300;
  for (std::uint32_t channels : {3u, 4u}) {
    // The three sizes differ, so mixing up two axes reads the wrong nodes and changes the result.
    // With 3 channels the table has 3 × 5 × 4 × 3 = 180 numbers, with 4 it has 240.
    const std::uint32_t sx = 3, sy = 5, sz = 4;
    auto table = std::make_shared<std::vector<double>>();
    // Scaling by 1.2 and subtracting 0.1 spreads the entries from -0.1 to 1.1, so some lie below 0
    // and some above 1, and both sides must treat these overshoots the same way.
    for (std::uint8_t b : random_bytes(std::size_t{sx} * sy * sz * channels, seed++))
      table->push_back(b / 255.0 * 1.2 - 0.1);
    // A cube with four channels writes alpha as well, so its target mode has to be RGBA.
    const op::Color3DLut lut{.size_x = sx, .size_y = sy, .size_z = sz, .channels = channels,
                             .target_mode = channels == 4 ? Mode::RGBA : Mode::RGB,
                             .table = table};
    for (DynamicVariant v : {DynamicVariant::ImageRgb8, DynamicVariant::ImageRgba8})
      EXPECT_TRUE(expect_matches_cpu(lut, random_image(v, 37, 23, seed++), std::nullopt,
                                     std::to_string(channels) + " channels"));
  }
  for (DynamicVariant v : {DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8,
                           DynamicVariant::ImageRgb8, DynamicVariant::ImageRgba8}) {
    const std::size_t bands = raster::variant_bytes_per_pixel(v);
    // The table has one run of 256 bytes per band, 512 bytes for LA for example, so each band gets
    // its own mapping.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(random_bytes(256 * bands, seed++));
    EXPECT_TRUE(expect_matches_cpu(op::Eval{bytes}, random_image(v, 37, 23, seed++), std::nullopt,
                                   "byte table"));
  }
}

TEST(GpuShaderLookup, HostMapsDriveTheEffects) {
  // A spread mapping of each pixel to itself, and one past the image, keep
  // the image; noise is copied.
  const std::vector<std::uint32_t> image = {word(1, 2, 3, 4), word(5, 6, 7, 8), word(9, 9, 9, 9)};
  // The map has one entry per output pixel. Entry 2 is 7, which lies past the three pixels, so
  // output pixel 2 must fall back to itself.
  ShaderRun spread{"EffectSpread", "effect_spread.wgsl", image, {0, 1, 7}};
  spread.params = {3, 1, 3, 0};
  spread.output_words = 3;
  auto r = run_shader(spread);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, image);
  spread.second = {2, 2, 0};
  r = run_shader(spread);
  ASSERT_TRUE(r) << r.error().message;
  // Output pixel i takes the pixel that entry i names: the map 2, 2, 0 reads image[2] twice and
  // then image[0]. The map says where to read from, not where to write to.
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{image[2], image[2], image[0]}));
  // The noise words are computed before the dispatch and passed as the second buffer; the output
  // must equal them, with nothing of the image left.
  ShaderRun noise{"EffectNoise", "effect_noise.wgsl", image, {11, 12, 13}};
  noise.params = {3, 1, 0, 0};
  noise.output_words = 3;
  r = run_shader(noise);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{11, 12, 13}));
}

// ---- histograms ---------------------------------------------------

std::vector<std::uint32_t> gather(const std::vector<std::uint32_t>& image, std::uint32_t mode,
                                  std::uint32_t groups, std::vector<std::uint32_t> mask = {}) {
  ShaderRun run{"__internal_equalize_histogram", "equalize_histogram.wgsl", image};
  // The pipeline expects a mask buffer in any case, so an empty mask becomes one zero word, and
  // the fourth parameter word says whether to use it.
  run.second = mask.empty() ? std::vector<std::uint32_t>{0} : mask;
  // The counts are added to what the buffer holds, so its 1024 words must start at 0; the
  // harness's sentinel would otherwise end up in every bin. R has bins 0 to 255, G starts at 256
  // and B at 512.
  run.output_init.assign(1024, 0);
  // The image is passed as a single row, so its length is the width and the height is 1, whatever
  // shape it had before.
  run.params = {static_cast<std::uint32_t>(image.size()), 1, mode, mask.empty() ? 0u : 1u};
  run.groups_x = groups;
  run.output_words = 1024;
  auto r = run_shader(run);
  EXPECT_TRUE(r) << r.error().message;
  // The fallback has the full length, so callers can index any bin after a failed run, and the
  // sentinel values make their comparisons fail.
  return r ? *r : std::vector<std::uint32_t>(1024, SENTINEL);
}

std::vector<std::uint32_t> equalize_lut(const std::vector<std::uint32_t>& histogram,
                                        std::uint32_t mode) {
  // The input is the whole histogram that gather returns. The output has one word for each of the
  // 256 values, with the mapped R, G and B in bytes 0 to 2.
  ShaderRun run{"__internal_equalize_lut", "equalize_cdf.wgsl", histogram};
  run.params = {1, 1, mode, 0};
  run.output_words = 256;
  auto r = run_shader(run);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : std::vector<std::uint32_t>(256, SENTINEL);
}

TEST(GpuShaderHistogram, GatherIsExactForAnyWorkgroupCount) {
  const std::vector<std::uint32_t> one(5000, word(7, 9, 11, 0));
  // A single group has to cover all 5000 pixels, and 256 groups must not count one twice, so the
  // result may not depend on how the work is split.
  for (std::uint32_t groups : {1u, 3u, 256u}) {
    const auto h = gather(one, 2, groups);
    EXPECT_EQ(h[7], 5000u) << groups;
    EXPECT_EQ(h[256 + 9], 5000u);
    EXPECT_EQ(h[512 + 11], 5000u);
    // Each pixel adds one count per channel, 3 × 5000 = 15000, so the total shows that no other
    // bin was touched.
    EXPECT_EQ(std::accumulate(h.begin(), h.end(), 0ull), 15000u);
  }
  // L counts only R; an all-zero mask counts nothing and gives the identity.
  EXPECT_EQ(gather(one, 0, 2)[256 + 9], 0u);
  // Byte 0 of each mask word is 0 and the other bytes are 9, so the empty result also shows that
  // only byte 0 selects a pixel.
  const auto masked = gather(one, 2, 4, std::vector<std::uint32_t>(5000, word(0, 9, 9, 9)));
  EXPECT_EQ(std::accumulate(masked.begin(), masked.end(), 0ull), 0u);
  const auto identity = equalize_lut(masked, 2);
  for (std::uint32_t i = 0; i < 256; ++i) ASSERT_EQ(identity[i], word(i, i, i, 255)) << i;
  // One value everywhere: step 0, the table is the identity.
  EXPECT_EQ(equalize_lut(gather(one, 2, 8), 2)[7], word(7, 7, 7, 255));
  // No output_init is given, so the buffer starts full of sentinels. The zeros read back prove
  // that the shader wrote all 1024 words, and the guard words behind them show that it stopped
  // there.
  ShaderRun clear{"__internal_histogram_clear", "histogram_clear.wgsl", {0}};
  clear.params = {1, 1, 0, 0};
  clear.output_words = 1024;
  auto cleared = run_shader(clear);
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ(*cleared, std::vector<std::uint32_t>(1024, 0));
}

// Gather, table and remap together give the CPU's Equalize.
TEST(GpuShaderHistogram, EqualizeMatchesTheCpu) {
  std::uint32_t seed = 70;
  for (DynamicVariant v : {DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8,
                           DynamicVariant::ImageRgb8, DynamicVariant::ImageRgba8}) {
    for (auto [w, h] : {std::pair{37u, 23u}, std::pair{5u, 1u}, std::pair{1023u, 3u}}) {
      DynamicImage image = random_image(v, w, h, seed++);
      auto cpu = registry::execute_cpu(op::Equalize{}, image, std::nullopt);
      ASSERT_TRUE(cpu);
      const auto words = testing::transport_words(image);
      const std::uint32_t mode = execution_mode_code(v, std::nullopt);
      // Only the grid's x count is passed on, because gather dispatches a single row of groups.
      auto grid = gpu_dispatch_grid("__internal_equalize_histogram", w, h, w, h, 65'535);
      ASSERT_TRUE(grid);
      ShaderRun remap{"__internal_histogram_remap", "point_op.wgsl", words};
      // The three passes run one after the other, and the host reads each result back before the
      // next pass uses it: the histogram feeds the table shader, and its 256 words become the
      // table bound to the remap.
      remap.table = equalize_lut(gather(words, mode, grid->x), mode);
      remap.params = {w, h, mode, 0};
      // The remap works on the image in two dimensions: 37 × 23 needs 3 × 2 groups and 1023 × 3
      // needs 64 × 1.
      remap.groups_x = testing::groups16(w);
      remap.groups_y = testing::groups16(h);
      remap.output_words = words.size();
      auto r = run_shader(remap);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(narrow(*r, *cpu, false, std::nullopt),
                std::vector<std::uint8_t>(cpu->as_bytes().begin(), cpu->as_bytes().end()))
          << variant_name(v) << " " << w << "x" << h;
    }
  }
}

// It works as equalize_lut does, but the caller supplies the parameter words, because the cutoff
// reaches the shader through them.
std::vector<std::uint32_t> autocontrast_lut(const std::vector<std::uint32_t>& histogram,
                                            std::vector<std::uint32_t> params) {
  ShaderRun run{"__internal_autocontrast_lut", "autocontrast_cutoff.wgsl", histogram};
  run.params = std::move(params);
  run.output_words = 256;
  auto r = run_shader(run);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : std::vector<std::uint32_t>(256, SENTINEL);
}

TEST(GpuShaderHistogram, AutocontrastTableWithoutDoubles) {
  // lo = 10, hi = 20: 10 maps to 0, 21 to 255, 15 to trunc(15 × 25.5 − 10 × 25.5).
  std::vector<std::uint32_t> histogram(1024, 0);
  // One pixel at 10 and one at 20 in the R bins, which matches the 2 × 1 size in the parameters.
  // The scale is 255 / (20 - 10) = 25.5.
  histogram[10] = histogram[20] = 1;
  const auto lut = autocontrast_lut(histogram, {2, 1, 0, 0, 0, 0, 1, 2});
  EXPECT_EQ(lut[10] & 0xff, 0u);
  // 21 lies above hi: (21 - 10) × 25.5 = 280.5, which is clamped to 255.
  EXPECT_EQ(lut[21] & 0xff, 255u);
  EXPECT_EQ(lut[15] & 0xff, 127u);
  // The shift drops R, which leaves G in the low byte, then B, then alpha: 0x0f, 0x0f and 0xff.
  EXPECT_EQ(lut[15] >> 8, 0xff0f0fu);  // G and B of "L" keep v
  // No selected pixels: the identity.
  const auto identity = autocontrast_lut(std::vector<std::uint32_t>(1024, 0), {1, 1, 2, 0, 0, 0, 0, 0});
  for (std::uint32_t v = 0; v < 256; ++v) ASSERT_EQ(identity[v], word(v, v, v, 255)) << v;
}

// Clear, gather, table and remap together give the CPU's Autocontrast.
TEST(GpuShaderHistogram, AutocontrastMatchesTheCpu) {
  std::uint32_t seed = 400;
  for (DynamicVariant v : {DynamicVariant::ImageLuma8, DynamicVariant::ImageRgb8}) {
    for (auto [w, h] : {std::pair{37u, 23u}, std::pair{5u, 1u}, std::pair{1023u, 3u}}) {
      // A narrow spread makes the stretch steep.
      auto bytes = random_bytes(std::size_t{w} * h * raster::variant_bytes_per_pixel(v), seed++);
      // The samples fall between 60 and 96, so a full range is stretched by about 255 / 36, or 7,
      // and a small error in the scale is enough to change bytes.
      for (auto& b : bytes) b = static_cast<std::uint8_t>(60 + b % 37);
      const DynamicImage image = v == DynamicVariant::ImageLuma8
                                     ? make<raster::Luma8Buffer>(w, h, bytes)
                                     : make<raster::Rgb8Buffer>(w, h, bytes);
      for (double cutoff : {0.0, 2.0, 49.0}) {
        const op::Autocontrast op{.cutoff = cutoff};
        auto cpu = registry::execute_cpu(op, image, std::nullopt);
        ASSERT_TRUE(cpu) << cpu.error().message;
        const std::uint32_t mode = execution_mode_code(v, std::nullopt);
        ParamWordsInput in{.width = w, .height = h, .out_width = w, .out_height = h,
                           .mode_code = mode};
        auto params = gpu_param_words(op, in);
        ASSERT_TRUE(params);
        const auto words = testing::transport_words(image);
        ShaderRun remap{"__internal_histogram_remap", "point_op.wgsl", words};
        // The cutoff acts in the table shader alone. The gather counts every pixel, with a group
        // count unrelated to the image size, and the remap needs only the size, the mode and the
        // finished table.
        remap.table = autocontrast_lut(gather(words, mode, 3), *params);
        remap.params = {w, h, mode, 0};
        remap.groups_x = testing::groups16(w);
        remap.groups_y = testing::groups16(h);
        remap.output_words = words.size();
        auto r = run_shader(remap);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(narrow(*r, *cpu, false, std::nullopt),
                  std::vector<std::uint8_t>(cpu->as_bytes().begin(), cpu->as_bytes().end()))
            << variant_name(v) << " " << w << "x" << h << " cutoff " << cutoff;
      }
    }
  }
}

TEST(GpuShaderLookup, RegistryTablesAndPackedRgb) {
  std::vector<std::uint32_t> table(256);
  // Each byte of an entry follows a different rule, so the results show which byte a shader took.
  // Entry 10, for example, is 245, 5, 7, 1.
  for (std::uint32_t v = 0; v < 256; ++v) table[v] = word(255 - v, v / 2, 7, 1);
  // Equalize takes byte 0 of lut[v] for R, G and B and keeps alpha.
  ShaderRun eq{"Equalize", "equalize.wgsl", {word(0, 10, 20, 99)}};
  eq.params = {1, 1, 3, 0};
  eq.table = table;
  auto r = run_shader(eq);
  ASSERT_TRUE(r) << r.error().message;
  // The values 0, 10 and 20 give 255, 245 and 235. Alpha stays 99 and does not become the 1 held
  // in byte 3 of the table.
  EXPECT_EQ((*r)[0], word(255, 245, 235, 99));
  // The transport stretch: 10 × 2 − 5 + 0.5 truncates to 15; alpha kept.
  ShaderRun ac{"Autocontrast", "autocontrast.wgsl", {word(10, 200, 0, 42)}};
  // The scale 2 and the offset -5 travel as the bit patterns of 32-bit floats, so they must be
  // cast bit by bit; a conversion to integer would give the shader other numbers.
  ac.params = {1, 1, 2, 0, std::bit_cast<std::uint32_t>(2.0f), std::bit_cast<std::uint32_t>(-5.0f)};
  r = run_shader(ac);
  ASSERT_TRUE(r) << r.error().message;
  // 200 × 2 - 5 + 0.5 is 395.5 and is clamped to 255, and 0 gives -4.5, which is clamped to 0.
  EXPECT_EQ((*r)[0], word(15, 255, 0, 42));
  // Packed RGB of 5 pixels: 15 bytes in 4 words, nothing past them.
  std::vector<std::uint32_t> packed(4);
  // The sixteenth byte is not part of the 5 pixels. It holds 0xAB so that the test can see what
  // becomes of it.
  std::vector<std::uint8_t> bytes(16, 0xAB);
  for (int i = 0; i < 15; ++i) bytes[i] = static_cast<std::uint8_t>(10 * i);
  std::memcpy(packed.data(), bytes.data(), 16);
  ShaderRun rgb{"__internal_point_rgb_packed", "point_rgb_packed.wgsl", packed};
  rgb.params = {5, 1, 0, 0};
  rgb.table = table;
  rgb.output_words = 4;
  r = run_shader(rgb);
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::uint8_t> got(16);
  std::memcpy(got.data(), r->data(), 16);
  for (int i = 0; i < 15; ++i) {
    const std::uint32_t v = bytes[i];
    // The position within the pixel picks the byte of the table entry. Byte 4 is a G sample of 40,
    // so it becomes 40 / 2 = 20, and every B sample becomes 7.
    const std::uint32_t want = i % 3 == 0 ? 255 - v : i % 3 == 1 ? v / 2 : 7;
    EXPECT_EQ(got[i], want) << i;
  }
  // The last word is only partly pixel data, and its spare byte must be carried over from the
  // input. The sentinel in the output would have left 0xDE there.
  EXPECT_EQ(got[15], 0xAB);
}

TEST(GpuShaderPaste, PutDataRelocationAndMirroredComposite) {
  // Five RGB samples on 2 × 2: pixel 0 whole (alpha 255), pixel 1 R and G
  // with its B kept, pixels 2 and 3 copied.
  const std::vector<std::uint32_t> image = {word(1, 1, 1, 9), word(2, 2, 2, 9), word(3, 3, 3, 9),
                                            word(4, 4, 4, 9)};
  ShaderRun put{"PutData", "put_data.wgsl", image, {word(10, 20, 30, 0), word(40, 50, 0, 0)}};
  put.params = {2, 2, 2, 0, 5, 2};
  put.output_words = 4;
  auto r = run_shader(put);
  ASSERT_TRUE(r) << r.error().message;
  // Pixel 1 takes 40 and 50, keeps its own B of 2 and becomes opaque. Pixels 2 and 3 get no
  // samples and keep even their alpha of 9.
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{word(10, 20, 30, 255), word(40, 50, 2, 255),
                                            image[2], image[3]}));
  // Opcode 8 with offsets (2, 1) on a 3 × 2 single-channel image fills the
  // first two columns and the first row.
  ShaderRun reloc{"__internal_relocate_native_bytes", "relocate_native_bytes.wgsl",
                  {word(1, 2, 3, 4), word(5, 6, 0, 0)}};
  // The nine words start with the image size. The opcode 8 is followed by the offsets 2 and 1 and
  // the fill byte 0xEE.
  reloc.params = {3, 2, 3, 2, 1, 8, 2, 1, 0xEE};
  reloc.output_words = 2;
  r = run_shader(reloc);
  ASSERT_TRUE(r) << r.error().message;
  // The rows are 1, 2, 3 and 4, 5, 6. The first row is filled, and in the second only the sample 1
  // still fits, moved to column 2. The last two bytes lie past the 6 samples and are 0.
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{word(0xEE, 0xEE, 0xEE, 0xEE), word(0xEE, 1, 0, 0)}));
  // The fused pair equals AlphaComposite then Mirror.
  const DynamicImage dst = random_image(DynamicVariant::ImageRgba8, 37, 23, 11);
  // The CPU call below builds its source again with seed 12, so both sides composite the same
  // pixels.
  const DynamicImage src = random_image(DynamicVariant::ImageRgba8, 37, 23, 12);
  auto composed = registry::execute_cpu(
      op::AlphaComposite{shared(random_image(DynamicVariant::ImageRgba8, 37, 23, 12))}, dst,
      std::nullopt);
  ASSERT_TRUE(composed);
  auto mirrored = registry::execute_cpu(op::Mirror{}, *composed, std::nullopt);
  ASSERT_TRUE(mirrored);
  // The destination is bound first and the source second, the reverse of the order for the plain
  // alpha composite shader, which finds its destination in the output buffer.
  ShaderRun fused{"__internal_alpha_composite_mirror", "alpha_composite_mirror.wgsl",
                  testing::transport_words(dst), testing::transport_words(src)};
  fused.params = {37, 23, 3, 0, 37, 23};
  // The 37 × 23 pixels take 3 × 2 groups of 16, so the last group in each direction reaches past
  // the image, and the harness's guard words catch writes behind the last pixel.
  fused.groups_x = 3;
  fused.groups_y = 2;
  fused.output_words = 37 * 23;
  r = run_shader(fused);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, testing::transport_words(*mirrored));
}

// ---- the native family: the image's own bytes, four to a word -------------------

std::vector<std::uint32_t> packed_words(std::span<const std::uint8_t> bytes) {
  // The last word is padded with zeros: 6 bytes become 2 words whose last two bytes are 0. The
  // check for empty input is needed because data() may then be null, which memcpy must not be
  // given even for a length of 0.
  std::vector<std::uint32_t> w((bytes.size() + 3) / 4, 0);
  if (!bytes.empty()) std::memcpy(w.data(), bytes.data(), bytes.size());
  return w;
}

// The reverse of packed_words: n cuts off the padding of the last word. It must not exceed four
// bytes per word, or the result would be extended with zeros.
std::vector<std::uint8_t> word_prefix(const std::vector<std::uint32_t>& words, std::size_t n) {
  std::vector<std::uint8_t> b(4 * words.size());
  std::memcpy(b.data(), words.data(), b.size());
  b.resize(n);
  return b;
}

// The native shaders are dispatched in one dimension, so the count is rounded up to groups of 64:
// 851 items need 14 groups.
std::uint32_t groups64(std::size_t n) { return static_cast<std::uint32_t>((n + 63) / 64); }

// Masked and plain native pastes against the CPU's paste of the same bytes.
TEST(GpuShaderNative, PastesMatchTheCpu) {
  std::uint32_t seed = 500;
  const std::pair<DynamicVariant, Mode> layouts[] = {
      {DynamicVariant::ImageLuma8, Mode::L}, {DynamicVariant::ImageLumaA8, Mode::LA},
      {DynamicVariant::ImageRgb8, Mode::RGB}, {DynamicVariant::ImageRgba8, Mode::RGBA}};
  // The files are picked with c - 1, so they must stay in the order of the channel counts 1 to 4.
  const std::string_view masked_files[] = {"paste_native_masked_l.wgsl",
                                           "paste_native_masked_la.wgsl",
                                           "paste_native_masked_rgb.wgsl",
                                           "paste_native_masked_rgba.wgsl"};
  for (auto [w, h] : {std::pair{37u, 23u}, std::pair{5u, 1u}}) {
    for (const auto& [v, mode] : layouts) {
      const std::uint32_t c = static_cast<std::uint32_t>(raster::variant_bytes_per_pixel(v));
      const DynamicImage image = random_image(v, w, h, seed++);
      const DynamicImage src = random_image(v, 11, 7, seed++);
      const DynamicImage mask = random_image(DynamicVariant::ImageLuma8, 11, 7, seed++);
      std::vector<std::uint8_t> src_bytes(src.as_bytes().begin(), src.as_bytes().end());
      // The source and its mask share one buffer, and the mask has to start on a whole word. An
      // RGB source of 11 × 7 has 231 bytes, so the mask begins at word 58, after one byte of
      // padding. The offset must be taken before the resize and the mask appended after it.
      const std::uint32_t mask_offset = static_cast<std::uint32_t>((src_bytes.size() + 3) / 4);
      src_bytes.resize(4 * mask_offset, 0);
      src_bytes.insert(src_bytes.end(), mask.as_bytes().begin(), mask.as_bytes().end());
      const std::uint32_t pixels = w * h;
      const std::uint32_t words = (pixels * c + 3) / 4;
      // INT32_MIN stands for a source wholly off the image: adding a column to it must not wrap
      // round and reach a pixel.
      for (auto [x, y] : {std::pair{2, 1}, std::pair{-3, -2}, std::pair{static_cast<int>(w) - 4, 0},
                          std::pair{INT32_MIN, 0}}) {
        for (bool masked : {true, false}) {
          if (!masked && c == 4) continue;  // four bytes take the RGBA road
          op::Paste p{.source = shared(*src.clone(), mode), .left = x, .top = y, .width = 11,
                      .height = 7};
          if (masked) p.mask = shared(*mask.clone(), Mode::L);
          auto cpu = registry::execute_cpu(p, image, mode);
          ASSERT_TRUE(cpu) << cpu.error().message;
          // The pipeline cache is keyed by variant: each file its own.
          const std::string_view file = masked ? masked_files[c - 1] : "paste_native_bytes.wgsl";
          ShaderRun run{file, file, packed_words(image.as_bytes())};
          run.second = packed_words(src_bytes);
          const std::uint32_t ix = static_cast<std::uint32_t>(x), iy = static_cast<std::uint32_t>(y);
          if (masked) {
            // RGB counts its work in blocks of four pixels, which fill exactly three words; the
            // other layouts count single output words. For 37 × 23, RGB has 213 blocks and 4
            // groups, while RGBA has 851 words and 14 groups.
            const std::uint32_t groups = c == 3 ? groups64((pixels + 3) / 4) : groups64(words);
            run.params = {w, h, 11, 7, pixels, words, ix, iy, mask_offset, groups, 0, 0};
            run.groups_x = groups;
          } else {
            // The plain shader gets 0 for the mask offset and the group count, and the channel
            // count c instead, because one file serves L, LA and RGB.
            run.params = {w, h, 11, 7, pixels, words, ix, iy, 0, 0, c, 0};
            run.groups_x = groups64(words);
          }
          run.output_words = words;
          auto r = run_shader(run);
          ASSERT_TRUE(r) << run.file << ": " << r.error().message;
          // Only the image's own bytes are compared. At 37 × 23 in RGB that is 2553 of the 2556
          // bytes read back.
          EXPECT_EQ(word_prefix(*r, pixels * c),
                    std::vector<std::uint8_t>(cpu->as_bytes().begin(), cpu->as_bytes().end()))
              << run.file << " " << quarne::testing::mode_name(mode) << " at " << x << "," << y << " " << w << "x" << h;
        }
      }
    }
  }
  // Packed RGB onto RGBA: inside pixels opaque.
  const DynamicImage rgba = random_image(DynamicVariant::ImageRgba8, 37, 23, seed++);
  const DynamicImage rgb = random_image(DynamicVariant::ImageRgb8, 11, 7, seed++);
  for (auto [x, y] : {std::pair{2, 1}, std::pair{-3, -2}, std::pair{33, 20}}) {
    op::Paste p{.source = shared(*rgb.clone(), Mode::RGB), .left = x, .top = y,
                .width = 11, .height = 7};
    auto cpu = registry::execute_cpu(p, rgba, Mode::RGBA);
    ASSERT_TRUE(cpu);
    ShaderRun run{"__internal_paste_native_rgb_to_rgba", "paste_native_rgb_to_rgba.wgsl",
                  packed_words(rgba.as_bytes()), packed_words(rgb.as_bytes())};
    // Each output pixel is one word here, so pixels and words are both 851, and the groups are
    // counted over the pixels.
    run.params = {37, 23, 11, 7, 37 * 23, 0, static_cast<std::uint32_t>(x),
                  static_cast<std::uint32_t>(y), 0, groups64(37 * 23), 0, 0};
    run.groups_x = groups64(37 * 23);
    run.output_words = 37 * 23;
    auto r = run_shader(run);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(word_prefix(*r, 4 * 37 * 23),
              std::vector<std::uint8_t>(cpu->as_bytes().begin(), cpu->as_bytes().end()));
  }
}

TEST(GpuShaderNative, PutAlphaMergeCompositeAndPackedBoundaries) {
  // The run is taken by value, so a caller can change its parameters and run it again, as the
  // merge case does. A failed run gives an empty vector, which equals none of the expected ones.
  auto run1 = [](ShaderRun run) {
    auto r = run_shader(run);
    EXPECT_TRUE(r) << run.file << ": " << r.error().message;
    return r ? *r : std::vector<std::uint32_t>{};
  };
  using W = std::vector<std::uint32_t>;
  // Two LA pixels per word: both alphas replaced.
  ShaderRun la{"PutAlphaNativeLA", "put_alpha_native_la.wgsl", {word(1, 2, 3, 4), word(5, 6, 0, 0)}};
  la.params = {2, 1, 1, 2, 77};
  la.output_words = 2;
  // Bytes 1 and 3 of both words become 77, including the last pair, whose input bytes are 0.
  EXPECT_EQ(run1(la), (W{word(1, 77, 3, 77), word(5, 77, 0, 77)}));
  // Packed RGB of 2 pixels (6 bytes) to RGBA with alpha 9.
  ShaderRun rgb{"PutAlphaNativeRGB", "put_alpha_native_rgb.wgsl", {word(1, 2, 3, 4), word(5, 6, 0, 0)}};
  rgb.params = {2, 1, 9, 6};
  rgb.output_words = 2;
  // The second pixel crosses a word boundary: its 4 is byte 3 of the first word, and 5 and 6 come
  // from the second.
  EXPECT_EQ(run1(rgb), (W{word(1, 2, 3, 9), word(4, 5, 6, 9)}));
  // Alpha from a mask: 0 past its length; RGB bytes past theirs read 0.
  ShaderRun data_rgb{"PutAlphaDataNativeRGB", "put_alpha_data_native_rgb.wgsl",
                     {word(1, 2, 3, 4), word(5, 6, 0, 0)}, {word(200, 100, 0, 0)}};
  // The lengths are set short on purpose, 5 RGB bytes and 1 mask byte. The 6 in the input and the
  // mask value 100 therefore lie past the ends, and the second pixel reads 0 for both.
  data_rgb.params = {2, 1, 5, 1};
  data_rgb.output_words = 2;
  EXPECT_EQ(run1(data_rgb), (W{word(1, 2, 3, 200), word(4, 5, 0, 0)}));
  ShaderRun data_rgba{"PutAlphaDataNativeRGBA", "put_alpha_data_native_rgba.wgsl",
                      {word(1, 2, 3, 4), word(5, 6, 7, 8)}, {word(200, 100, 0, 0)}};
  // Here the mask length is 2, so both pixels take their alpha from it.
  data_rgba.params = {2, 1, 2, 0};
  data_rgba.output_words = 2;
  EXPECT_EQ(run1(data_rgba), (W{word(1, 2, 3, 200), word(5, 6, 7, 100)}));
  // Packed L put data: 5 data bytes over an image of 7; past 7 the lanes are 0.
  ShaderRun put{"__internal_put_data_luma_packed", "put_data_luma_packed.wgsl",
                {word(1, 2, 3, 4), word(5, 6, 7, 8)}, {word(10, 20, 30, 40), word(50, 0, 0, 0)}};
  put.params = {2, 1, 0, 7, 5, 0};
  put.groups_x = 1;
  put.output_words = 2;
  // The first five bytes come from the data, bytes 5 and 6 keep the image's 6 and 7, and byte 7
  // becomes 0 although the input word holds an 8 there.
  EXPECT_EQ(run1(put), (W{word(10, 20, 30, 40), word(50, 6, 7, 0)}));
  // Merge of 3 bands and of 2 (alpha), and three packed L planes to packed RGB.
  ShaderRun merge{"Merge", "merge.wgsl", {word(1, 9, 9, 9), word(2, 9, 9, 9)},
                  {word(3, 0, 0, 0), word(4, 0, 0, 0), word(5, 0, 0, 0), word(6, 0, 0, 0)}};
  merge.params = {2, 1, 2, 0, 3};
  merge.output_words = 2;
  // The first band is bound alone. The others follow one after another in the second buffer, two
  // words each: 3 and 4 are G, 5 and 6 are B. Only byte 0 of each word counts, so the 9s do not
  // appear.
  EXPECT_EQ(run1(merge), (W{word(1, 3, 5, 255), word(2, 4, 6, 255)}));
  merge.params = {2, 1, 1, 0, 2};
  // With two bands the second one is the alpha, so 3 and 4 move to byte 3, and G and B are 0.
  EXPECT_EQ(run1(merge), (W{word(1, 0, 0, 3), word(2, 0, 0, 4)}));
  ShaderRun planes{"__internal_merge_native_rgb_luma", "merge.wgsl", {word(1, 2, 3, 4), 5},
                   {word(11, 12, 13, 14), word(15, 21, 22, 23), word(24, 25, 0, 0)}};
  // Five pixels of three bytes are 15 bytes and need 4 words. The second and third planes lie back
  // to back in the second buffer without padding, so the third starts at byte 5, in the middle of
  // a word.
  planes.params = {1, 2, gpu_mode::L_PLANES, 4, 5};
  planes.output_words = 4;
  EXPECT_EQ(run1(planes), (W{word(1, 11, 21, 2), word(12, 22, 3, 13), word(23, 4, 14, 24),
                             word(5, 15, 25, 0)}));
  // Native composite: bytes 0 and 1 (mask 255) take a, byte 2 (mask 0) keeps
  // b, byte 3 is past the length.
  ShaderRun comp{"__internal_composite_native", "composite_native.wgsl", {word(200, 200, 7, 7)},
                 {word(10, 10, 8, 8)}};
  comp.third = {word(255, 0, 0, 0)};
  comp.params = {2, 1, 0, 3, 1, 1, 0, 0};
  comp.output_words = 1;
  // Only mask byte 0 is 255, yet bytes 0 and 1 both become 200, so one mask value governs both
  // bytes of a pixel.
  EXPECT_EQ(run1(comp), (W{word(200, 200, 8, 0)}));
  // The packed L remaps and the packed histograms.
  std::vector<std::uint32_t> table(256);
  for (std::uint32_t v = 0; v < 256; ++v) table[v] = 255 - v;
  for (auto [variant, file] : {std::pair{"__internal_equalize_remap_l_packed",
                                         "equalize_remap_l_packed.wgsl"},
                               std::pair{"__internal_point_luma_packed", "point_luma_packed.wgsl"}}) {
    ShaderRun remap{variant, file, {word(0, 1, 2, 3), word(4, 0, 0, 0)}};
    // The two shaders measure their input differently: the first word is 2, the number of words,
    // for point_luma_packed.wgsl and 5, the number of pixels, for the other. The comparison goes
    // through string_view so that it compares the text and not the pointers.
    remap.params = {file == std::string_view("point_luma_packed.wgsl") ? 2u : 5u, 1, 0, 0};
    remap.table = table;
    remap.output_words = 2;
    // The table inverts each byte, and the unused bytes of the last word go through it as well:
    // their 0 becomes 255.
    EXPECT_EQ(run1(remap), (W{word(255, 254, 253, 252), word(251, 255, 255, 255)})) << file;
  }
  ShaderRun lhist{"__internal_equalize_histogram_l_packed", "equalize_histogram_l_packed.wgsl",
                  {word(7, 7, 7, 7), word(7, 9, 9, 9)}};
  lhist.output_init.assign(1024, 0);
  lhist.params = {5, 1, 0, 0};
  lhist.output_words = 1024;
  const auto lh = run1(lhist);
  // run1 returns an empty vector on failure, so the size has to be checked before the bins are
  // indexed.
  ASSERT_EQ(lh.size(), 1024u);
  EXPECT_EQ(lh[7], 5u);
  // The second word holds three 9s past the fifth pixel, and none of them may be counted.
  EXPECT_EQ(lh[9], 0u);
  ShaderRun rhist{"__internal_equalize_histogram_rgb_packed", "equalize_histogram_rgb_packed.wgsl",
                  {word(1, 2, 3, 1), word(2, 3, 1, 2), word(3, 0, 0, 0)}, {word(1, 0, 0, 0), 0, 1}};
  rhist.output_init.assign(1024, 0);
  // The last word switches the mask on. The mask has one word per pixel, 1, 0 and 1, while the
  // image is packed, three bytes to a pixel.
  rhist.params = {3, 1, 2, 1};
  rhist.output_words = 1024;
  const auto rh = run1(rhist);
  ASSERT_EQ(rh.size(), 1024u);
  // Pixels 0 and 2 counted, pixel 1 masked out.
  EXPECT_EQ((W{rh[1], rh[256 + 2], rh[512 + 3]}), (W{2, 2, 2}));
  // Two selected pixels with three channels each make 6 counts, so nothing was added outside the
  // bins checked above.
  EXPECT_EQ(std::accumulate(rh.begin(), rh.end(), 0u), 6u);
}

// Every shader of these families is embedded and compiles with the layout
// its text derives.
TEST(GpuShaderNative, EveryShaderCompilesWithItsBindings) {
  // The counts include the output and the parameter block. run_shader chooses its order of buffers
  // by these counts and by the position of the output, so a shader that gains or loses a binding
  // needs its number changed here.
  const std::pair<std::string_view, std::uint32_t> files[] = {
      {"paste.wgsl", 5}, {"composite_module.wgsl", 5}, {"alpha_composite.wgsl", 3},
      {"alpha_composite_mirror.wgsl", 4}, {"merge.wgsl", 4}, {"put_pixel.wgsl", 3},
      {"put_data.wgsl", 4}, {"put_alpha.wgsl", 3}, {"put_alpha_data.wgsl", 5},
      {"extract_band.wgsl", 3}, {"draw.wgsl", 4}, {"paste_native_masked_l.wgsl", 4},
      {"paste_native_masked_la.wgsl", 4}, {"paste_native_masked_pa.wgsl", 4},
      {"paste_native_masked_rgb.wgsl", 4}, {"paste_native_masked_rgba.wgsl", 4},
      {"paste_native_bytes.wgsl", 4}, {"paste_native_rgb_to_rgba.wgsl", 4},
      {"relocate_native_bytes.wgsl", 3}, {"composite_native.wgsl", 5},
      {"put_alpha_native_la.wgsl", 3}, {"put_alpha_native_rgb.wgsl", 3},
      {"put_alpha_data_native_rgb.wgsl", 4}, {"put_alpha_data_native_rgba.wgsl", 4},
      {"put_data_luma_packed.wgsl", 4}, {"histogram_clear.wgsl", 3},
      {"equalize_histogram.wgsl", 4}, {"equalize_histogram_rgb_packed.wgsl", 4},
      {"equalize_histogram_l_packed.wgsl", 3}, {"autocontrast_cutoff.wgsl", 3},
      {"equalize_cdf.wgsl", 3}, {"point_op.wgsl", 4}, {"point_rgb_packed.wgsl", 4},
      {"equalize_remap_l_packed.wgsl", 4}, {"point_luma_packed.wgsl", 4}, {"eval.wgsl", 4},
      {"equalize.wgsl", 4}, {"autocontrast.wgsl", 3}, {"color_3dlut.wgsl", 4},
      {"effect_spread.wgsl", 4}, {"effect_noise.wgsl", 4},
  };
  GpuInner& g = testing::shader_device();
  for (auto [file, bindings] : files) {
    const auto text = embedded_shader(file);
    ASSERT_TRUE(text) << file;
    EXPECT_EQ(derive_binding_count(*text), bindings) << file;
    // The file name also serves as the variant, so each shader gets a cache entry of its own and
    // is really built here.
    auto p = g.resolve_pipeline(file, file, *text);
    ASSERT_TRUE(p) << file << ": " << p.error().message;
  }
}

}  // namespace
}  // namespace quarne::compute::pool_gpu

// The Paste entry: clipping, the native routes against the general route and
// the blend rule, and the 16-bit and premultiplied blends.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "mode_test_util.h"
#include "quarne/compute/pool_cpu/ops/paste.h"
#include "quarne/compute/pool_cpu/ops/paste_kernels.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"
#include "raster_test_util.h"
#include "cpu_test_util.h"
#include "image_test_util.h"

namespace fx = quarne::compute::pool_cpu::ops::effects;
namespace ops = quarne::compute::pool_cpu::ops;
namespace tel = quarne::compute;
using quarne::Image;
using quarne::PipelineOp;
using quarne::raster::DynamicImage;
namespace op = quarne::op;
namespace rt = quarne::raster::testing;
using Bytes = std::vector<std::uint8_t>;
using ops::testing::bytes_of;
using ops::testing::img8;
using ops::testing::ok;

namespace {

using quarne::compute::pool_cpu::ops::testing::random_bytes;

using quarne::testing::shared;

PipelineOp paste_op(std::shared_ptr<const Image> src, std::int32_t x, std::int32_t y,
                    std::shared_ptr<const Image> mask = nullptr, bool from_alpha = false) {
  // The size has to be read before the source pointer is moved into the op, since src is null
  // afterwards.
  auto size = src->size();
  op::Paste p;
  p.source = std::move(src);
  p.mask = std::move(mask);
  p.left = x;
  p.top = y;
  p.width = static_cast<std::int32_t>(size->first);
  p.height = static_cast<std::int32_t>(size->second);
  // False uses the mask's own grey bytes; true takes the weights from the mask's alpha band, as
  // AlphaBandMasks does.
  p.mask_from_alpha = from_alpha;
  return p;
}

// The expected bytes: every byte of the overlap through (s·m + d·(255 − m) + 127) / 255
// (m = 255 without a mask), the source and mask read at source coordinates.
Bytes reference(const Bytes& d, std::uint32_t dw, std::uint32_t dh, const Bytes& s,
                std::uint32_t sw, std::uint32_t sh, unsigned c, std::int64_t x, std::int64_t y,
                const Bytes* mask) {
  Bytes out = d;
  for (std::uint32_t sy = 0; sy < sh; ++sy)
    for (std::uint32_t sx = 0; sx < sw; ++sx) {
      // Signed 64-bit coordinates keep a negative offset negative, so the bounds test below can
      // drop those pixels instead of seeing a huge wrapped value.
      const std::int64_t dx = x + sx, dy = y + sy;
      if (dx < 0 || dy < 0 || dx >= dw || dy >= dh) continue;
      const unsigned m = mask ? (*mask)[std::size_t{sy} * sw + sx] : 255;
      for (unsigned k = 0; k < c; ++k) {
        // Starting from a copy of the destination, each byte is visited at most once, so o still
        // holds the destination value when it is blended.
        auto& o = out[(dy * dw + dx) * c + k];
        // Adding 127 before the division rounds to the nearest value. The ends are exact: m = 255
        // gives (255 · s + 127) / 255 = s, and m = 0 gives the destination unchanged.
        o = static_cast<std::uint8_t>((s[(std::size_t{sy} * sw + sx) * c + k] * m + o * (255 - m) + 127) / 255);
      }
    }
  return out;
}

}  // namespace

TEST(CpuPaste, ClipsTheSourceAgainstTheDestination) {
  const Bytes d = random_bytes(6 * 4, 1), s = random_bytes(5 * 2, 2);
  struct Case { const char* name; std::int32_t x, y; };
  // Offsets (6, 0), (0, 4) and (−5, 0) leave no overlap, and the paste must still succeed and
  // return the destination as it was. At (−3, 1) source columns 3 and 4 land in columns 0 and 1;
  // at (4, 3) two columns of one row fit; at (0, −1) the source's second row lands in row 0.
  const Case cases[] = {
      {"inside", 1, 1},          {"x at the width", 6, 0},   {"y at the height", 0, 4},
      {"x at minus width", -5, 0}, {"three columns cut", -3, 1}, {"wider than the room", 4, 3},
      {"above", 0, -1},
  };
  for (const auto& c : cases) {
    auto out = ok(fx::paste(img8(6, 4, 1, d), paste_op(shared(img8(5, 2, 1, s)), c.x, c.y), Mode::L));
    EXPECT_EQ(bytes_of(out), reference(d, 6, 4, s, 5, 2, 1, c.x, c.y, nullptr)) << c.name;
  }
}

TEST(CpuPaste, GreyMaskBlendsEveryByteAlphaIncluded) {
  auto mask = shared(img8(1, 1, 1, {128}));
  auto out = ok(fx::paste(img8(1, 1, 4, {100, 100, 100, 100}),
                          paste_op(shared(img8(1, 1, 4, {200, 200, 200, 200})), 0, 0, mask), Mode::RGBA));
  // (200 · 128 + 100 · 127 + 127) / 255 = 38427 / 255, which truncates to 150. Alpha follows the
  // same rule as the colours; this is a weighted copy, not alpha compositing.
  EXPECT_EQ(bytes_of(out), Bytes(4, 150));
}

TEST(CpuPaste, RgbIntoRgbaGetsOpaqueAlphaAndItsPath) {
  // The calls depend on their order: recording is switched on, the operation is opened, the paste
  // runs inside it, the operation is closed, and the records are taken before recording goes off
  // again. Switching it off keeps the setting from leaking into later tests in the process.
  tel::set_pipeline_telemetry(true);
  tel::begin_pipeline_operation_telemetry("Paste");
  auto out = ok(fx::paste(img8(2, 1, 4, {1, 2, 3, 4, 5, 6, 7, 8}),
                          paste_op(shared(img8(1, 1, 3, {9, 9, 9})), 1, 0), Mode::RGBA));
  tel::finish_pipeline_operation_telemetry();
  auto taken = tel::take_pipeline_telemetry();
  tel::set_pipeline_telemetry(false);
  EXPECT_EQ(bytes_of(out), (Bytes{1, 2, 3, 4, 9, 9, 9, 255}));
  ASSERT_EQ(taken.operations.size(), 1u);
  // The pixels alone could come from a slower route with the same result, so the recorded path is
  // what proves that the direct copy ran.
  EXPECT_EQ(taken.operations[0].path, "native-rgb-to-rgba-copy");
}

// The native routes (tracked mode given) against the general route (no
// tracked mode) and the blend rule, for every 8-bit storage, with and without
// a grey mask, on both sides of the pool threshold.
TEST(CpuPaste, NativeRoutesEqualTheGeneralRouteAndTheRule) {
  // Indexed with c − 1, so each mode must sit at its channel count.
  const Mode modes[] = {Mode::L, Mode::LA, Mode::RGB, Mode::RGBA};
  struct Size { std::uint32_t dw, dh, sw, sh; std::int32_t x, y; };
  // The small case is clipped on two sides: 2 columns at the left, and 1 of the 5 source rows at
  // the bottom. The large one lies fully inside (40 + 640 ≤ 700, 2 + 416 ≤ 420) and blends 266,240
  // pixels.
  const Size sizes[] = {{13, 7, 9, 5, -2, 3}, {700, 420, 640, 416, 40, 2}};
  for (unsigned c = 1; c <= 4; ++c)
    for (const auto& z : sizes)
      for (bool masked : {false, true}) {
        const Bytes d = random_bytes(std::size_t{z.dw} * z.dh * c, c);
        // Different seeds keep source, destination and mask from holding the same bytes, which
        // would hide a mix-up between them.
        const Bytes s = random_bytes(std::size_t{z.sw} * z.sh * c, c + 10);
        const Bytes m = random_bytes(std::size_t{z.sw} * z.sh, c + 20);
        auto mask = masked ? shared(img8(z.sw, z.sh, 1, m)) : nullptr;
        const auto po = paste_op(shared(img8(z.sw, z.sh, c, s)), z.x, z.y, mask);
        const Bytes want = reference(d, z.dw, z.dh, s, z.sw, z.sh, c, z.x, z.y, masked ? &m : nullptr);
        // Both calls get the same op and equal destinations and differ just in the tracked mode.
        // Comparing each with the reference, not with one another, also catches an error that the
        // two routes share.
        auto native = ok(fx::paste(img8(z.dw, z.dh, c, d), po, modes[c - 1]));
        auto general = ok(fx::paste(img8(z.dw, z.dh, c, d), po, std::nullopt));
        EXPECT_EQ(bytes_of(native), want) << modes[c - 1] << " masked " << masked << " " << z.dw;
        EXPECT_EQ(bytes_of(general), want) << modes[c - 1] << " masked " << masked << " " << z.dw;
      }
}

TEST(CpuPaste, AlphaBandMasks) {
  struct Case {
    Mode mask_mode;
    unsigned mc;
    Bytes mask;  // one pixel
    Bytes want;  // source 200, destination 100 in every byte
  };
  // The last byte of the mask pixel is its weight; the 7 in the LA rows must have no effect. For
  // the premultiplied mask, alpha 0 gives 200 + 100 = 300, capped at 255, while alpha 255 leaves
  // nothing of the destination and gives 200.
  const Case cases[] = {
      {Mode::LA, 2, {7, 255}, Bytes(4, 200)},
      {Mode::LA, 2, {7, 0}, Bytes(4, 100)},
      {Mode::RGBA, 4, {0, 0, 0, 128}, Bytes(4, 150)},
      // Premultiplied: the source is added to what the mask leaves, capped at 255.
      {Mode::RGBa, 4, {0, 0, 0, 0}, Bytes(4, 255)},
      {Mode::RGBa, 4, {0, 0, 0, 255}, Bytes(4, 200)},
  };
  for (const auto& c : cases) {
    auto mask = shared(img8(1, 1, c.mc, c.mask), c.mask_mode);
    const auto po = paste_op(shared(img8(1, 1, 4, Bytes(4, 200))), 0, 0, mask, true);
    // An empty mode argument runs the same case without a tracked destination mode, so the two
    // routes must agree on alpha masks too.
    for (const ops::ModeArg& dm : {ops::ModeArg(Mode::RGBA), ops::ModeArg()}) {
      auto out = ok(fx::paste(img8(1, 1, 4, Bytes(4, 100)), po, dm));
      EXPECT_EQ(bytes_of(out), c.want) << quarne::testing::mode_name(c.mask_mode) << " native " << dm.has_value();
    }
  }
}

TEST(CpuPaste, SixteenBitGreyBlendsWholeSamples) {
  using quarne::raster::Luma16Buffer;
  auto dest = rt::make<Luma16Buffer>(3, 1, {1000, 1000, 1000});
  auto src = shared(rt::make<Luma16Buffer>(2, 1, {3000, 60000}), Mode::I16);
  auto mask = shared(img8(2, 1, 1, {128, 255}));
  // Pasting at x = 1 leaves sample 0 untouched. Blending the two bytes of a sample separately
  // would give 7 · 256 + 208 = 2000 in the middle instead of 2004, so the test tells the two
  // methods apart.
  auto out = ok(fx::paste(dest, paste_op(src, 1, 0, mask), Mode::I16));
  const auto* b = out.get_if<Luma16Buffer>();
  ASSERT_NE(b, nullptr);
  // (3000·128 + 1000·127 + 127) / 255 = 2004; a full mask copies the sample.
  EXPECT_EQ(rt::samples_of(*b), (std::vector<std::uint16_t>{1000, 2004, 60000}));

  // A "1" mask holds 0 or 255, so samples are either kept or replaced. The third destination
  // sample lies beyond the 2-wide source and stays 1.
  auto bilevel = shared(img8(2, 1, 1, {0, 255}), Mode::One);
  auto out1 = ok(fx::paste(rt::make<Luma16Buffer>(3, 1, {1, 1, 1}), paste_op(src, 0, 0, bilevel), Mode::I16));
  EXPECT_EQ(rt::samples_of(*out1.get_if<Luma16Buffer>()), (std::vector<std::uint16_t>{1, 60000, 1}));
}

TEST(CpuPaste, GeneralRouteRefusesAMaskSmallerThanTheSource) {
  // The op is copied out of the temporary that paste_op returns; a pointer kept from get_if would
  // dangle after this statement.
  op::Paste p = *paste_op(shared(img8(4, 4, 4, Bytes(64, 9))), 0, 0).get_if<op::Paste>();
  // Setting the mask afterwards leaves the op's width and height at 4 × 4, so the 2 × 2 mask
  // covers a quarter of the source. The paste must fail instead of reading past the mask's end.
  p.mask = shared(img8(2, 2, 1, Bytes(4, 255)));
  auto r = fx::paste(img8(4, 4, 4, Bytes(64, 1)), p, Mode::RGBX);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "images do not match");
}

TEST(CpuPaste, PaletteOntoPaletteCopiesIndices) {
  auto src = shared(img8(2, 1, 1, {5, 6}), Mode::P);
  // With "P" on both sides, indices 5 and 6 replace 2 and 3 as plain numbers, with no blending or
  // conversion to colours.
  auto out = ok(fx::paste(img8(3, 1, 1, {1, 2, 3}), paste_op(src, 1, 0), Mode::P));
  EXPECT_EQ(bytes_of(out), (Bytes{1, 5, 6}));
}

// The vector row kernel equals its scalar twin for every length around the
// block size, heads and tails included.
TEST(CpuPaste, VectorBlendEqualsScalarBlend) {
  for (unsigned c = 1; c <= 4; ++c)
    for (std::size_t n = 0; n < 40; ++n) {
      // The mask has one byte per pixel, shared by its c channels, so a vector kernel has to
      // spread each weight over c bytes. At n = 0 the buffers are empty and neither kernel may
      // touch them.
      const Bytes s = random_bytes(n * c, 1), d = random_bytes(n * c, 2), m = random_bytes(n, 3);
      Bytes vec(n * c), ref(n * c);
      fx::blend_masked_pixels(c, s.data(), d.data(), m.data(), vec.data(), n);
      fx::blend_masked_pixels_scalar(c, s.data(), d.data(), m.data(), ref.data(), n);
      EXPECT_EQ(vec, ref) << c << " " << n;
    }
}

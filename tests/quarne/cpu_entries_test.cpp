// CPU entries that work on one image: point tables, flips, bands, offset,
// transpose, and the frame every entry shares.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "mode_test_util.h"
#include "quarne/compute/pool_cpu/geometry/transpose.h"
#include "quarne/compute/pool_cpu/ops/chops.h"
#include "quarne/compute/pool_cpu/ops/effects.h"
#include "quarne/compute/pool_cpu/ops/imageops.h"
#include "raster_test_util.h"
#include "cpu_test_util.h"

namespace ops = quarne::compute::pool_cpu::ops;
namespace fx = quarne::compute::pool_cpu::ops::effects;
namespace io = quarne::compute::pool_cpu::ops::imageops;
namespace geo = quarne::compute::pool_cpu::geometry;
using quarne::PipelineOp;
using quarne::raster::DynamicImage;
using quarne::raster::DynamicVariant;
namespace rt = quarne::raster::testing;
namespace op = quarne::op;
using Bytes = std::vector<std::uint8_t>;
using ops::testing::bytes_of;
using ops::testing::img8;
using ops::testing::ok;

namespace {

// An odd multiplier gives 256 neighbouring bytes 256 different values. The added i >> 9 shifts the
// sequence by one every 512 bytes: byte 0 is 0 and byte 512 is 1. Without it the data would repeat
// every 256 bytes, and rows that were swapped could look right.
Bytes pattern(std::size_t n, unsigned mul = 37) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * mul + (i >> 9));
  return v;
}


// The Eval operation holds its table as a shared constant vector, so the bytes are moved into one
// here and not copied.
std::shared_ptr<const Bytes> table_of(Bytes t) { return std::make_shared<const Bytes>(std::move(t)); }

}  // namespace

TEST(CpuEntries, ForeignOperationNamesTheEntrysOwnKey) {
  using Entry = ops::EntryResult (*)(const DynamicImage&, const PipelineOp&, const ops::ModeArg&);
  // All the entries share one signature, so a plain function pointer can hold each of them. They
  // are called directly here, which is how an operation of the wrong type can reach them at all.
  struct Case { Entry fn; const char* msg; };
  const Case cases[] = {
      {fx::duplicate, "expected Duplicate op"},   {fx::constant, "expected Constant op"},
      {fx::invert, "expected Invert op"},         {fx::invert_chops, "expected InvertChops op"},
      {fx::posterize, "expected Posterize op"},   {fx::solarize, "expected Solarize op"},
      {fx::eval, "expected Eval op"},             {io::flip, "expected Flip op"},
      {io::mirror, "expected Mirror op"},         {io::extract_band, "expected ExtractBand op"},
      {ops::chops::offset, "expected Offset op"}, {geo::transpose, "expected Transpose op"},
  };
  const auto image = img8(2, 2, 1, Bytes(4, 9));
  for (const auto& c : cases) {
    // Mirror is the foreign operation for everyone but the Mirror entry.
    const PipelineOp foreign = std::string(c.msg) == "expected Mirror op" ? PipelineOp(op::Flip{})
                                                                          : PipelineOp(op::Mirror{});
    // No mode is passed and the image is a plain 8-bit grey one, so the type of the operation is
    // the only thing an entry can object to.
    auto r = c.fn(image, foreign, std::nullopt);
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().kind, quarne::ZudError::Kind::ValueError);
    EXPECT_EQ(r.error().message, c.msg);
  }
}

TEST(CpuEntries, DuplicateAndConstant) {
  // The sources include −1.0 and 2.0 in float storage, so a copy that went through eight bits or
  // clamped to 0..1 would fail the bit comparison.
  const DynamicImage sources[] = {
      img8(3, 2, 4, pattern(24)),
      rt::make<quarne::raster::Rgb16Buffer>(2, 1, {1, 65535, 300, 4, 5, 6}),
      rt::make<quarne::raster::Rgba32FBuffer>(1, 1, {0.5f, -1.0f, 2.0f, 0.25f}),
  };
  for (const auto& s : sources) {
    auto d = ok(fx::duplicate(s, op::Duplicate{}, std::nullopt));
    EXPECT_TRUE(d.same_bits(s));
  }
  auto c = ok(fx::constant(sources[0], op::Constant{0}, Mode::RGBA));
  EXPECT_EQ(c.variant(), DynamicVariant::ImageLuma8);
  // The 3×2 source has four channels, but the constant image holds one grey byte a pixel: six
  // bytes, not 24.
  EXPECT_EQ(bytes_of(c), Bytes(6, 0));
  c = ok(fx::constant(img8(0, 5, 3, {}), op::Constant{7}, std::nullopt));
  EXPECT_EQ(c.variant(), DynamicVariant::ImageLuma8);
  // An image without columns still keeps its height of 5, although it holds no bytes.
  EXPECT_EQ(c.dimensions(), std::make_pair(0u, 5u));
  EXPECT_TRUE(c.as_bytes().empty());
}

TEST(CpuEntries, InvertEveryChannel) {
  const auto rgba = img8(1, 1, 4, {10, 20, 30, 40});
  for (const PipelineOp& o : {PipelineOp(op::Invert{}), PipelineOp(op::InvertChops{})}) {
    // Each operation must go to its own entry, since either entry would refuse the other's with an
    // error.
    auto r = ok(o.is<op::Invert>() ? fx::invert(rgba, o, std::nullopt) : fx::invert_chops(rgba, o, std::nullopt));
    EXPECT_EQ(r.variant(), DynamicVariant::ImageRgba8);
    // Alpha is inverted like the colours: 40 becomes 215.
    EXPECT_EQ(bytes_of(r), (Bytes{245, 235, 225, 215}));
  }
  auto wide = ok(fx::invert(rt::make<quarne::raster::Luma16Buffer>(2, 1, {0, 1000}), op::Invert{}, std::nullopt));
  // 16-bit samples are inverted against 65535 in their own storage, so 1000 becomes 64535.
  EXPECT_EQ(rt::samples_of(*wide.get_if<quarne::raster::Luma16Buffer>()), (std::vector<std::uint16_t>{65535, 64535}));
}

TEST(CpuEntries, PosterizeAndSolarize) {
  auto p = ok(fx::posterize(img8(2, 1, 1, {0x7F, 0xFF}), op::Posterize{3}, std::nullopt));
  // Three bits keep the mask 0xE0: 0x7F becomes 0x60 and 0xFF becomes 0xE0. With eight bits,
  // below, the mask keeps everything.
  EXPECT_EQ(bytes_of(p), (Bytes{0x60, 0xE0}));
  const auto rgb = img8(3, 3, 3, pattern(27));
  EXPECT_EQ(bytes_of(ok(fx::posterize(rgb, op::Posterize{8}, std::nullopt))), bytes_of(rgb));
  // With alpha: the colour masked, alpha 255, storage kept.
  p = ok(fx::posterize(img8(2, 1, 2, {0x7F, 9, 0xFF, 200}), op::Posterize{3}, Mode::LA));
  EXPECT_EQ(p.variant(), DynamicVariant::ImageLumaA8);
  EXPECT_EQ(bytes_of(p), (Bytes{0x60, 255, 0xE0, 255}));
  p = ok(fx::posterize(img8(1, 1, 4, {0x7F, 0xFF, 0x21, 7}), op::Posterize{3}, std::nullopt));
  EXPECT_EQ(bytes_of(p), (Bytes{0x60, 0xE0, 0x20, 255}));

  auto s = ok(fx::solarize(img8(4, 1, 1, {127, 128, 255, 0}), op::Solarize{128}, std::nullopt));
  // Values at or above the threshold are inverted, the threshold itself included: 128 becomes 127
  // and 255 becomes 0, while 127 and 0 stay.
  EXPECT_EQ(bytes_of(s), (Bytes{127, 127, 0, 0}));
  s = ok(fx::solarize(img8(1, 1, 1, {0}), op::Solarize{0}, std::nullopt));
  // With threshold 0 even the value 0 counts as reached and becomes 255.
  EXPECT_EQ(bytes_of(s), (Bytes{255}));
  s = ok(fx::solarize(img8(1, 1, 4, {127, 128, 255, 3}), op::Solarize{128}, std::nullopt));
  // The alpha 3 is neither kept nor inverted; it comes out as 255, as it does for posterize.
  EXPECT_EQ(bytes_of(s), (Bytes{127, 127, 0, 255}));
  // A 16-bit source comes back in the 8-bit working layout.
  s = ok(fx::solarize(rt::make<quarne::raster::Rgb16Buffer>(1, 1, {65535, 0, 257 * 100}), op::Solarize{128}, std::nullopt));
  EXPECT_EQ(s.variant(), DynamicVariant::ImageRgb8);
  // 65535 narrows to 255 and is inverted to 0, and 257 × 100 narrows to exactly 100, which is
  // below the threshold and stays.
  EXPECT_EQ(bytes_of(s), (Bytes{0, 0, 100}));
}

TEST(CpuEntries, EvalNativeAndConvertedRoads) {
  Bytes t(1024);
  // The four bands of 256 entries use the factors 2/3, 1, 4/3 and 5/3, wrapped to a byte. Value 90
  // therefore maps to 60, 90, 120 and 150, and reading the wrong band's part of the table shows up
  // at once.
  for (unsigned i = 0; i < 1024; ++i) t[i] = static_cast<std::uint8_t>((i % 256) * (i / 256 + 2) / 3);
  const auto rgb = img8(5, 3, 3, pattern(45));
  // 768 entries fit the three channels directly, while 1024 entries describe four and take the
  // converted road below. As the first 768 are the same, both must give the same RGB bytes.
  auto native = ok(fx::eval(rgb, op::Eval{table_of(Bytes(t.begin(), t.begin() + 768))}, std::nullopt));
  auto converted = ok(fx::eval(rgb, op::Eval{table_of(t)}, std::nullopt));
  EXPECT_EQ(native.variant(), DynamicVariant::ImageRgb8);
  EXPECT_EQ(converted.variant(), DynamicVariant::ImageRgb8);
  EXPECT_EQ(bytes_of(native), bytes_of(converted));
  const auto src = bytes_of(rgb);
  const auto got = bytes_of(native);
  // Channel c of a pixel uses the entries from 256 × c on, so the expected byte can be looked up
  // straight from the source.
  for (std::size_t k = 0; k < src.size(); ++k) ASSERT_EQ(got[k], t[256 * (k % 3) + src[k]]);

  auto grey = ok(fx::eval(rt::make<quarne::raster::Luma16Buffer>(2, 1, {7, 1000}), op::Eval{table_of(Bytes(t.begin(), t.begin() + 256))}, std::nullopt));
  EXPECT_EQ(grey.variant(), DynamicVariant::ImageLuma8);
  EXPECT_EQ(bytes_of(grey), (Bytes{t[7], t[255]}));  // 16-bit grey clamps at 255

  for (unsigned c = 1; c <= 4; ++c) {
    Bytes id(256 * c);
    // The cast wraps at 256, so each band's part of the table maps every value to itself and the
    // image must come back bit for bit.
    for (unsigned i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
    const auto im = img8(7, 5, c, pattern(35 * c));
    auto r = ok(fx::eval(im, op::Eval{table_of(id)}, std::nullopt));
    EXPECT_TRUE(r.same_bits(im)) << c;
  }
}

TEST(CpuEntries, LargeTableRunsEqualScalarLookup) {
  const std::uint32_t w = 1024, h = 512;  // 524,288 pixels: rows on the pool
  const auto src = pattern(std::size_t{w} * h * 4, 101);
  const auto im = img8(w, h, 4, src);
  Bytes t(1024);
  // The bands get different, irregular entries, and the largest product, 1023² × 7, still fits in
  // an unsigned int.
  for (unsigned i = 0; i < 1024; ++i) t[i] = static_cast<std::uint8_t>((i * i * 7) >> 4);
  auto r = ok(fx::eval(im, op::Eval{table_of(t)}, std::nullopt));
  const auto got = bytes_of(r);
  for (std::size_t k = 0; k < src.size(); ++k) ASSERT_EQ(got[k], t[256 * (k % 4) + src[k]]);
  auto inv = ok(fx::invert(im, op::Invert{}, std::nullopt));
  const auto gi = bytes_of(inv);
  // The subtraction is done in int, so the reference needs no cast and covers the alpha bytes too.
  for (std::size_t k = 0; k < src.size(); ++k) ASSERT_EQ(gi[k], 255 - src[k]);
}

TEST(CpuEntries, OutputBuffersAreZeroedAtEverySize) {
  // Either side of the size from which pages are faulted in on the pool, with
  // lengths that end inside a page.
  for (std::size_t n : {std::size_t{0}, std::size_t{4093}, (std::size_t{4} << 20) - 1,
                        (std::size_t{4} << 20) + 4099, std::size_t{9} << 20}) {
    auto b = ops::zeroed_bytes(n);
    // Asserted before the buffer is used, since a failed allocation holds nothing to take a size
    // from.
    ASSERT_TRUE(b.has_value()) << n;
    ASSERT_EQ(b->size(), n);
    EXPECT_TRUE(std::all_of(b->begin(), b->end(), [](std::uint8_t v) { return v == 0; })) << n;
  }
}

TEST(CpuEntries, FlipAndMirror) {
  const Bytes a = {1, 2, 3, 4}, b = {5, 6, 7, 8}, c = {9, 10, 11, 12}, d = {13, 14, 15, 16};
  auto cat = [](std::initializer_list<Bytes> l) { Bytes o; for (auto& x : l) o.insert(o.end(), x.begin(), x.end()); return o; };
  const auto im = img8(2, 2, 4, cat({a, b, c, d}));
  // The three modes read the same four bytes differently, yet the pixels must move as whole units
  // in each: flip swaps the rows, mirror swaps the pixels within a row, and the bytes inside a
  // pixel keep their order.
  for (Mode mode : {Mode::RGBA, Mode::CMYK, Mode::I}) {
    EXPECT_EQ(bytes_of(ok(io::flip(im, op::Flip{}, mode))), cat({c, d, a, b}));
    EXPECT_EQ(bytes_of(ok(io::mirror(im, op::Mirror{}, mode))), cat({b, a, d, c}));
  }
  const auto la = img8(2, 1, 2, {1, 2, 3, 4});
  // The pair of index and alpha moves together; reversing the row byte by byte would give 4, 3, 2,
  // 1 instead.
  EXPECT_EQ(bytes_of(ok(io::mirror(la, op::Mirror{}, Mode::PA))), (Bytes{3, 4, 1, 2}));
  const auto one_row = img8(3, 1, 1, {1, 2, 3});
  EXPECT_EQ(bytes_of(ok(io::flip(one_row, op::Flip{}, std::nullopt))), (Bytes{1, 2, 3}));
  const auto col = img8(1, 3, 1, {1, 2, 3});
  EXPECT_EQ(bytes_of(ok(io::mirror(col, op::Mirror{}, std::nullopt))), (Bytes{1, 2, 3}));
  // In 16-bit storage the unit that moves is the two-byte sample, which reading the result back as
  // samples confirms.
  const auto g16 = rt::make<quarne::raster::Luma16Buffer>(2, 2, {1, 2, 3, 4});
  auto f = ok(io::flip(g16, op::Flip{}, Mode::I16));
  EXPECT_EQ(rt::samples_of(*f.get_if<quarne::raster::Luma16Buffer>()), (std::vector<std::uint16_t>{3, 4, 1, 2}));
  f = ok(io::mirror(g16, op::Mirror{}, Mode::I16));
  EXPECT_EQ(rt::samples_of(*f.get_if<quarne::raster::Luma16Buffer>()), (std::vector<std::uint16_t>{2, 1, 4, 3}));
  // Without columns there is nothing to move, but the height of 4 must still be reported.
  const auto empty = img8(0, 4, 3, {});
  EXPECT_EQ(ok(io::flip(empty, op::Flip{}, std::nullopt)).dimensions(), std::make_pair(0u, 4u));
  EXPECT_EQ(ok(io::mirror(empty, op::Mirror{}, std::nullopt)).dimensions(), std::make_pair(0u, 4u));
}

TEST(CpuEntries, ExtractBand) {
  struct Case { unsigned c; std::uint8_t band; Bytes want; };
  const Bytes px2 = {10, 20, 30, 40};            // 2 pixels of LA / 1 of RGBA
  // A missing fourth band reads as opaque 255 on grey and RGB images. Grey answers bands 0 to 2
  // with its one channel, grey-alpha answers both 1 and 2 with alpha, and on four channels a band
  // number past the end, such as 7, gives the last one.
  const Case cases[] = {
      {3, 1, {2, 5}}, {3, 3, {255, 255}},          // RGB 1 2 3 | 4 5 6
      {1, 0, {1, 2}}, {1, 2, {1, 2}}, {1, 3, {255, 255}},
      {2, 1, {20, 40}}, {2, 2, {20, 40}}, {2, 0, {10, 30}},
      {4, 3, {40}}, {4, 7, {40}},
  };
  for (const auto& k : cases) {
    const DynamicImage im = k.c == 3 ? img8(2, 1, 3, {1, 2, 3, 4, 5, 6})
                            : k.c == 1 ? img8(2, 1, 1, {1, 2})
                            : k.c == 2 ? img8(2, 1, 2, px2)
                                       : img8(1, 1, 4, px2);
    auto r = ok(io::extract_band(im, op::ExtractBand{k.band}, std::nullopt));
    EXPECT_EQ(r.variant(), DynamicVariant::ImageLuma8);
    EXPECT_EQ(bytes_of(r), k.want) << k.c << " band " << int(k.band);
  }
  const auto g16 = rt::make<quarne::raster::Luma16Buffer>(1, 1, {1000});
  // The 16-bit sample 1000 is clamped to 255 on its way to eight bits. Band 3 below gives 255 as
  // well, but there because no alpha exists.
  EXPECT_EQ(bytes_of(ok(io::extract_band(g16, op::ExtractBand{0}, std::nullopt))), (Bytes{255}));
  EXPECT_EQ(bytes_of(ok(io::extract_band(g16, op::ExtractBand{3}, std::nullopt))), (Bytes{255}));
  auto e = ok(io::extract_band(img8(0, 3, 3, {}), op::ExtractBand{0}, std::nullopt));
  EXPECT_EQ(e.dimensions(), std::make_pair(0u, 3u));
}

TEST(CpuEntries, OffsetMovesWholePixels) {
  const auto rgba = img8(3, 2, 4, pattern(24));
  // Shifts wrap around, so each pair here is a whole number of widths and heights on a 3×2 image,
  // −3 and 4 included, and must leave it unchanged.
  for (auto [dx, dy] : {std::pair{0, 0}, std::pair{3, 2}, std::pair{-3, 4}}) {
    EXPECT_TRUE(ok(ops::chops::offset(rgba, op::Offset{dx, dy}, std::nullopt)).same_bits(rgba));
  }
  const auto f32 = rt::make<quarne::raster::Rgb32FBuffer>(2, 1, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
  // A shift of one pixel moves three floats together, so the second pixel comes round to the front
  // with its channels in order.
  auto f = ok(ops::chops::offset(f32, op::Offset{1, 0}, std::nullopt));
  EXPECT_EQ(rt::samples_of(*f.get_if<quarne::raster::Rgb32FBuffer>()),
            (std::vector<float>{0.4f, 0.5f, 0.6f, 0.1f, 0.2f, 0.3f}));
  const auto g16 = rt::make<quarne::raster::Luma16Buffer>(2, 1, {0x1122, 0x3344});
  struct Case { std::optional<Mode> mode; std::int32_t dx; std::vector<std::uint16_t> want; };
  // 16-bit grey samples move whole, whatever the byte order the mode names.
  const Case cases[] = {{Mode::I16, 1, {0x3344, 0x1122}}, {Mode::I16, 0, {0x1122, 0x3344}},
                        {Mode::I16B, 1, {0x3344, 0x1122}}, {Mode::I16B, -3, {0x3344, 0x1122}}};
  for (const auto& c : cases) {
    auto r = ok(ops::chops::offset(g16, op::Offset{c.dx, 0}, c.mode));
    EXPECT_EQ(rt::samples_of(*r.get_if<quarne::raster::Luma16Buffer>()), c.want) << quarne::testing::mode_name(c.mode) << c.dx;
  }
  // A shift cannot be reduced modulo a width of 0, so the empty image needs handling before any
  // wrapping.
  auto e = ok(ops::chops::offset(img8(0, 2, 1, {}), op::Offset{5, 5}, std::nullopt));
  EXPECT_EQ(e.dimensions(), std::make_pair(0u, 2u));
}

TEST(CpuEntries, TransposeByteKernelsAgreeWithStorageGeometry) {
  using M = quarne::TransposeMethod;
  // The same pixels in 8-bit and 16-bit storage: the byte kernels and the
  // storage's own routines must move them alike.
  for (auto [w, h] : {std::pair{5u, 3u}, std::pair{64u, 40u}, std::pair{1u, 1u}}) {
    Bytes px(std::size_t{w} * h * 3);
    std::vector<std::uint16_t> wide(px.size());
    for (std::size_t i = 0; i < px.size(); ++i) {
      px[i] = static_cast<std::uint8_t>(i * 7);
      // Multiplying by 257 spreads 0..255 evenly over 0..65535, with 255 reaching 65535 exactly,
      // so narrowing the result later gives back the original bytes.
      wide[i] = static_cast<std::uint16_t>(px[i] * 257);
    }
    const auto narrow = img8(w, h, 3, px);
    const auto deep = rt::make<quarne::raster::Rgb16Buffer>(w, h, wide);
    // Runs through the seven transpose methods by their numeric values, on a wide, a larger and a
    // single-pixel image.
    for (int m = 0; m < 7; ++m) {
      auto a = ok(geo::transpose(narrow, op::Transpose{static_cast<M>(m)}, std::nullopt));
      auto b = ok(geo::transpose(deep, op::Transpose{static_cast<M>(m)}, std::nullopt));
      auto b8 = b.to_rgb8();
      // The narrowed copy is read through b8 below, so the conversion has to have succeeded first.
      ASSERT_TRUE(b8);
      // Checked as well as the bytes: for the 5×3 image, a result that kept the old width and
      // height would still have the same number of bytes.
      EXPECT_EQ(a.dimensions(), b.dimensions()) << m;
      EXPECT_EQ(bytes_of(a), Bytes(b8->samples().begin(), b8->samples().end())) << w << "x" << h << " m" << m;
    }
    // ROTATE_90 turns counter-clockwise: the top-right pixel becomes the top-left.
    auto r90 = ok(geo::transpose(narrow, op::Transpose{M::Rotate90}, std::nullopt));
    // These two checks fix the direction itself; the comparison above would also pass if both
    // routes turned the same wrong way.
    EXPECT_EQ(r90.get_pixel(0, 0), narrow.get_pixel(w - 1, 0));
    auto r270 = ok(geo::transpose(narrow, op::Transpose{M::Rotate270}, std::nullopt));
    // The clockwise quarter turn brings the bottom-left pixel to the top-left corner.
    EXPECT_EQ(r270.get_pixel(0, 0), narrow.get_pixel(0, h - 1));
  }
}

// CPU entries of Resize, Reduce, Thumbnail, Contain, Cover, Fit and Scale,
// driven through the registry as the CPU pool calls them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "cpu_test_util.h"
#include "mode_test_util.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/ops/reduce.h"
#include "quarne/compute/pool_cpu/ops/resize.h"
#include "quarne/compute/registry.h"
#include "quarne/raster/buffer.h"
#include "quarne/resample/boxed.h"
#include "raster_test_util.h"

namespace quarne {
namespace {

namespace rs = quarne::resample;
namespace rz = compute::pool_cpu::ops::resize;
using compute::pool_cpu::ops::testing::bytes_of;
using compute::pool_cpu::ops::testing::img8;
using compute::pool_cpu::ops::testing::ok;
using raster::DynamicImage;
using raster::DynamicVariant;
using B = std::vector<std::uint8_t>;
using OptMode = std::optional<Mode>;
using Size = std::pair<std::uint32_t, std::uint32_t>;

// Hands back the Result unopened so that error tests can read its kind and message; tests that
// expect success unwrap it with ok().
Result<DynamicImage> run(const PipelineOp& op, const DynamicImage& img, const OptMode& mode) {
  return compute::registry::execute_cpu(op, img, mode);
}

// Packs one value per pixel into four 8-bit channels in host byte order. T must be four bytes
// wide, because the buffer is sized at 4 bytes per value, and v must hold w × h values.
template <class T>
DynamicImage words(std::uint32_t w, std::uint32_t h, const std::vector<T>& v) {
  B b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return img8(w, h, 4, std::move(b));
}

// The reverse of words(). Copying with memcpy rather than casting the byte pointer keeps the read
// free of alignment and aliasing trouble.
template <class T>
std::vector<T> words_of(const DynamicImage& i) {
  std::vector<T> v(i.as_bytes().size() / 4);
  std::memcpy(v.data(), i.as_bytes().data(), v.size() * 4);
  return v;
}

using quarne::compute::pool_cpu::ops::testing::random_bytes;

// Builds expected images straight from the resampler, without going through the entries under
// test. The box edges are in source pixels, and t is handed on as the pixel threshold for parallel
// work.
DynamicImage boxed(const DynamicImage& s, std::uint32_t w, std::uint32_t h, ResampleFilter f,
                   const OptMode& mode, FloatBox b, std::uint64_t t = 0) {
  return ok(rs::zud_resize_boxed_with_parallel_pixel_threshold(s, w, h, f, mode, b.left, b.upper,
                                                               b.right, b.lower, t));
}

// The mean −3.5 must become −4 and 3.5 must become 4, so both signs round to the same magnitude.
// Truncating would give −3 and 3, and adding a half before flooring would turn −3.5 into −3.
TEST(CpuResize, ScalarModes) {
  auto i = words<std::int32_t>(2, 1, {-3, -4});
  auto r = ok(run(op::Resize{ResampleFilter::Bilinear, 1, 1}, i, Mode::I));
  EXPECT_EQ(words_of<std::int32_t>(r), (std::vector<std::int32_t>{-4}));
  r = ok(run(op::Resize{ResampleFilter::Bilinear, 1, 1}, words<std::int32_t>(2, 1, {3, 4}), Mode::I));
  EXPECT_EQ(words_of<std::int32_t>(r), (std::vector<std::int32_t>{4}));

  // Nearest samples at output pixel centres: 0.5 × 3/2 = 0.75 falls in source pixel 0 and 1.5 ×
  // 3/2 = 2.25 in pixel 2, so the middle value is skipped.
  auto f = words<float>(3, 1, {1.0f, 2.0f, 3.0f});
  r = ok(run(op::Resize{ResampleFilter::Nearest, 2, 1}, f, Mode::F));
  EXPECT_EQ(words_of<float>(r), (std::vector<float>{1.0f, 3.0f}));
  r = ok(run(op::Resize{ResampleFilter::Bicubic, 7, 5}, words<float>(3, 2, std::vector<float>(6, 1.5f)), Mode::F));
  EXPECT_EQ(words_of<float>(r), std::vector<float>(35, 1.5f));
  r = ok(run(op::Resize{ResampleFilter::Bicubic, 2, 2}, words<float>(3, 2, std::vector<float>(6, -0.0f)), Mode::F));
  // Negative zeros must come out as positive zeros. The bytes are compared because −0.0f == 0.0f
  // holds, so a comparison of floats would miss the sign bit.
  EXPECT_EQ(bytes_of(r), B(16, 0));
}

// Bilinear weights on 0 and 255 would normally produce greys in between; in mode One the result
// may hold just the two end values.
TEST(CpuResize, BilevelStaysBilevel) {
  B px = random_bytes(37 * 23, 3);
  for (auto& b : px) b = b & 1 ? 255 : 0;
  auto r = ok(run(op::Resize{ResampleFilter::Bilinear, 50, 11}, img8(37, 23, 1, px), Mode::One));
  for (std::uint8_t b : r.as_bytes()) ASSERT_TRUE(b == 0 || b == 255);
}

// At width 10, a height of 2000 must take the two-pass route and a height of 1000, exactly 100
// times the width, the ordinary one. The box and target are the same for both, so the source
// height alone decides.
TEST(CpuResize, TallBoxesRunVerticalFirst) {
  const FloatBox box{1, 3, 9, 1990};
  for (std::uint32_t H : {2000u, 1000u}) {
    auto src = img8(10, H, 3, random_bytes(std::size_t{10} * H * 3, H));
    auto r = ok(run(op::ResizeBox{ResampleFilter::Bilinear, 5, 100, box}, src, Mode::RGB));
    auto one = boxed(src, 5, 100, ResampleFilter::Bilinear, Mode::RGB, box);
    // The vertical pass comes first and keeps all 10 columns, cutting the box's rows down to 100.
    // The second pass then applies the box's left and right edges to rows that already have their
    // final count.
    auto p1 = boxed(src, 10, 100, ResampleFilter::Bilinear, Mode::RGB, {0, box.upper, 10, box.lower});
    auto two = boxed(p1, 5, 100, ResampleFilter::Bilinear, Mode::RGB, {box.left, 0, box.right, 100});
    EXPECT_EQ(bytes_of(r), bytes_of(H == 2000 ? two : one)) << H;
    // The two orders have to differ on this data, otherwise the equality above could not tell
    // which route was taken.
    EXPECT_NE(bytes_of(one), bytes_of(two)) << H;
  }
}

TEST(CpuResize, OversizeTargetsAreRefused) {
  auto i = words<std::int32_t>(2, 2, {1, 2, 3, 4});
  // A source without pixels is refused alike, before its zeros are made.
  auto empty = img8(0, 3, 4, {});
  for (const DynamicImage* src : {&i, &empty})
    for (Mode mode : {Mode::I, Mode::RGBA, Mode::F})
      for (std::uint32_t n : {16385u, 20000u, 100000u}) {
        const auto [w, h] = src->dimensions();
        // The box spans the whole source, so ResizeBox asks for the same work as the plain Resize
        // and has to give the same refusal.
        const FloatBox box{0, 0, float(w), float(h)};
        for (const PipelineOp& op : {PipelineOp(op::Resize{ResampleFilter::Bilinear, n, n}),
                                     PipelineOp(op::ResizeBox{ResampleFilter::Bilinear, n, n, box})}) {
          auto r = run(op, *src, mode);
          ASSERT_FALSE(r) << quarne::testing::mode_name(mode) << " " << w << " " << n;
          EXPECT_EQ(r.error().kind, ZudError::Kind::DimensionError);
          // The product is formed in 64 bits: 100000 × 100000 is 10^10, which would wrap in 32
          // bits and put a wrong count into the expected message.
          EXPECT_EQ(r.error().message, max_pixels_message(std::uint64_t{n} * n));
        }
      }
  // Despite the variable's name, this run has to succeed: a default-constructed Resize is a
  // request the entry accepts.
  auto wrong = run(op::Resize{}, i, Mode::I);
  ASSERT_TRUE(wrong);
  // Called directly, because run() would send a Reduce to its own entry and the type check in
  // resize would not be reached.
  auto other = rz::resize(i, PipelineOp(op::Reduce{2, 2}), Mode::I);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "expected Resize op");
}

// A block cut off by the edge is averaged over the pixels it really has: {10, 20} gives 15, and
// the lone 31 stays 31 rather than being halved.
TEST(CpuReduce, BlockAverages) {
  auto r = ok(run(op::Reduce{2, 1}, img8(3, 1, 1, {10, 20, 31}), Mode::L));
  EXPECT_EQ(bytes_of(r), (B{15, 31}));
  // The mean is 2/3, yet the expected byte is 0, so this average is not plain rounding to nearest;
  // swapping in such rounding would change results.
  EXPECT_EQ(bytes_of(ok(run(op::Reduce{3, 1}, img8(3, 1, 1, {0, 0, 2}), Mode::L))), (B{0}));
  // RGBA weighs colour by alpha, so the transparent blue pixel adds no blue and red stays 255.
  // RGBa holds premultiplied values already and averages each channel as it stands: 127.5 becomes
  // 128 for red, blue and alpha.
  auto pair = img8(2, 1, 4, {255, 0, 0, 255, 0, 0, 255, 0});
  EXPECT_EQ(bytes_of(ok(run(op::Reduce{2, 1}, pair, Mode::RGBA))), (B{255, 0, 0, 128}));
  EXPECT_EQ(bytes_of(ok(run(op::Reduce{2, 1}, pair, Mode::RGBa))), (B{128, 0, 128, 128}));
  EXPECT_EQ(words_of<std::int32_t>(ok(run(op::Reduce{2, 1}, words<std::int32_t>(2, 1, {-1, -2}), Mode::I))),
            (std::vector<std::int32_t>{-2}));
  EXPECT_EQ(words_of<float>(ok(run(op::Reduce{3, 3}, words<float>(3, 3, std::vector<float>(9, 1.0f)), Mode::F))),
            (std::vector<float>{1.0f}));
  // Sizes round up: 7 rows in blocks of 3 make 3 rows, the last from a single source row.
  auto tall = ok(run(op::Reduce{1, 3}, img8(4, 7, 1, random_bytes(28, 1)), Mode::L));
  EXPECT_EQ(tall.dimensions(), (Size{4, 3}));
  // 16-bit grey is averaged as whole samples: (1000 + 2001) / 2 = 1500.5 becomes 1501, and the
  // unpaired 60000 is kept.
  auto g16 = raster::testing::make<raster::Luma16Buffer>(3, 1, {1000, 2001, 60000});
  auto r16 = ok(run(op::Reduce{2, 1}, g16, Mode::I16));
  ASSERT_EQ(r16.variant(), DynamicVariant::ImageLuma16);
  EXPECT_EQ(raster::testing::samples_of(*r16.get_if<raster::Luma16Buffer>()),
            (std::vector<std::uint16_t>{1501, 60000}));
}

// From 1000 to 100 pixels the source is first block-averaged by 5, down to 200, twice the target,
// and the filter does the last halving. Nearest must skip the averaging, since it would blend
// pixels.
TEST(CpuThumbnail, ReducesFirstWhereAllowed) {
  auto rgb = img8(1000, 1000, 3, random_bytes(3'000'000, 9));
  auto t = ok(run(op::Thumbnail{ResampleFilter::Bicubic, 100, 100}, rgb, Mode::RGB));
  auto reduced = ok(compute::pool_cpu::ops::reduce::execute_reduce(rgb, 5, 5, Mode::RGB));
  EXPECT_EQ(reduced.dimensions(), (Size{200, 200}));
  EXPECT_EQ(bytes_of(t), bytes_of(boxed(reduced, 100, 100, ResampleFilter::Bicubic, Mode::RGB, {0, 0, 200, 200})));
  auto n = ok(run(op::Thumbnail{ResampleFilter::Nearest, 100, 100}, rgb, Mode::RGB));
  EXPECT_EQ(bytes_of(n), bytes_of(ok(rs::zud_resize(rgb, 100, 100, ResampleFilter::Nearest, Mode::RGB))));

  // Here 400 is four times the target, so halving first would still leave twice the target, but
  // the RGBA result has to match a direct resize.
  auto rgba = img8(400, 400, 4, random_bytes(640'000, 2));
  auto a = ok(run(op::Thumbnail{ResampleFilter::Bicubic, 100, 100}, rgba, Mode::RGBA));
  EXPECT_EQ(bytes_of(a), bytes_of(ok(rs::zud_resize(rgba, 100, 100, ResampleFilter::Bicubic, Mode::RGBA))));

  // A target larger than the source returns the pixels unchanged; a thumbnail does not enlarge.
  auto small = img8(100, 100, 3, random_bytes(30'000, 4));
  EXPECT_EQ(bytes_of(ok(run(op::Thumbnail{ResampleFilter::Bicubic, 300, 300}, small, Mode::RGB))),
            bytes_of(small));
  // An empty source reduces into an empty image and stays one.
  auto empty = ok(run(op::Thumbnail{ResampleFilter::Bicubic, 10, 10}, img8(0, 40, 3, {}), Mode::RGB));
  EXPECT_EQ(empty.dimensions(), (std::pair<std::uint32_t, std::uint32_t>{0, 10}));
  EXPECT_EQ(empty.variant(), DynamicVariant::ImageRgb8);
  auto zero = run(op::Thumbnail{ResampleFilter::Bicubic, 0, 300}, small, Mode::RGB);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "thumbnail size must be > 0");
}

struct SizeCase {
  const char* name;
  PipelineOp op;
  Size source;
  Size want;
};

// Halves go to the even number: 2 × 5/4 = 2.5 gives 2 in "contain tie", while 3 × 0.5 = 1.5 and 1
// × 2.5 = 2.5 both give 2. Cover rounds 400 × 200/300 = 266.7 to 267. In "scale tenth" 0.3 would
// round to 0, but the side is held at 1.
TEST(CpuFitFamily, Sizes) {
  const SizeCase cases[] = {
      {"contain", op::Contain{ResampleFilter::Bilinear, 200, 200}, {400, 300}, {200, 150}},
      {"cover", op::Cover{ResampleFilter::Bilinear, 200, 200}, {400, 300}, {267, 200}},
      {"contain tie", op::Contain{ResampleFilter::Bilinear, 5, 10}, {4, 2}, {5, 2}},
      {"contain equal", op::Contain{ResampleFilter::Bilinear, 150, 100}, {300, 200}, {150, 100}},
      {"scale half", op::Scale{ResampleFilter::Bilinear, 0.5}, {3, 3}, {2, 2}},
      {"scale tenth", op::Scale{ResampleFilter::Bilinear, 0.1}, {3, 3}, {1, 1}},
      {"scale up", op::Scale{ResampleFilter::Bilinear, 2.5}, {1, 1}, {2, 2}},
  };
  for (const auto& c : cases) {
    auto src = img8(c.source.first, c.source.second, 3,
                    random_bytes(std::size_t{c.source.first} * c.source.second * 3, 1));
    EXPECT_EQ(ok(run(c.op, src, Mode::RGB)).dimensions(), c.want) << c.name;
  }
}

// The same kind of bad input is reported differently by operation: a zero height in Contain
// surfaces as a division by zero, while Fit names the zero side in its own message.
TEST(CpuFitFamily, Errors) {
  auto src = img8(4, 2, 1, B(8, 1));
  auto r = run(op::Contain{ResampleFilter::Bilinear, 5, 0}, src, Mode::L);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ZudError::Kind::ZeroDivisionError);
  EXPECT_EQ(r.error().message, "division by zero");
  auto huge = run(op::Scale{ResampleFilter::Bilinear, 1e6}, src, Mode::L);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, ZudError::Kind::DimensionError);
  auto fit0 = run(op::Fit{ResampleFilter::Bilinear, 0, 5, 0, {0.5, 0.5}}, src, Mode::L);
  ASSERT_FALSE(fit0);
  EXPECT_EQ(fit0.error().message, "height and width must be > 0");
}

// A square target takes a 300 × 300 crop from 400 × 300. The 100 surplus columns are split by the
// centring of 0.5, giving columns 50 to 350. In the second case 0.1 trims a tenth of 100 from each
// edge, leaving 10 to 90.
TEST(CpuFitFamily, FitBoxes) {
  auto src = img8(400, 300, 3, random_bytes(360'000, 6));
  EXPECT_EQ(bytes_of(ok(run(op::Fit{ResampleFilter::Bicubic, 100, 100, 0.0, {0.5, 0.5}}, src, Mode::RGB))),
            bytes_of(boxed(src, 100, 100, ResampleFilter::Bicubic, Mode::RGB, {50, 0, 350, 300}, 1024)));
  auto sq = img8(100, 100, 3, random_bytes(30'000, 8));
  EXPECT_EQ(bytes_of(ok(run(op::Fit{ResampleFilter::Bicubic, 50, 50, 0.1, {0.5, 0.5}}, sq, Mode::RGB))),
            bytes_of(boxed(sq, 50, 50, ResampleFilter::Bicubic, Mode::RGB, {10, 10, 90, 90}, 1024)));
}

TEST(CpuFitFamily, ScalarAndIndexModesKeepTheirMeaning) {
  std::vector<float> fv(40 * 30);
  for (std::size_t k = 0; k < fv.size(); ++k) fv[k] = static_cast<float>(k) * 1000.25f;
  auto f = words<float>(40, 30, fv);
  EXPECT_EQ(bytes_of(ok(run(op::Contain{ResampleFilter::Bilinear, 20, 20}, f, Mode::F))),
            bytes_of(ok(rz::resize_f(f, 20, 15, ResampleFilter::Bilinear))));
  std::vector<std::int32_t> iv(40 * 30);
  for (std::size_t k = 0; k < iv.size(); ++k) iv[k] = static_cast<std::int32_t>(k * 100003) - 50000000;
  auto i = words<std::int32_t>(40, 30, iv);
  EXPECT_EQ(bytes_of(ok(run(op::Scale{ResampleFilter::Bicubic, 0.5}, i, Mode::I))),
            bytes_of(ok(rz::resize_i(i, 20, 15, ResampleFilter::Bicubic))));
  EXPECT_EQ(bytes_of(ok(run(op::Fit{ResampleFilter::Bicubic, 10, 10, 0.0, {0.5, 0.5}}, i, Mode::I))),
            bytes_of(ok(rz::resize_i_boxed(i, 10, 10, ResampleFilter::Bicubic, 5, 0, 35, 30))));
  // Palette indices and grey-alpha indices are sampled, never averaged.
  auto idx = img8(40, 30, 2, random_bytes(2400, 12));
  // The operations ask for Bicubic while the expected images use Nearest, so the entries must
  // replace the filter. An average of indices 2 and 8 would be 5, an unrelated palette entry.
  for (Mode mode : {Mode::P, Mode::PA}) {
    EXPECT_EQ(bytes_of(ok(run(op::Fit{ResampleFilter::Bicubic, 10, 10, 0.0, {0.5, 0.5}}, idx, mode))),
              bytes_of(boxed(idx, 10, 10, ResampleFilter::Nearest, std::nullopt, {5, 0, 35, 30})))
        << quarne::testing::mode_name(mode);
    EXPECT_EQ(bytes_of(ok(run(op::Scale{ResampleFilter::Bicubic, 0.5}, idx, mode))),
              bytes_of(ok(rs::zud_resize(idx, 20, 15, ResampleFilter::Nearest, mode))))
        << quarne::testing::mode_name(mode);
  }
}

}  // namespace
}  // namespace quarne

// The resize proofs over whole batches: the replay of operation lists
// against the CPU's own result, the float Pad, compact Box and nearest
// replays, the facts and markers the batch entry derives, and the pool's
// refusal reasons.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "quarne/compute/pool_cpu/batch.h"
#include "quarne/compute/pool_cpu/ops/resize.h"
#include "quarne/compute/pool_gpu/resize_coeffs.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"
#include "quarne/raster/buffer.h"
#include "quarne/resample/resize.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using Words = std::vector<std::uint32_t>;

using raster::testing::f32_word;

DynamicImage four_byte_image(const Words& w, std::uint32_t width, std::uint32_t height) {
  auto bytes = raster::zeroed_bytes(w.size() * 4);
  // EXPECT rather than ASSERT, which works only in functions returning void.
  EXPECT_TRUE(bytes);
  // An empty vector may hand out a null data pointer, which memcpy does not allow even for zero
  // bytes.
  if (!w.empty()) std::memcpy(bytes->data(), w.data(), w.size() * 4);
  return std::move(*resample::raw_to_dynamic_owned(std::move(*bytes), width, height, 4));
}

// The inverse of four_byte_image. Comparing words instead of floats tells -0.0 from 0.0 and lets
// NaNs with equal bits match.
Words words_of(const DynamicImage& image) {
  const auto b = image.as_bytes();
  Words w(b.size() / 4);
  if (!w.empty()) std::memcpy(w.data(), b.data(), w.size() * 4);
  return w;
}

// Small multiples of 1/8 (positive ones from 1/8 up when asked): sums of a
// few taps stay exact in double.
Words ramp(std::uint32_t n, std::uint32_t seed, bool positive = false) {
  // The C++ standard fixes the sequence of std::mt19937, so a seed gives the same samples on any
  // platform.
  std::mt19937 g(seed);
  Words w(n);
  for (auto& b : w) {
    // v runs from -100 to 99, which gives -12.5 to 12.375. With positive set it runs from 1 to
    // 200, which gives 0.125 to 25 and no zero.
    const int v = static_cast<int>(g() % 200) - (positive ? -1 : 100);
    b = f32_word(static_cast<float>(v) / 8.0f);
  }
  return w;
}

// The bytes sit behind a shared pointer, so copying an operation list does not copy the samples.
// The count is not checked here, which one case below relies on.
PipelineOp put_f(const Words& w) {
  std::vector<std::uint8_t> v(w.size() * 4);
  if (!w.empty()) std::memcpy(v.data(), w.data(), v.size());
  return op::PutData{Mode::F, std::make_shared<const std::vector<std::uint8_t>>(std::move(v))};
}

const ModeText F = Mode::F;

// proven is the expected answer of the f64 proof. Wherever a replay exists, its words must equal
// the CPU batch's, whatever proven says.
TEST(GpuResizeBatchProofs, ReplayOfOperationListsGivesTheCpuWords) {
  const std::uint32_t W = 6, H = 4;
  const DynamicImage image = four_byte_image(ramp(W * H, 1), W, H);
  const auto bl = ResampleFilter::Bilinear;
  struct Case {
    const char* name;
    std::vector<PipelineOp> ops;
    bool proven;
  };
  // Each operation works on the size the one before it left. The border case goes from 6 x 4 to 4
  // x 2, 8 x 4, 4 x 2 and 9 x 4, the rotations case to 4 x 6, 2 x 3 and 3 x 2. Among the refused
  // lists, the crop's right edge 7 passes the width 6, a border of 2 leaves a height of 4 - 4 = 0,
  // and the PutData brings 23 samples for 24 pixels.
  const std::vector<Case> cases = {
      {"resize", {op::Resize{bl, 3, 2}}, true},
      {"putdata then resize", {put_f(ramp(W * H, 2)), op::Resize{bl, 4, 3}}, true},
      {"crop then resize", {op::Crop{IntBox{1, 0, 5, 3}}, op::Resize{bl, 2, 2}}, true},
      {"rotations", {op::Transpose{TransposeMethod::Rotate90}, op::Resize{bl, 2, 3},
                     op::Transpose{TransposeMethod::Transverse}}, true},
      {"size-keeping moves", {op::Flip{}, op::Mirror{}, op::Offset{2, -1},
                              op::Transpose{TransposeMethod::Rotate180}, op::Resize{bl, 3, 2}},
       true},
      {"border, nearest, two resizes",
       {op::CropBorder{1}, op::Resize{ResampleFilter::Nearest, 8, 4},
        op::Resize{ResampleFilter::Box, 4, 2}, op::Duplicate{},
        op::Resize{ResampleFilter::Box, 9, 4}},
       true},
      // The CPU stores a constant input unchanged whatever the filter.
      {"constant putdata",
       {put_f(Words(W * H, f32_word(0.1f))), op::Resize{ResampleFilter::Lanczos, 5, 3}},
       true},
      {"nearest only", {op::Resize{ResampleFilter::Nearest, 9, 2}}, false},
      {"same size only", {op::Resize{bl, W, H}}, false},
      {"crop outside", {op::Crop{IntBox{0, 0, 7, 2}}, op::Resize{bl, 2, 2}}, false},
      {"border eats the image", {op::CropBorder{2}, op::Resize{bl, 2, 2}}, false},
      {"putdata of the wrong size", {put_f(ramp(W * H - 1, 3)), op::Resize{bl, 2, 2}}, false},
      {"other operation", {op::Invert{}, op::Resize{bl, 2, 2}}, false},
      {"zero target", {op::Resize{bl, 0, 2}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gpu_f_resize_f64_is_exact(c.ops, image, F), c.proven);
    const auto replayed = gpu_f_batch_replay_words(c.ops, image, F);
    if (!replayed) continue;
    auto cpu = pool_cpu::execute_fused_batch(c.ops, image, F);
    ASSERT_TRUE(cpu);
    EXPECT_EQ(*replayed, words_of(*cpu));
  }
  // The same list is proven with F in the loop, so the mode alone causes this refusal.
  EXPECT_FALSE(gpu_f_resize_f64_is_exact(cases[0].ops, image, Mode::I));
}

TEST(GpuResizeBatchProofs, FloatPad) {
  const DynamicImage image = four_byte_image(ramp(8 * 4, 4), 8, 4);
  const DynamicImage other = four_byte_image(ramp(8 * 4, 5), 8, 4);
  const auto pad = [](ResampleFilter f, std::uint32_t w, std::uint32_t h) {
    return PipelineOp(op::Pad{f, w, h, std::nullopt, FloatPair{0.5, 0.5}});
  };
  // 8 x 4 fitted into 4 x 4 becomes 4 x 2, a real 2:1 shrink; the remaining rows are padding.
  const std::vector<PipelineOp> shrink = {pad(ResampleFilter::Bilinear, 4, 4)};
  EXPECT_TRUE(gpu_f_pad_f64_is_exact(shrink, image, F));
  // PutData writes image's own samples over other, so the Pad works on the same numbers as in the
  // first check.
  const std::vector<PipelineOp> with_data = {put_f(ramp(8 * 4, 4)),
                                             pad(ResampleFilter::Bilinear, 4, 4)};
  EXPECT_TRUE(gpu_f_pad_f64_is_exact(with_data, other, F));
  // A contained size equal to the source's, nearest, and anything but
  // PutData in front are not proven here.
  for (const auto& ops : {std::vector<PipelineOp>{pad(ResampleFilter::Bilinear, 8, 8)},
                          std::vector<PipelineOp>{pad(ResampleFilter::Nearest, 4, 4)},
                          std::vector<PipelineOp>{op::Flip{}, pad(ResampleFilter::Bilinear, 4, 4)}})
    EXPECT_FALSE(gpu_f_pad_f64_is_exact(ops, image, F));
  EXPECT_FALSE(gpu_f_pad_f64_is_exact(shrink, image, Mode::I));
  // The facts for the whole batch must report the same proof as the direct call.
  EXPECT_TRUE(gpu_typed_resize_facts(shrink, image, F).float_pad);
}

TEST(GpuResizeBatchProofs, NearestPassKeepsEveryBit) {
  // A signalling NaN, -0.0, an ordinary value and minus infinity. Arithmetic on the first would
  // normally set its quiet bit and give 0x7fe00001, so equal words show that samples are moved and
  // not computed.
  const Words row = {0x7fa00001u, 0x80000000u, f32_word(2.5f), 0xff800000u};
  // The target size comes first, then the source size: nine outputs from the four samples.
  const auto t = gpu_resize_coefficients(9, 4, ResampleFilter::Nearest);
  ASSERT_TRUE(t);
  const auto out = gpu_f_resize_nearest_pass_words(row, 4, 1, **t, true);
  ASSERT_TRUE(out);
  auto cpu = pool_cpu::ops::resize::resize_f(four_byte_image(row, 4, 1), 9, 1,
                                             ResampleFilter::Nearest);
  ASSERT_TRUE(cpu);
  EXPECT_EQ(*out, words_of(*cpu));
  // A filtered table is not a one-tap table.
  const auto bilinear = gpu_resize_coefficients(9, 4, ResampleFilter::Bilinear);
  EXPECT_FALSE(gpu_f_resize_nearest_pass_words(row, 4, 1, **bilinear, true));
}

TEST(GpuResizeBatchProofs, CompactBox) {
  // 2^23 = 8,388,608. Shrinking N samples to one reaches the ratio the compact proof needs; N - 2
  // to one falls short of it.
  constexpr std::uint32_t N = 1u << 23;
  std::mt19937 g(13);
  Words wide(2 * N);
  // Positive multiples of 1/4096 from 0.5 to about 24.9, all exact in a float.
  for (auto& b : wide) b = f32_word(static_cast<float>(g() % 100000) / 4096.0f + 0.5f);
  struct Case {
    std::uint32_t w, h, tw, th;
    std::uint32_t nan_at;  // 0: none
    bool proven;
  };
  const Case cases[] = {
      {N, 1, 1, 1, 0, true},           // one compact row
      {N, 2, 1, 1, 0, true},           // compact width, then the Box table down
      {N, 2, 1, 1, 77, false},         // ... which must then see no NaN
      {N, 1, 1, 1, 77, true},          // a NaN alone decides the sample
      {1, N, 1, 1, 0, true},           // one compact column
      {N - 2, 1, 1, 1, 0, false},      // ratio below 2^23
      {2, N, 1, 1, 0, false},          // width changes besides a compact height
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " nan " << c.nan_at);
    // A fresh copy for each case, because the NaN is written into it and must not reach the cases
    // that follow.
    Words src(wide.begin(), wide.begin() + std::size_t{c.w} * c.h);
    if (c.nan_at) src[c.nan_at] = 0x7f800123u;
    const ResizeCase r{src, c.w, c.h, c.tw, c.th, ResampleFilter::Box};
    EXPECT_EQ(gpu_f_resize_compact_box_is_exact(r), c.proven);
    // The pass function below works in a single direction. N x 2 is proven as well but needs a
    // second pass down, so the words are compared for one-row and one-column sources alone.
    if (!c.proven || (c.h != 1 && c.w != 1)) continue;
    const bool horizontal = c.h == 1;
    const auto words = gpu_f_resize_compact_box_pass_bits(src, c.w, c.h, horizontal ? c.w : c.h,
                                                          1, horizontal);
    auto cpu = pool_cpu::ops::resize::resize_f(four_byte_image(src, c.w, c.h), 1, 1,
                                               ResampleFilter::Box);
    ASSERT_TRUE(words && cpu);
    EXPECT_EQ(*words, words_of(*cpu));
  }
  const Words one(N, f32_word(1.0f));
  EXPECT_EQ(gpu_typed_resize_marker({Words(wide.begin(), wide.begin() + N), N, 1, 1, 1,
                                     ResampleFilter::Box}, Mode::F),
            ResizeMarker::CompactBox);
  // The target length is 1, so position 1 lies past the one output sample and gets no value.
  EXPECT_FALSE(gpu_f_resize_compact_box_sample_bits(one, N, 1, N, 1, true, 1, 0));
}

TEST(GpuResizeBatchProofs, FactsAndMarkers) {
  const auto bl = ResampleFilter::Bilinear, box = ResampleFilter::Box;
  const Words plain = ramp(16, 6);
  std::mt19937 g(2);
  // Sevenths plus 0.1 have no short binary form, so unlike the eighths of ramp their sums need
  // rounding. 33 across gives the "ordered" case a Box window of 33 taps.
  Words noisy(33 * 2);
  for (auto& b : noisy) b = f32_word(static_cast<float>(g() % 1000) / 7.0f + 0.1f);
  // Two samples of 2.0 among the 1.0s keep the image from being constant, yet all samples are
  // powers of two.
  Words powers(16, f32_word(1.0f));
  powers[5] = powers[9] = f32_word(2.0f);
  Words with_neg_zero(16, f32_word(1.0f));
  with_neg_zero[3] = 0x80000000u;
  // The same samples as in the "2:1 box" case except one, so the loss of box_half comes from that
  // sample.
  Words tiny = ramp(16, 6, true);
  tiny[7] = f32_word(std::ldexp(1.0f, -21));
  // Facts 4 and 5 (the 2:1 Box and integer proofs) and the first Resize's
  // marker; none where more than one marker may follow.
  struct Case {
    const char* name;
    Words words;
    std::uint32_t w, h;
    std::vector<PipelineOp> ops;
    bool box_half, integer;
    std::optional<ResizeMarker> marker;
  };
  // The order matters: cases[0] and cases[11], "constant" and "ordered", are used again by index
  // after the loop. In the Box upscale chain the PutData brings 48 samples because the first
  // Resize left 8 x 6.
  const std::vector<Case> cases = {
      {"constant", Words(16, f32_word(3.0f)), 4, 4, {op::Resize{ResampleFilter::Bicubic, 3, 5}},
       false, false, ResizeMarker::Constant},
      {"box upscale chain", plain, 4, 4,
       {op::Resize{box, 8, 6}, put_f(ramp(48, 7)), op::Resize{box, 9, 6}}, false, false,
       ResizeMarker::BoxCopy},
      {"same size", plain, 4, 4, {put_f(ramp(16, 8)), op::Resize{bl, 4, 4}}, false, false,
       ResizeMarker::SameSize},
      {"2:1 box", ramp(16, 6, true), 4, 4, {op::Resize{box, 2, 4}}, true, true,
       ResizeMarker::BoxHalf},
      // The source's samples count too, though PutData replaces them.
      {"2:1 box after PutData", ramp(16, 6, true), 4, 4,
       {put_f(ramp(16, 3, true)), op::Resize{box, 4, 2}}, true, false, ResizeMarker::BoxHalf},
      {"2:1 box after PutData on mixed signs", plain, 4, 4,
       {put_f(ramp(16, 3, true)), op::Resize{box, 4, 2}}, false, false, std::nullopt},
      {"2:1 box with a 2^-21 sample", tiny, 4, 4, {op::Resize{box, 2, 4}}, false, false,
       std::nullopt},
      {"dyadic", powers, 4, 4, {op::Resize{bl, 8, 8}}, false, true, std::nullopt},
      {"dyadic Box chain", powers, 4, 4,
       {put_f(powers), op::Resize{box, 2, 2}, op::Resize{box, 1, 1}}, false, true,
       std::nullopt},
      {"two-tap resizes in a chain", powers, 4, 4,
       {put_f(powers), op::Resize{bl, 8, 8}, op::Resize{bl, 12, 12}}, false, false,
       std::nullopt},
      {"f64 replay", plain, 4, 4, {op::Resize{ResampleFilter::Bicubic, 3, 3}}, false, false,
       ResizeMarker::ExactF},
      {"ordered", noisy, 33, 2, {op::Resize{box, 1, 2}}, false, false, ResizeMarker::OrderedF},
      {"-0.0 keeps out the integer proofs", with_neg_zero, 4, 4, {op::Resize{box, 2, 2}}, false,
       false, ResizeMarker::ExactF},
      {"nearest", plain, 4, 4, {op::Resize{ResampleFilter::Nearest, 3, 3}}, false, false,
       ResizeMarker::Nearest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DynamicImage image = four_byte_image(c.words, c.w, c.h);
    const TypedResizeFacts f = gpu_typed_resize_facts(c.ops, image, F);
    EXPECT_EQ(f.box_half, c.box_half);
    EXPECT_EQ(f.integer, c.integer);
    // A PutData may stand in front but keeps the size, so c.w x c.h is still what the first Resize
    // reads. Each list holds a Resize, so the iterator can be dereferenced.
    const auto first = std::ranges::find_if(c.ops, [](const PipelineOp& op) {
      return op.is<op::Resize>();
    });
    const auto m = gpu_resize_pass_marker(*first->get_if<op::Resize>(), c.w, c.h, f, false, F);
    // A named marker is checked against both marker functions. Without a name, a case with the
    // integer fact accepts either of two markers, and the remaining cases leave the marker
    // unchecked.
    if (c.marker) {
      EXPECT_EQ(m, c.marker);
      // The shaders compute every marker but the dyadic proof's sums.
      EXPECT_EQ(gpu_resize_shader_marker(*first->get_if<op::Resize>(), c.w, c.h, f, false, F),
                c.marker);
    } else if (c.integer) {
      EXPECT_TRUE(m == ResizeMarker::Integer || m == ResizeMarker::ExactF);
    }
  }
  const DynamicImage flat = four_byte_image(Words(16, f32_word(3.0f)), 4, 4);
  EXPECT_EQ(gpu_typed_resize_facts(cases[0].ops, flat, F).constant_bits, f32_word(3.0f));
  const DynamicImage wide = four_byte_image(noisy, 33, 2);
  const TypedResizeFacts ordered = gpu_typed_resize_facts(cases[11].ops, wide, F);
  // The ordered proof carries this image: a replay exists although the f64 proof does not hold.
  EXPECT_TRUE(ordered.ordered && ordered.replay && !ordered.f64);
  // "I" and 16-bit grey take their replays; byte images leave the marker to
  // the premultiply word.
  const Words ints = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::vector<PipelineOp> halve = {op::Resize{box, 2, 2}};
  const DynamicImage i_image = four_byte_image(ints, 4, 4);
  const auto fi = gpu_typed_resize_facts(halve, i_image, Mode::I);
  EXPECT_TRUE(fi.replay);
  EXPECT_EQ(gpu_resize_pass_marker(*halve[0].get_if<op::Resize>(), 4, 4, fi, false,
                                   Mode::I),
            ResizeMarker::ExactI);
  raster::Samples<std::uint16_t> s16(16);
  for (std::size_t i = 0; i < 16; ++i) s16[i] = static_cast<std::uint16_t>(i * 1000);
  const DynamicImage l16(*raster::Luma16Buffer::from_raw(4, 4, std::move(s16)));
  const auto f16 = gpu_typed_resize_facts(halve, l16, Mode::I16B);
  EXPECT_TRUE(f16.replay);
  // The argument before the mode is true for 16-bit grey and false for the four-byte images.
  EXPECT_EQ(gpu_resize_pass_marker(*halve[0].get_if<op::Resize>(), 4, 4, f16, true,
                                   Mode::I16B),
            ResizeMarker::ExactLuma16);
  // The facts are the ones just accepted for I; passing RGB instead is enough to lose the marker.
  EXPECT_EQ(gpu_resize_pass_marker(*halve[0].get_if<op::Resize>(), 4, 4, fi, false,
                                   Mode::RGB),
            std::nullopt);
  EXPECT_EQ(gpu_resize_shader_marker(*halve[0].get_if<op::Resize>(), 4, 4, fi, false,
                                     Mode::I),
            ResizeMarker::ExactI);
  EXPECT_EQ(gpu_resize_shader_marker(*halve[0].get_if<op::Resize>(), 4, 4, f16, true,
                                     Mode::I16B),
            ResizeMarker::ExactLuma16);
  // Proven, but a window of more than 16,384 taps waits for the tiled road.
  Words long_row(32'770);
  // Shrinking 32,770 samples to one makes a window of 32,770 taps, about twice the limit. The
  // values cycle through 1 to 7, so the row is not constant.
  for (std::size_t i = 0; i < long_row.size(); ++i) long_row[i] = f32_word(1.0f + float(i % 7));
  const std::vector<PipelineOp> to_one = {op::Resize{box, 1, 1}};
  const TypedResizeFacts lf =
      gpu_typed_resize_facts(to_one, four_byte_image(long_row, 32'770, 1), F);
  // Here the two functions part: the proof's marker stands, while the shader's is withheld.
  EXPECT_EQ(gpu_resize_pass_marker(*to_one[0].get_if<op::Resize>(), 32'770, 1, lf, false, F),
            ResizeMarker::OrderedF);
  EXPECT_EQ(gpu_resize_shader_marker(*to_one[0].get_if<op::Resize>(), 32'770, 1, lf, false, F),
            std::nullopt);
}

TEST(GpuResizeBatchProofs, RefusalReasons) {
  const auto bl = ResampleFilter::Bilinear;
  // 2 x 300 is 600 samples, the count the PutData case below has to bring.
  const DynamicImage tall = four_byte_image(ramp(2 * 300, 10), 2, 300);
  std::mt19937 g(3);
  Words noisy(40 * 2);
  for (auto& b : noisy) b = f32_word(static_cast<float>(g() % 1000) / 7.0f + 0.1f);
  // 40 samples across, so a Box Resize to width 1 spans 40 taps.
  const DynamicImage wide = four_byte_image(noisy, 40, 2);
  struct Case {
    const char* name;
    const DynamicImage* image;
    std::vector<PipelineOp> ops;
    // No value means that the batch is not refused.
    std::optional<std::string> reason;
  };
  const std::string not_proven(TYPED_RESIZE_NOT_PROVEN);
  // Lists on the same image share their first Resize and differ in what stands around it, so a
  // refusal is tied to the mix of operations and not to the sizes.
  const std::vector<Case> cases = {
      // The CPU shrinks a tall image vertically first: as two resizes the
      // batch is covered, mixed with other operations it is not.
      {"tall alone", &tall, {op::Resize{bl, 1, 100}}, std::nullopt},
      {"tall in a chain", &tall, {op::Resize{bl, 1, 100}, op::Resize{bl, 3, 50}}, std::nullopt},
      {"tall after PutData", &tall, {put_f(ramp(600, 11)), op::Resize{bl, 1, 100}},
       std::string("F Resize requires Quarne vertical-first pass order")},
      {"tall after a flip", &tall,
       {op::Transpose{TransposeMethod::FlipTopBottom}, op::Resize{bl, 1, 100}},
       std::string("F Resize requires Quarne vertical-first pass order")},
      // 33 taps: past the exact-sum replay; the ordered proof only takes a
      // lone Resize.
      {"wide window alone", &wide, {op::Resize{ResampleFilter::Box, 1, 2}}, std::nullopt},
      {"wide window after a move", &wide, {op::Mirror{}, op::Resize{ResampleFilter::Box, 1, 2}},
       not_proven},
      {"no filtered resize", &wide, {op::Mirror{}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gpu_typed_resize_refusal(c.ops, *c.image, F), c.reason);
  }
  // A byte image is none of this unit's business.
  EXPECT_EQ(gpu_typed_resize_refusal(cases[4].ops, wide, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace quarne::compute::pool_gpu

// The uniform words a prepared GPU operation carries: header, own words and
// trailing dispatch extent.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "quarne/compute/pool_gpu/param_words.h"

namespace quarne::compute::pool_gpu {
namespace {

using Words = std::vector<std::uint32_t>;

// The mode code and the mode text are passed separately and nothing here ties them together, so a
// case must give a pair that fits. The default code 2 is the one the RGB cases use.
ParamWordsInput sized(std::uint32_t w, std::uint32_t h, std::uint32_t out_w, std::uint32_t out_h,
                      std::uint32_t mode_code = 2,
                      std::optional<Mode> mode = std::nullopt) {
  ParamWordsInput in;
  in.width = w, in.height = h, in.out_width = out_w, in.out_height = out_h;
  in.mode_code = mode_code;
  in.mode = mode;
  return in;
}

// Works on its own copy, so the caller's input is unchanged and only the fact that set touches
// differs from the defaults. A plain function pointer takes only lambdas without captures.
ParamWordsInput with(ParamWordsInput in, void (*set)(GpuLayoutFacts&)) {
  set(in.facts);
  return in;
}

Words words(const PipelineOp& op, const ParamWordsInput& in) {
  auto r = gpu_param_words(op, in);
  // Throwing puts the refusal's text into the test report. Tests that expect a refusal call
  // gpu_param_words directly instead.
  if (!r) throw std::runtime_error(r.error().display());
  return *r;
}

// The output is fixed at 30 × 20, the size most callers pass to sized(). The number of
// coefficients is up to the caller: six for affine, eight for perspective, twelve in the quad and
// mesh cases.
op::Transform transform(TransformMethod m, ResampleFilter f, std::vector<double> data) {
  op::Transform t;
  t.method = m;
  t.filter = f;
  t.width = 30;
  t.height = 20;
  t.data = std::make_shared<const std::vector<double>>(std::move(data));
  return t;
}

// Only the two ends of the block are compared here, the four header words and the two of the
// output extent; OperationWords covers what lies between.
TEST(GpuParamWords, HeaderAndTrailingExtent) {
  op::Transpose rot;
  rot.method = TransposeMethod::Rotate90;
  op::Transpose flip;
  flip.method = TransposeMethod::FlipLeftRight;
  op::Reduce reduce;
  reduce.factor_x = reduce.factor_y = 2;
  const auto table = std::make_shared<const std::vector<std::uint8_t>>(256, 3);
  op::Pad pad;
  pad.width = 20;
  pad.height = 10;
  struct Case {
    std::string name;
    PipelineOp op;
    ParamWordsInput in;
    Words head;  // the first four words
  };
  // In the packed cases 5 × 3 = 15 grey samples at four to a word need 4 words in a single row,
  // hence {4, 1}; PutData adds the 15 so that the padding in the last word can be told from
  // samples. Sharpness gets its row flag at width 8, a multiple of four, but not at width 7. RGBX
  // comes in with code 3 and leaves with 4, unlike RGB, which keeps 2.
  const std::vector<Case> cases = {
      {"rotate 90 takes the output size", rot, sized(30, 20, 20, 30), {20, 30, 2, 0}},
      {"a flip keeps the input size", flip, sized(30, 20, 30, 20), {30, 20, 2, 0}},
      {"Reduce on RGBX averages four channels", reduce, sized(8, 8, 4, 4, 3, Mode::RGBX),
       {8, 8, 4, 0}},
      {"Reduce on RGB keeps the mode", reduce, sized(8, 8, 4, 4, 2, Mode::RGB), {8, 8, 2, 0}},
      {"Invert", op::Invert{}, sized(5, 7, 5, 7, 0), {5, 7, 0, 0}},
      // Packed grey: words of four samples, PutData naming its pixel count.
      {"packed PutData", op::PutData{},
       with(sized(5, 3, 5, 3, 0, Mode::L), [](GpuLayoutFacts& f) { f.packed_luma_put_data = true; }),
       {4, 1, 0, 15}},
      {"packed Eval", op::Eval{table},
       with(sized(5, 3, 5, 3, 0, Mode::L), [](GpuLayoutFacts& f) { f.packed_luma_point = true; }),
       {4, 1, 0, 0}},
      {"packed Pad", pad,
       with(sized(10, 10, 20, 10, 0, Mode::L), [](GpuLayoutFacts& f) { f.packed_luma_pad = true; }),
       {10, 10, 0, 0xFFFFFFFEu}},
      {"plain Pad", pad, sized(10, 10, 20, 10, 0, Mode::L), {10, 10, 0, 0}},
      {"native L Sharpness on rows", op::Sharpness{2.0},
       with(sized(8, 3, 8, 3, 0, Mode::L), [](GpuLayoutFacts& f) { f.sharpness_l_native_switch = true; }),
       {8, 3, 0, 16}},
      {"native L Sharpness folded", op::Sharpness{2.0},
       with(sized(7, 3, 7, 3, 0, Mode::L), [](GpuLayoutFacts& f) { f.sharpness_l_native_switch = true; }),
       {7, 3, 0, 0}},
  };
  for (const auto& c : cases) {
    const Words w = words(c.op, c.in);
    // Fatal, because the slices below take four words from the front and two from the back.
    ASSERT_GE(w.size(), 6u) << c.name;
    EXPECT_EQ(Words(w.begin(), w.begin() + 4), c.head) << c.name;
    // The tail is the output size even where the header holds the input size: Reduce has 8 × 8 in
    // front and 4 × 4 at the end.
    EXPECT_EQ(Words(w.end() - 2, w.end()), (Words{c.in.out_width, c.in.out_height})) << c.name;
  }
}

TEST(GpuParamWords, OperationWords) {
  op::Autocontrast ac;
  ac.cutoff = 0;
  op::Autocontrast ac10;
  ac10.cutoff = 10;
  op::Color3DLut lut;
  lut.size_x = lut.size_y = lut.size_z = 17;
  lut.channels = 3;
  lut.target_mode = Mode::RGBA;
  op::Resize nearest;
  nearest.width = 4, nearest.height = 3;
  const float ten = 10.0f;
  struct Case {
    std::string name;
    PipelineOp op;
    ParamWordsInput in;
    Words own;  // the words between header and trailing extent
  };
  // With 100 pixels, cutoff 0 gives the bounds 0 and 99, and cutoff 10 gives 10 and 90. The empty
  // image has to give zeros throughout, as a last index of 0 - 1 would wrap to a huge unsigned
  // value.
  const std::vector<Case> cases = {
      {"Autocontrast cutoff 0 on 100 px", ac, sized(10, 10, 10, 10, 0), {0, 0, 99, 100}},
      {"Autocontrast cutoff 10 on 100 px", ac10, sized(10, 10, 10, 10, 0),
       {std::bit_cast<std::uint32_t>(ten), 10, 90, 100}},
      {"Autocontrast on an empty image", ac, sized(0, 5, 0, 5, 0), {0, 0, 0, 0}},
      {"Color3DLut 17", lut, sized(4, 4, 4, 4, 2), {17, 17, 17, 3, 16448, 16448, 16448}},
      {"nearest resize on F", nearest, sized(8, 6, 4, 3, 8, Mode::F), {4, 3, 4, 7}},
      {"nearest resize on L", nearest, sized(8, 6, 4, 3, 0, Mode::L), {4, 3, 1, 0}},
  };
  for (const auto& c : cases) {
    const Words w = words(c.op, c.in);
    // Checked before slicing, so a word too many or too few is reported as a wrong size and not as
    // shifted contents.
    ASSERT_EQ(w.size(), 4 + c.own.size() + 2) << c.name;
    EXPECT_EQ(Words(w.begin() + 4, w.end() - 2), c.own) << c.name;
  }
  // The lookup's header mode is the target's transport code.
  EXPECT_EQ(words(lut, sized(4, 4, 4, 4, 2))[2], 3u);
}

TEST(GpuParamWords, AutocontrastMask) {
  op::Autocontrast ac;
  auto zeros = raster::Luma8Buffer::from_raw(10, 10, raster::ByteSamples(100, 0));
  const raster::DynamicImage blank(std::move(*zeros));
  ParamWordsInput in = sized(10, 10, 10, 10, 0);
  // The input holds only a pointer to the mask, so the image must outlive the calls that use it.
  in.second = &blank;
  const Words w = words(ac, in);
  // The flags word of the header tells that a mask is present.
  EXPECT_EQ(w[3], 1u);
  // An all-zero mask selects no pixel, so the count and both bounds are 0, as for an empty image,
  // although the image itself has 100 pixels.
  EXPECT_EQ(Words(w.begin() + 4, w.begin() + 8), (Words{0, 0, 0, 0}));

  auto half = raster::Luma8Buffer::from_raw(4, 1, raster::ByteSamples{0, 9, 0, 9});
  const raster::DynamicImage two(std::move(*half));
  // A 4 × 1 mask against the 10 × 10 image. The sizes must agree exactly, and a mismatch is an
  // error, not a crop or a stretch.
  in.second = &two;
  auto bad = gpu_param_words(ac, in);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Autocontrast mask dimensions do not match image");
}

TEST(GpuParamWords, TransformWords) {
  const auto affine = transform(TransformMethod::Affine, ResampleFilter::Nearest,
                                {1.5, 0, 2, 0, 1, -1});
  // In the indices below, 4 + n is word n of the operation itself, after the four header words.
  const Words w = words(affine, sized(30, 20, 30, 20, 2, Mode::RGB));
  // Registry words 2..7 carry 16.16 fixed point, x0 = (c + b/2) + a/2.
  EXPECT_EQ(w[4 + 2], 98304u);
  // With a = 1.5, b = 0 and c = 2 the start is 2.75: the half steps move the sampling point from
  // the pixel's corner to its centre. In the same way y starts at -1 + 0.5 = -0.5.
  EXPECT_EQ(w[4 + 4], gpu_fixed_16_16(2 + 0.75));
  EXPECT_EQ(w[4 + 7], gpu_fixed_16_16(-1 + 0.5));
  EXPECT_EQ(w[4 + 8], 0xFF00'0000u);  // opaque black fill on RGB
  EXPECT_EQ(w[4 + 9], 0u);

  // -0.5 × 65536 = -32768, kept in two's complement. The next two lines settle the inputs a plain
  // cast could not convert: NaN gives 0, and a value far beyond the range gives all bits set.
  EXPECT_EQ(gpu_fixed_16_16(-0.5), 0xFFFF'8000u);
  EXPECT_EQ(gpu_fixed_16_16(std::nan("")), 0u);
  EXPECT_EQ(gpu_fixed_16_16(1e300), 0xFFFF'FFFFu);

  // Coefficients 8..11 reach the shader only for a mesh; every block is the
  // shader's 22 words before the extent, as the resource estimate counts.
  const std::vector<double> twelve(12, 1.0);
  const Words quad = words(transform(TransformMethod::Quad, ResampleFilter::Bilinear, twelve),
                           sized(30, 20, 30, 20, 2, Mode::RGB));
  // 22 words with the header counted in, plus two for the extent. The size is the same for quad
  // and mesh, so the extent sits at the same place whatever the method.
  ASSERT_EQ(quad.size(), 22u + 2);
  EXPECT_EQ(quad[18], 0u);
  EXPECT_EQ(quad[13], 1u);  // filter_code: the filter, not the method
  const Words mesh = words(transform(TransformMethod::Mesh, ResampleFilter::Bicubic, twelve),
                           sized(30, 20, 30, 20, 2, Mode::RGB));
  ASSERT_EQ(mesh.size(), 22u + 2);
  // Word 18 is coefficient 8, sent as the bits of 1.0 as a float and not in the fixed point used
  // for the affine words.
  EXPECT_EQ(mesh[18], 0x3F80'0000u);
  EXPECT_EQ(mesh[13], 2u);
  EXPECT_EQ(mesh[15], 3u);  // the method
  // The grey-alpha fill repeats the grey sample and carries alpha on top.
  auto la = transform(TransformMethod::Affine, ResampleFilter::Bilinear, {1, 0, 0, 0, 1, 0});
  la.fill_color = 0x0000'C87Fu;  // grey 0x7F, alpha 0xC8
  const Words lw = words(la, sized(30, 20, 30, 20, 1, Mode::LA));
  EXPECT_EQ(lw[4 + 8], 0xC87F'7F7Fu);
  EXPECT_EQ(lw[4 + 10], 1u);  // filtered LA premultiplies
}

TEST(GpuParamWords, GeometryRoadIsForUnprovenProjectiveMaps) {
  const auto affine = transform(TransformMethod::Affine, ResampleFilter::Nearest, {1, 0, 0, 0, 1, 0});
  // The last two coefficients are zero, so the divisor is 1 everywhere and this perspective map is
  // the identity. It is still judged by its method, which is why the missing mode matters below.
  const auto persp = transform(TransformMethod::Perspective, ResampleFilter::Nearest,
                               {1, 0, 0, 0, 1, 0, 0, 0});
  // An affine map stays off the geometry road even without a mode, and so does an operation that
  // is no transform at all.
  EXPECT_FALSE(gpu_transform_uses_geometry(affine, std::nullopt, 30, 20));
  EXPECT_FALSE(gpu_transform_uses_geometry(op::Invert{}, std::nullopt, 30, 20));
  // Without a mode text the uniform map is never proven.
  EXPECT_TRUE(gpu_transform_uses_geometry(persp, std::nullopt, 30, 20));
  // The identity map is exact in the shader on "L".
  EXPECT_FALSE(gpu_transform_uses_geometry(persp, Mode::L, 30, 20));
}

// The flags word names the byte layout a native input or output takes.
TEST(GpuParamWords, NativeLayoutFlags) {
  // One fact is set for each case and the expected value is the fourth header word. cover_plan
  // stands apart because it belongs to the input and not to its facts.
  struct Case {
    PipelineOp op;
    void (*set)(GpuLayoutFacts&);
    bool cover_plan;
    std::uint32_t flags;
  };
  op::Convert to_rgba;
  to_rgba.target = Mode::RGBA;
  // The same conversion appears with three settings: grey input gives 1, RGB input gives 2 and no
  // native layout gives 0. For Resize the two large values are -1 and -2 as signed words, and the
  // cover plan decides between them.
  const Case cases[] = {
      {op::Colorize{}, [](GpuLayoutFacts& f) { f.native_colorize = true; }, false, 1},
      {to_rgba, [](GpuLayoutFacts& f) { f.native_convert_l_to_rgba = true; }, false, 1},
      {to_rgba, [](GpuLayoutFacts& f) { f.native_rgb_input = true; }, false, 2},
      {to_rgba, [](GpuLayoutFacts&) {}, false, 0},
      {op::Grayscale{}, [](GpuLayoutFacts& f) { f.native_grayscale_rgb = true; }, false, 1},
      {op::ExtractBand{1}, [](GpuLayoutFacts& f) { f.native_extract_band = true; }, false, 1},
      {op::Reduce{2, 2}, [](GpuLayoutFacts& f) { f.native_rgb_reduce = true; }, false, 1},
      {op::Resize{ResampleFilter::Bilinear, 4, 2}, [](GpuLayoutFacts& f) { f.native_cover_channels = 1; }, false, 0xFFFFFFFFu},
      {op::Resize{ResampleFilter::Bilinear, 4, 2}, [](GpuLayoutFacts& f) { f.native_cover_channels = 1; }, true, 0xFFFFFFFEu},
  };
  for (const Case& c : cases) {
    ParamWordsInput in = with(sized(8, 4, 8, 4), c.set);
    // Set here because the function in c.set can reach only the facts.
    in.cover_plan = c.cover_plan;
    EXPECT_EQ(words(c.op, in)[3], c.flags) << variant_key(c.op);
  }
  // Native YCbCr triples: Grayscale keeps the Y byte as it stands.
  ParamWordsInput ycbcr =
      with(sized(8, 4, 8, 4, 2, Mode::YCbCr), [](GpuLayoutFacts& f) { f.native_grayscale_rgb = true; });
  // The fact is the same as in the Grayscale case above, which expects 1; the YCbCr mode alone
  // turns the flag into 2.
  EXPECT_EQ(words(op::Grayscale{}, ycbcr)[3], 2u);
}

TEST(GpuParamWords, Refusals) {
  // The midpoint depends on the image's pixels, so the word builder cannot work it out from the
  // operation and sizes and refuses when it is not supplied.
  auto contrast = gpu_param_words(op::Contrast{2.0}, sized(2, 2, 2, 2, 0));
  ASSERT_FALSE(contrast);
  EXPECT_EQ(contrast.error().message, "GPU Contrast is missing its scalar midpoint");
  ParamWordsInput in = sized(2, 2, 2, 2, 0);
  in.contrast_midpoint = 30;
  const Words w = words(op::Contrast{2.0}, in);
  // The third word from the end is the last one of the operation, just before the two of the
  // extent.
  EXPECT_EQ(w[w.size() - 3], 30u);

  // With a width of 0 there are no samples to pack, and the builder reports the size instead of
  // sending a dispatch of no words.
  ParamWordsInput packed = sized(0, 3, 0, 3, 0, Mode::L);
  packed.facts.packed_luma_put_data = true;
  auto empty = gpu_param_words(op::PutData{}, packed);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "image dimensions cannot be zero: 0×3");
  // An empty source gives Pad no placement to compute, so it is refused with its own message even
  // without a packed layout.
  auto pad = gpu_param_words(op::Pad{}, sized(0, 3, 0, 3, 0));
  ASSERT_FALSE(pad);
  EXPECT_EQ(pad.error().message, "GPU Pad has no safe geometry");
}

}  // namespace
}  // namespace quarne::compute::pool_gpu

// Compositing through the registry: AlphaComposite, BlendModule,
// CompositeModule and Merge, and the fronts that record them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "quarne/compute/pool_cpu/ops/alpha_composite.h"
#include "quarne/compute/pool_cpu/ops/blend_composite.h"
#include "quarne/compute/registry.h"
#include "quarne/image/image.h"
#include "quarne/image/materialize.h"
#include "quarne/ops/alpha_composite.h"
#include "quarne/ops/module_fns.h"
#include "cpu_test_util.h"
#include "image_test_util.h"

namespace fx = quarne::compute::pool_cpu::ops::effects;
namespace reg = quarne::compute::registry;
namespace mf = quarne::ops::module_fns;
using quarne::Image;
using quarne::PipelineOp;
using quarne::ZudError;
using quarne::raster::DynamicImage;
namespace op = quarne::op;
using Bytes = std::vector<std::uint8_t>;
using quarne::compute::pool_cpu::ops::testing::bytes_of;
using quarne::compute::pool_cpu::ops::testing::img8;
using quarne::compute::pool_cpu::ops::testing::ok;

namespace {

using quarne::compute::pool_cpu::ops::testing::random_bytes;

using quarne::testing::shared;

// Hands one operation to the registry's CPU path and returns the Result unopened, so a test can
// unwrap it with ok() for the bytes or pass it to error_of for the message.
quarne::Result<DynamicImage> run(const PipelineOp& op, const DynamicImage& im,
                                 std::optional<quarne::Mode> mode = {}) {
  return reg::execute_cpu(op, im, mode);
}

// Turns success into the text "ok", so a test that expects a refusal fails with a readable
// comparison instead of reading an error that is not there.
std::string error_of(const quarne::Result<DynamicImage>& r) {
  return r ? std::string("ok") : r.error().message;
}

// Throws when the image cannot be created, so a broken setup stops the test at once and is not
// mistaken for a refusal by the front under test.
Image make(const char* mode, std::uint32_t w, std::uint32_t h, std::uint32_t fill = 0) {
  auto im = Image::new_image(mode, w, h, fill);
  if (!im) throw std::runtime_error(im.error().display());
  return *im;
}

}  // namespace

TEST(AlphaCompositeEntry, PixelRule) {
  // Destination (R, G, B, A) and source, one pixel each, and the expected result.
  struct Case {
    std::array<std::uint8_t, 4> d, s, want;
  };
  // The last case is half-transparent white over opaque black: each colour becomes 255 × 128 / 255
  // = 128, and the alpha stays at 255.
  const Case cases[] = {
      {{10, 20, 30, 0}, {200, 100, 50, 0}, {10, 20, 30, 0}},          // sa 0 keeps even da 0
      {{10, 20, 30, 77}, {200, 100, 50, 255}, {200, 100, 50, 255}},   // sa 255 copies
      {{10, 20, 30, 0}, {200, 100, 50, 128}, {200, 100, 50, 128}},    // da 0: source colour
      {{0, 0, 0, 255}, {255, 255, 255, 128}, {128, 128, 128, 255}},
  };
  for (const auto& c : cases) {
    // The destination is the image the operation runs on, while the source travels inside the
    // operation as a shared image. Swapping the two would break every case but a symmetric one.
    auto d = img8(1, 1, 4, {c.d.begin(), c.d.end()});
    auto s = shared(img8(1, 1, 4, {c.s.begin(), c.s.end()}));
    EXPECT_EQ(bytes_of(ok(run(op::AlphaComposite{.source = s}, d))), Bytes(c.want.begin(), c.want.end()));
  }
  // Grey-alpha pixels follow the same rule.
  auto la = ok(run(op::AlphaComposite{.source = shared(img8(1, 1, 2, {255, 128}))}, img8(1, 1, 2, {0, 255})));
  // Grey 255 at alpha 128 over an opaque 0 gives 128, and the opaque destination keeps alpha 255.
  EXPECT_EQ(bytes_of(la), (Bytes{128, 255}));
}

TEST(AlphaCompositeEntry, LayoutsAndMismatch) {
  // An "LA" destination takes only a grey-alpha source.
  auto la = img8(2, 1, 2, {1, 2, 3, 4});
  // Both images are 2×1, so only the layout can cause the refusal: four bytes a pixel in the
  // source against two in the destination.
  EXPECT_EQ(error_of(run(op::AlphaComposite{.source = shared(img8(2, 1, 4, Bytes(8, 9)))}, la)),
            "images do not match");
  // Any other destination is widened to RGBA.
  auto rgb = img8(1, 1, 3, {10, 20, 30});
  // The RGB pixel gains alpha 255 when widened. The fully transparent source then leaves its
  // colours alone, so the output shows the widening by itself.
  auto out = ok(run(op::AlphaComposite{.source = shared(img8(1, 1, 4, {0, 0, 0, 0}))}, rgb));
  EXPECT_EQ(out.variant(), quarne::raster::DynamicVariant::ImageRgba8);
  EXPECT_EQ(bytes_of(out), (Bytes{10, 20, 30, 255}));
  // A smaller source composites only the common region.
  auto d = img8(2, 2, 4, Bytes(16, 0));
  // Only the top-left pixel of the 2×2 destination lies under the 1×1 source; the other three
  // pixels, twelve bytes, must stay zero.
  auto small = ok(run(op::AlphaComposite{.source = shared(img8(1, 1, 4, {9, 9, 9, 255}))}, d));
  EXPECT_EQ(bytes_of(small), (Bytes{9, 9, 9, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(AlphaCompositeEntry, VectorEqualsScalarOnEveryAlphaPair) {
  // Every (source alpha, destination alpha) pair with random colours.
  Bytes d = random_bytes(65536 * 4, 3), s = random_bytes(65536 * 4, 4);
  for (std::size_t i = 0; i < 65536; ++i) {
    // The index enumerates the pairs: its high byte is the source alpha and its low byte the
    // destination alpha. Pixel 0x80FF, for example, tests source alpha 128 over destination alpha
    // 255, and 65536 pixels cover all 256 × 256 pairs.
    s[4 * i + 3] = static_cast<std::uint8_t>(i >> 8);
    d[4 * i + 3] = static_cast<std::uint8_t>(i);
  }
  Bytes ref(d.size());
  // The scalar loop supplies the reference once, and every build below is held to it byte for
  // byte, with no rounding tolerance.
  fx::alpha_composite_pixels_scalar(d.data(), s.data(), ref.data(), 65536, 4);
  for (auto build : {fx::CompositeBuild::Auto, fx::CompositeBuild::Vec128,
                     fx::CompositeBuild::Vec256, fx::CompositeBuild::Vec512}) {
    // A build that is not available here is skipped, so the number of builds compared depends on
    // where the test runs.
    if (!fx::alpha_composite_build_available(build)) continue;
    // Odd counts leave a tail for the one-pixel loop.
    for (std::size_t n : {std::size_t{65536}, std::size_t{65531}}) {
      Bytes vec(d.size(), 0);
      fx::alpha_composite_pixels_as(build, d.data(), s.data(), vec.data(), n, 4);
      // Only the first 4 × n bytes are compared, because with n = 65531 the last five pixels of
      // the buffer are not part of the call. That count leaves a remainder of 3 in steps of 4 or 8
      // pixels, and 11 in steps of 16.
      EXPECT_TRUE(std::equal(vec.begin(), vec.begin() + 4 * n, ref.begin()))
          << static_cast<int>(build) << " " << n;
    }
  }
}

TEST(AlphaCompositeEntry, PoolRowsEqualSerial) {
  // The sizes sit on both sides of 2^18 pixels: 511 × 513 = 262,143 and 512 × 512 = 262,144. Both
  // must give the serial bytes, however the rows are shared out.
  for (auto [w, h] : {std::pair{511u, 513u}, std::pair{512u, 512u}}) {
    const std::size_t n = std::size_t{w} * h * 4;
    Bytes db = random_bytes(n, w), sb = random_bytes(n, h + 7);
    // Starting at byte 3 and stepping by 16 clears the source alpha of every fourth pixel. Those
    // pixels must keep their destination bytes in the middle of rows that are otherwise
    // composited.
    for (std::size_t i = 3; i < n; i += 16) sb[i] = 0;  // some skipped pixels
    Bytes want(n);
    fx::alpha_composite_pixels_scalar(db.data(), sb.data(), want.data(), std::size_t{w} * h, 4);
    auto out = ok(run(op::AlphaComposite{.source = shared(img8(w, h, 4, sb))}, img8(w, h, 4, db)));
    EXPECT_EQ(bytes_of(out), want) << w << "x" << h;
  }
}

TEST(BlendEntry, Values) {
  struct Case {
    double alpha;
    std::uint8_t a, b, want;
  };
  // The result is a + alpha × (b − a), truncated and held to 0..255. With 0.5, 10 and 15 the sum
  // is 12.5 and gives 12; factor 3 takes 100 and 200 to 400, held to 255, and 200 and 100 to −100,
  // held to 0. A NaN factor gives 0.
  const Case cases[] = {
      {0.5, 10, 15, 12}, {3.0, 100, 200, 255}, {3.0, 200, 100, 0}, {0.0, 7, 200, 7},
      {1.0, 7, 200, 200}, {std::nan(""), 90, 10, 0},
  };
  for (const auto& c : cases) {
    auto out = ok(run(op::BlendModule{.alpha = c.alpha, .image = shared(img8(1, 1, 1, {c.b}))},
                      img8(1, 1, 1, {c.a})));
    EXPECT_EQ(bytes_of(out), Bytes{c.want}) << c.alpha << " " << int(c.a) << " " << int(c.b);
  }
  // "LAB": the a and b bytes are signed; NaN gives a signed zero there.
  const auto lab = [](double alpha, Bytes a, Bytes b) {
    // The LAB tag is set on the second image and passed with the call. Without it the three bytes
    // would be plain unsigned bands.
    return bytes_of(ok(run(op::BlendModule{.alpha = alpha, .image = shared(img8(1, 1, 3, b), quarne::Mode::LAB)},
                           img8(1, 1, 3, a), quarne::Mode::LAB)));
  };
  // Lightness falls to 0 as in an unsigned band, while the two signed bands come out as byte 128
  // (0x80).
  EXPECT_EQ(lab(std::nan(""), {50, 1, 2}, {60, 3, 4}), (Bytes{0, 128, 128}));
  // 0x10 is 16 and 0xF0 is −16, so halfway between them is 0. Read as unsigned, 16 and 240 would
  // meet at 128 instead, which is how this case tells the two readings apart.
  EXPECT_EQ(lab(0.5, {10, 0x10, 0x10}, {20, 0xF0, 0x10}), (Bytes{15, 0x00, 0x10}));
}

TEST(BlendEntry, VectorEqualsScalarAndErrors) {
  // 4099 is 4096 + 3, so a loop in steps of 4, 8, 16, 32 or 64 bytes leaves three bytes for its
  // tail.
  Bytes a = random_bytes(4099, 1), b = random_bytes(4099, 2);
  const float inf = std::numeric_limits<float>::infinity();
  // The factors cover blending between the images, beyond both ends, a tiny step and the
  // non-finite values. For equal bytes an infinite factor times a zero difference is itself NaN,
  // so both kernels must agree there too.
  for (float alpha : {0.37f, 0.5f, -1.5f, 3.0f, 1e-8f, inf, -inf, std::nanf("")}) {
    Bytes vec(a.size()), ref(a.size());
    fx::blend_bytes(a.data(), b.data(), vec.data(), a.size(), alpha);
    fx::blend_bytes_scalar(a.data(), b.data(), ref.data(), a.size(), alpha);
    EXPECT_EQ(vec, ref) << alpha;
  }
  // Rows on the pool give the same bytes.
  const std::uint32_t w = 700, h = 400;
  Bytes big_a = random_bytes(std::size_t{w} * h * 3, 3), big_b = random_bytes(big_a.size(), 4);
  Bytes want(big_a.size());
  // The reference takes 0.37f while the operation carries 0.37 as a double, so equal bytes mean
  // the entry's result matches the single-precision blend.
  fx::blend_bytes_scalar(big_a.data(), big_b.data(), want.data(), want.size(), 0.37f);
  EXPECT_EQ(bytes_of(ok(run(op::BlendModule{.alpha = 0.37, .image = shared(img8(w, h, 3, big_b))},
                            img8(w, h, 3, big_a)))),
            want);
  // Size and channel count match the other image, which leaves the 16-bit storage as the only
  // reason for the refusal.
  auto wide = ok(quarne::raster::DynamicImage::create(quarne::raster::DynamicVariant::ImageRgb16, 1, 1));
  EXPECT_EQ(error_of(run(op::BlendModule{.alpha = 0.5, .image = shared(img8(1, 1, 3, {1, 2, 3}))}, wide)),
            "image has wrong mode");
  // Both images hold eight bytes, so comparing buffer lengths would miss the mismatch; width and
  // height have to be compared.
  EXPECT_EQ(error_of(run(op::BlendModule{.alpha = 0.5, .image = shared(img8(2, 4, 1, Bytes(8)))},
                         img8(4, 2, 1, Bytes(8)))),
            "images do not match");
}

TEST(CompositeEntry, WeightsAndOverlap) {
  // The first image is the one the operation runs on and the second sits in the operation. The
  // mask weighs the first: 255 keeps it and 0 shows the second, so swapping a and b inverts the
  // result.
  const auto comp = [](DynamicImage a, DynamicImage b, DynamicImage m, bool alpha,
                       std::optional<quarne::Mode> mode = {}) {
    return ok(run(op::CompositeModule{.image = shared(std::move(b)), .mask = shared(std::move(m)),
                                      .mask_alpha = alpha},
                  a, mode));
  };
  EXPECT_EQ(bytes_of(comp(img8(1, 1, 1, {255}), img8(1, 1, 1, {0}), img8(1, 1, 1, {128}), false)),
            Bytes{128});
  // An "LA" mask under the alpha flag weighs by its alpha, not its grey.
  EXPECT_EQ(bytes_of(comp(img8(1, 1, 1, {255}), img8(1, 1, 1, {0}), img8(1, 1, 2, {0, 255}), true)),
            Bytes{255});
  // The general path (an "RGB" first image over an "L" second) matches the fast one.
  auto general = comp(img8(1, 1, 3, {255, 0, 255}), img8(1, 1, 1, {0}), img8(1, 1, 1, {128}), false);
  // Mask 128 over a zero second image scales 255 to 128 and leaves 0 at 0. The "L" image supplies
  // its single grey to all three channels.
  EXPECT_EQ(bytes_of(general), (Bytes{128, 0, 128}));
  // A 4×4 first image on an 8×8 second: outside the overlap the second stays.
  Bytes second = random_bytes(64 * 3, 5);
  // The output takes the size of the second image. The mask is 255 everywhere, so 200 fills the
  // 4×4 overlap and the random bytes beyond it must survive the full mask.
  auto big = comp(img8(4, 4, 3, Bytes(48, 200)), img8(8, 8, 3, second), img8(8, 8, 1, Bytes(64, 255)), false);
  auto got = bytes_of(big);
  // The size is asserted first because the loops below index got by the second image's layout; a
  // shorter result would be read past its end.
  ASSERT_EQ(got.size(), second.size());
  for (std::size_t y = 0; y < 8; ++y)
    for (std::size_t x = 0; x < 8; ++x)
      for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t i = (y * 8 + x) * 3 + k;
        EXPECT_EQ(got[i], x < 4 && y < 4 ? 200 : second[i]) << x << "," << y;
      }
  // "P": index values blended and returned as an 8×8 grey plane.
  auto p = comp(img8(2, 2, 1, {10, 10, 10, 10}), img8(3, 3, 1, Bytes(9, 20)), img8(3, 3, 1, Bytes(9, 255)), false, quarne::Mode::P);
  // A 2×2 first image over a 3×3 second gives 3×3 values: 10 in the top-left four positions, and
  // 20 in the last column and the last row.
  EXPECT_EQ(bytes_of(p), (Bytes{10, 10, 20, 10, 10, 20, 20, 20, 20}));
}

TEST(MergeEntry, Interleaves) {
  const auto bands = [](std::vector<Bytes> planes, std::uint32_t w) {
    auto v = std::make_shared<std::vector<Image>>();
    for (auto& p : planes) v->push_back(Image::from_dynamic(img8(w, 1, 1, p)));
    return v;
  };
  const auto merge = [&](quarne::Mode code, std::string text, std::vector<Bytes> planes) {
    // The width has to be read, and the first image built, before planes is moved into the bands
    // below; afterwards planes[0] can no longer be relied on.
    const std::uint32_t w = static_cast<std::uint32_t>(planes[0].size());
    auto first = img8(w, 1, 1, planes[0]);
    return run(op::Merge{.mode = code, .bands = bands(std::move(planes), w), .mode_text = text}, first);
  };
  using quarne::Mode;
  // Output runs pixel by pixel: the first values of the three planes give 10, 30, 50, and the
  // second ones 20, 40, 60.
  EXPECT_EQ(bytes_of(ok(merge(Mode::RGB, "RGB", {{10, 20}, {30, 40}, {50, 60}}))),
            (Bytes{10, 30, 50, 20, 40, 60}));
  // The code says RGB, yet the text "LAB" changes the result: the second and third bands are
  // shifted by 128, so 128 becomes 0 and 0 becomes 128. The "YCbCr" case below has the same input
  // and no shift.
  EXPECT_EQ(bytes_of(ok(merge(Mode::RGB, "LAB", {{50}, {128}, {0}}))), (Bytes{50, 0, 128}));
  EXPECT_EQ(bytes_of(ok(merge(Mode::YCbCr, "YCbCr", {{50}, {128}, {0}}))), (Bytes{50, 128, 0}));
  const std::vector<Bytes> four = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
  EXPECT_EQ(bytes_of(ok(merge(Mode::RGBA, "RGBA", four))), (Bytes{1, 3, 5, 7, 2, 4, 6, 8}));
  EXPECT_EQ(bytes_of(ok(merge(Mode::CMYK, "CMYK", four))), (Bytes{1, 3, 5, 7, 2, 4, 6, 8}));
  EXPECT_EQ(bytes_of(ok(merge(Mode::LA, "LA", {{9}, {8}}))), (Bytes{9, 8}));
  // A band smaller than the first image is refused, not read past.
  auto v = std::make_shared<std::vector<Image>>();
  // The third band is two pixels wide while the first image and the other bands have four. The
  // same shared bands are then tried under two modes, and both must give the same error.
  for (std::uint32_t w : {4u, 4u, 2u}) v->push_back(Image::from_dynamic(img8(w, 1, 1, Bytes(w, 1))));
  for (std::string text : {"RGB", "HSV"})
    EXPECT_EQ(error_of(run(op::Merge{.mode = text == "RGB" ? Mode::RGB : Mode::HSV,
                                     .bands = v, .mode_text = text},
                           img8(4, 1, 1, Bytes(4, 1)))),
              "merge: buffer error");
}

TEST(BlendFront, ModeClasses) {
  struct Case {
    const char *a, *b;
    std::uint32_t bh;
    const char* want;
  };
  // Matching names are not required: "RGBA" with "CMYK" and "LA" with "La" pass, as their layouts
  // agree. Equal names are not enough either, since two "I;16" images are refused for their mode.
  // The last case differs only in height, 11 against 10.
  const Case cases[] = {
      {"L", "L", 10, "ok"},          {"L", "P", 10, "image has wrong mode"},
      {"L", "I", 10, "images do not match"}, {"L", "LA", 10, "images do not match"},
      {"RGBA", "CMYK", 10, "ok"},    {"LA", "La", 10, "ok"},
      {"P", "L", 10, "image has wrong mode"}, {"I;16", "I;16", 10, "image has wrong mode"},
      {"RGB", "RGB", 11, "images do not match"},
  };
  for (const auto& c : cases) {
    auto r = mf::blend(make(c.a, 10, 10), make(c.b, 10, c.bh), 2.0);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.want) << c.a << "+" << c.b;
    if (r) {
      // The front only records: the pipeline's head must be a BlendModule, and the factor 2.0 must
      // be stored as given, not cut to the range 0..1.
      const auto& head = *r->pipeline()->ops.head->op();
      ASSERT_NE(head.get_if<op::BlendModule>(), nullptr);
      EXPECT_EQ(head.get_if<op::BlendModule>()->alpha, 2.0);
    }
  }
}

TEST(ModuleFronts, MergeShapeGradientModeAndTemplate) {
  EXPECT_TRUE(mf::validate_merge_shape("RGB", 3));
  EXPECT_TRUE(mf::validate_merge_shape("I;16B", 1));
  EXPECT_EQ(mf::validate_merge_shape("RGB", 4).error().message, "wrong number of bands");
  // Three bands are passed so that the count looks plausible; the unknown mode name is then the
  // only fault, and it comes back as the whole message of a KeyError.
  auto key = mf::validate_merge_shape("XYZ", 3);
  EXPECT_EQ(key.error().kind, ZudError::Kind::KeyError);
  EXPECT_EQ(key.error().message, "XYZ");
  for (auto [m, code] : {std::pair{"L", 0}, {"P", 0}, {"1", 1}, {"I", 2}, {"F", 3}})
    EXPECT_EQ(*mf::parse_gradient_mode(m), code) << m;
  for (const char* m : {"LA", "RGB", ""})
    EXPECT_EQ(mf::parse_gradient_mode(m).error().message, "image has wrong mode");
  // The template is 256 × 256, row by row, centred on (128, 128). The expected values fit the
  // square root of 2 × (dx² + dy²), truncated and capped at 255: one step right gives 1.41, so 1;
  // dx = 128 alone gives 181.02, so 181; the corner at index 0 gives 256, capped to 255.
  const auto& t = mf::RADIAL_GRADIENT_L_TEMPLATE;
  EXPECT_EQ(t[128 * 256 + 128], 0);
  EXPECT_EQ(t[128 * 256 + 129], 1);
  EXPECT_EQ(t[255 * 256 + 255], 254);
  EXPECT_EQ(t[0], 255);
  EXPECT_EQ(t[2], 254);
  EXPECT_EQ(t[128 * 256], 181);
}

TEST(AlphaCompositeFront, RecordsOneOperation) {
  Image a = make("LA", 4, 3), b = make("LA", 4, 3);
  // The first argument is changed in place: the operation lands in the pipeline of a, and the
  // call's own result only reports success.
  ASSERT_TRUE(quarne::ops::alpha_composite(a, b));
  ASSERT_NE(a.pipeline(), nullptr);
  EXPECT_EQ(a.pipeline()->ops.len(), 1u);
  EXPECT_NE(a.pipeline()->ops.head->op()->get_if<op::AlphaComposite>(), nullptr);
  Image rgb = make("RGB", 4, 3);
  // Both images are "RGB" and of one size, so the pair matches and the missing alpha is what gets
  // refused.
  EXPECT_EQ(quarne::ops::alpha_composite(rgb, make("RGB", 4, 3)).error().message, "image has wrong mode");
  Image rgba = make("RGBA", 4, 3);
  EXPECT_EQ(quarne::ops::alpha_composite(rgba, make("LA", 4, 3)).error().message, "images do not match");
  // A refused call must leave the destination as it was, with no pipeline begun.
  EXPECT_EQ(rgba.pipeline(), nullptr);
}

// Two-image channel operations and blend modes through their CPU entries.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <vector>

#include "quarne/compute/pool_cpu/ops/chops.h"
#include "quarne/compute/pool_cpu/ops/rows.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"
#include "quarne/parallel.h"
#include "cpu_test_util.h"

namespace ch = quarne::compute::pool_cpu::ops::chops;
namespace ops = quarne::compute::pool_cpu::ops;
using quarne::Image;
using quarne::PipelineOp;
using quarne::raster::DynamicImage;
using quarne::raster::DynamicVariant;
namespace op = quarne::op;
using Bytes = std::vector<std::uint8_t>;
using ops::testing::bytes_of;
using ops::testing::img8;
using ops::testing::ok;

namespace {

DynamicImage filled(std::uint32_t w, std::uint32_t h, unsigned c, std::uint8_t v) {
  // Widening the first factor makes the whole product a `size_t`, so large sizes do not wrap at 32
  // bits.
  return img8(w, h, c, Bytes(std::size_t{w} * h * c, v));
}
quarne::SharedImage operand(DynamicImage d) {
  return std::make_shared<const Image>(Image::from_dynamic(std::move(d)));
}

using Entry = ops::EntryResult (*)(const DynamicImage&, const PipelineOp&, const ops::ModeArg&);

// Ties an entry to a way of building its operation around an operand, so that one loop can drive
// operations of different types. The key serves for lookup and for the expected error text.
struct Named {
  Entry fn;
  PipelineOp (*make)(quarne::SharedImage);
  const char* key;
};

// Two builders are needed because Add and Subtract take a scale and an offset ahead of the
// operand. Both have the same signature and so fit the same function pointer.
template <class T>
PipelineOp make_plain(quarne::SharedImage s) { return T{std::move(s)}; }
// Scale 1 and offset 0 leave the plain sum or difference, so Add and Subtract can stand beside the
// unscaled operations in the shared tests.
template <class T>
PipelineOp make_scaled(quarne::SharedImage s) { return T{1.0, 0.0, std::move(s)}; }

// The loops over all keys read this table, so a new row is picked up by the tag check and the
// common-region test without further changes. Keys starting with "Logical" get black-and-white,
// single-band input there.
const Named ALL[] = {
    {ch::add, make_scaled<op::Add>, "Add"},
    {ch::subtract, make_scaled<op::Subtract>, "Subtract"},
    {ch::multiply, make_plain<op::Multiply>, "Multiply"},
    {ch::screen, make_plain<op::Screen>, "Screen"},
    {ch::darker, make_plain<op::Darker>, "Darker"},
    {ch::lighter, make_plain<op::Lighter>, "Lighter"},
    {ch::difference, make_plain<op::Difference>, "Difference"},
    {ch::add_modulo, make_plain<op::AddModulo>, "AddModulo"},
    {ch::subtract_modulo, make_plain<op::SubtractModulo>, "SubtractModulo"},
    {ch::logical_and, make_plain<op::LogicalAnd>, "LogicalAnd"},
    {ch::logical_or, make_plain<op::LogicalOr>, "LogicalOr"},
    {ch::logical_xor, make_plain<op::LogicalXor>, "LogicalXor"},
    {ch::overlay, make_plain<op::Overlay>, "Overlay"},
    {ch::hard_light, make_plain<op::HardLight>, "HardLight"},
    {ch::soft_light, make_plain<op::SoftLight>, "SoftLight"},
};

// One sample through an entry: a 1 × 1 grey image and a 1 × 1 grey operand.
int one(const Named& n, std::uint8_t a, std::uint8_t b) {
  auto r = ok(n.fn(filled(1, 1, 1, a), n.make(operand(filled(1, 1, 1, b))), std::nullopt));
  return r.as_bytes()[0];
}

const Named& by_key(std::string_view k) {
  for (const auto& n : ALL)
    if (k == n.key) return n;
  // An unknown key throws, so a misspelt name in a case table fails loudly and cannot test another
  // operation by accident.
  throw std::runtime_error("no entry");
}

}  // namespace

TEST(CpuChops, TagCheckAndSampleRules) {
  for (const auto& n : ALL) {
    // Each entry gets an operation of the wrong type and must refuse it with a message that names
    // its own key.
    auto r = n.fn(filled(1, 1, 1, 0), op::Invert{}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string("expected ") + n.key + " op");
  }
  struct Case { const char* key; std::uint8_t a, b; int want; };
  // Modulo results wrap: 200 + 100 gives 44 and 50 - 100 gives 206. Divisions drop the fraction:
  // Multiply of 254 and 1 is 0, and Screen of 128 and 128 is 255 - 63 = 192. Any non-zero byte
  // counts as true, so LogicalAnd of 1 and 7 is 255 and LogicalXor of 255 and 3 is 0. Overlay of
  // 200 and 100 equals HardLight of 100 and 200: the two swap the roles of the images.
  const Case cases[] = {
      {"Add", 200, 100, 255},      {"AddModulo", 200, 100, 44},   {"Subtract", 50, 100, 0},
      {"SubtractModulo", 50, 100, 206}, {"SubtractModulo", 100, 50, 50},
      {"Multiply", 128, 128, 64},  {"Multiply", 254, 1, 0},       {"Screen", 128, 128, 192},
      {"Difference", 10, 250, 240}, {"Difference", 250, 10, 240}, {"Darker", 7, 9, 7},
      {"Lighter", 7, 9, 9},        {"LogicalAnd", 1, 7, 255},     {"LogicalXor", 255, 3, 0},
      {"LogicalOr", 0, 0, 0},      {"Overlay", 100, 200, 157},    {"Overlay", 200, 100, 188},
      {"HardLight", 100, 200, 188}, {"SoftLight", 64, 64, 39},    {"SoftLight", 100, 200, 134},
  };
  for (const auto& c : cases) EXPECT_EQ(one(by_key(c.key), c.a, c.b), c.want) << c.key << " " << int(c.a) << "," << int(c.b);
}

TEST(CpuChops, ScaledAddAndSubtract) {
  auto add = [&](std::uint8_t a, std::uint8_t b, double scale, double off) {
    return int(ok(ch::add(filled(1, 1, 1, a), op::Add{scale, off, operand(filled(1, 1, 1, b))}, std::nullopt)).as_bytes()[0]);
  };
  auto sub = [&](std::uint8_t a, std::uint8_t b, double scale, double off) {
    return int(ok(ch::subtract(filled(1, 1, 1, a), op::Subtract{scale, off, operand(filled(1, 1, 1, b))}, std::nullopt)).as_bytes()[0]);
  };
  // The sum is divided by the scale before the offset is added, and it must not be clamped first:
  // 509 / 2 = 254.5, cut to 254. Clamping the sum to 255 beforehand would give 127.
  EXPECT_EQ(add(255, 254, 2, 0), 254);
  // The difference keeps its sign until the offset is in: -127.5 + 128 = 0.5, cut to 0. The
  // opposite case reaches 255.5 and is clamped to 255.
  EXPECT_EQ(sub(0, 255, 2, 128), 0);
  EXPECT_EQ(sub(255, 0, 2, 128), 255);
  // A zero scale divides as floating point does. A positive sum becomes infinity and gives 255, a
  // negative difference gives 0, and 0 / 0 is not a number and also gives 0, whatever the offset.
  EXPECT_EQ(add(1, 0, 0, 17), 255);
  EXPECT_EQ(add(0, 0, 0, 17), 0);
  EXPECT_EQ(sub(5, 3, 0, 0), 255);
  EXPECT_EQ(sub(3, 5, 0, 0), 0);
  EXPECT_EQ(sub(4, 4, 0, 0), 0);
  EXPECT_EQ(add(200, 100, 1, -0.0), 255);  // -0 counts as 0: the fast path
  // A scale that is not a number makes the quotient one as well, and that ends as 0.
  EXPECT_EQ(add(9, 9, std::numeric_limits<double>::quiet_NaN(), 0), 0);
  // Scales beyond the float range narrow to infinity: the sum divides to 0.
  EXPECT_EQ(add(200, 50, 1e300, 7), 7);
  // 150 divided by minus infinity is a zero, so only the offset of 7 remains.
  EXPECT_EQ(sub(200, 50, -1e300, 7), 7);
  // Here it is the offset that leaves the float range; the result is clamped to 255.
  EXPECT_EQ(add(200, 50, 1, 1e300), 255);
}

TEST(CpuChops, CommonRegionChannelsAndModes) {
  // 100 × 50 first, 60 × 80 operand: 60 × 50 from the top-left corners.
  Bytes a(100 * 50), b(60 * 80);
  // Each sample of `a` holds its column and each of `b` its row. The result at (x, y) must
  // therefore be x + y, at most 59 + 49 = 108, and stepping through either image with the wrong
  // row length breaks the pattern.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i % 100);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i / 60);
  auto r = ok(ch::add_modulo(img8(100, 50, 1, a), op::AddModulo{operand(img8(60, 80, 1, b))}, std::nullopt));
  ASSERT_EQ(r.dimensions(), std::make_pair(60u, 50u));
  for (std::uint32_t y = 0; y < 50; ++y)
    for (std::uint32_t x = 0; x < 60; ++x)
      ASSERT_EQ(r.as_bytes()[y * 60 + x], static_cast<std::uint8_t>(x + y));

  // A zero side in either image gives an empty result, not an error.
  auto e = ok(ch::multiply(filled(0, 4, 3, 1), op::Multiply{operand(filled(5, 5, 3, 1))}, std::nullopt));
  // Each side is the smaller of the two, taken separately: the width is 0, yet the height stays
  // min(4, 5) = 4. The layout is still that of the first image.
  EXPECT_EQ(e.dimensions(), std::make_pair(0u, 4u));
  EXPECT_EQ(e.variant(), DynamicVariant::ImageRgb8);

  // RGBA: alpha follows the same rule.
  auto m = ok(ch::multiply(img8(1, 1, 4, {255, 0, 10, 128}), op::Multiply{operand(img8(1, 1, 4, {100, 9, 255, 128}))}, quarne::Mode::RGBA));
  // The alpha samples give 128 * 128 / 255 = 64 with the fraction dropped, the same product as a
  // colour band.
  EXPECT_EQ(bytes_of(m), (Bytes{100, 0, 10, 64}));
  // A "1" image's bytes are combined as they are.
  auto one_l = ok(ch::multiply(filled(1, 1, 1, 255), op::Multiply{operand(filled(1, 1, 1, 100))}, quarne::Mode::One));
  // The result, 100, is neither 0 nor 255, which shows that mode "1" brings no thresholding of the
  // output.
  EXPECT_EQ(bytes_of(one_l), (Bytes{100}));
  // Swapping the images changes Subtract.
  auto s1 = ok(ch::subtract_modulo(filled(1, 1, 1, 50), op::SubtractModulo{operand(filled(1, 1, 1, 100))}, std::nullopt));
  auto s2 = ok(ch::subtract_modulo(filled(1, 1, 1, 100), op::SubtractModulo{operand(filled(1, 1, 1, 50))}, std::nullopt));
  EXPECT_EQ(bytes_of(s1), (Bytes{206}));
  EXPECT_EQ(bytes_of(s2), (Bytes{50}));
}

TEST(CpuChops, OperandErrorPassesThroughAndAllocationIsCounted) {
  // A pipeline operand that cannot be computed: its own error is the entry's.
  const Image node = Image::from_dynamic(filled(2, 2, 1, 1)).push_op(op::Flip{});
  // Computing the node here first yields the error that the entry has to hand on. If there is one,
  // both its kind and its message must arrive unchanged.
  const auto expected = node.materialized_shared();
  auto src = std::make_shared<const Image>(node);
  if (!expected) {
    auto r = ch::add(filled(2, 2, 1, 1), op::Add{1.0, 0.0, src}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, expected.error().kind);
    EXPECT_EQ(r.error().message, expected.error().message);
  }
  quarne::compute::set_pipeline_telemetry(true);
  (void)quarne::take_pipeline_allocation_telemetry();
  (void)ok(ch::lighter(filled(3, 2, 3, 1), op::Lighter{operand(filled(3, 2, 3, 2))}, std::nullopt));
  const auto a = quarne::take_pipeline_allocation_telemetry();
  quarne::compute::set_pipeline_telemetry(false);
  // Only the result is counted, 3 * 2 pixels of 3 bytes = 18. The two source images are also built
  // after the counters were emptied, yet they do not show up.
  EXPECT_EQ(a.count, 1u);
  EXPECT_EQ(a.bytes, 18u);
}

TEST(CpuChops, LargeImagesEqualSerialBytesAndSpreadOverWorkers) {
  // 512 × 512 runs rows on the pool; 1024 × 1024 RGBA Multiply is exactly the
  // band threshold; 4096 × 4096 RGBA Add is the large case.
  struct Case { std::uint32_t w, h; unsigned c; const char* key; };
  const Case cases[] = {{512, 512, 1, "Add"}, {1024, 1024, 4, "Multiply"}, {512, 512, 3, "Overlay"},
                        {4096, 4096, 4, "Add"}};
  for (const auto& k : cases) {
    const std::size_t n = std::size_t{k.w} * k.h * k.c;
    Bytes a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The shifted term changes the pattern every 2048 bytes. Without it each 512-byte row would
      // repeat the first, since 512 * 13 is a multiple of 256, and rows written in the wrong place
      // could go unnoticed.
      a[i] = static_cast<std::uint8_t>(i * 13 + (i >> 11));
      b[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));
    }
    const Named& e = by_key(k.key);
    auto r = ok(e.fn(img8(k.w, k.h, k.c, a), e.make(operand(img8(k.w, k.h, k.c, b))), std::nullopt));
    const auto got = r.as_bytes();
    ASSERT_EQ(got.size(), n);
    // The step depends on i modulo 7 and visits offsets 0, 1 and 3 of every seven samples. As 7
    // shares no factor with 3 or 4, each band still gets its turn.
    for (std::size_t i = 0; i < n; i += 1 + (i % 7)) {
      // The bytes are widened to int before the arithmetic, so the sum can pass 255 and be
      // clamped, and the product is whole before the division. The last branch is for Overlay, the
      // only other key in the table.
      const int want = std::string_view(k.key) == "Add"        ? std::min(a[i] + b[i], 255)
                       : std::string_view(k.key) == "Multiply" ? a[i] * b[i] / 255
                                                               : ch::overlay_entry(a[i], b[i]);
      ASSERT_EQ(got[i], want) << k.key << " at " << i;
    }
  }
  // The row schedule of a 4096 × 4096 image cuts the rows into several bands
  // for the workers (which threads take them depends on the machine's load).
  if (quarne::parallel::worker_count() > 1) {
    // Guards `bands` and `rows`, since the callback may run on several threads at once.
    std::mutex mu;
    std::set<std::uint32_t> bands;
    std::uint64_t rows = 0;
    // One row is 4096 pixels of 4 bytes, or 16,384 bytes. The same two rows serve for the whole
    // height, because only the way the rows are divided is examined here.
    const Bytes a(16384, 1), b(16384, 3);
    ops::for_rows(4096, 4096, [&](std::uint32_t y0, std::uint32_t y1) {
      // Each thread keeps its own output row, so bands running at the same time do not write to
      // shared memory. It is built once per thread and reused for later bands.
      thread_local Bytes out(16384);
      for (std::uint32_t y = y0; y < y1; ++y)
        ch::combine_bytes(ch::ByteRule::Add, a.data(), b.data(), out.data(), 16384);
      std::lock_guard l(mu);
      bands.insert(y0);
      rows += y1 - y0;
    });
    EXPECT_GT(bands.size(), 1u);
    // The distinct start rows show that the work was divided; the sum shows that the bands add up
    // to the full height.
    EXPECT_EQ(rows, 4096u);
  }
}

TEST(CpuChops, WideAndMismatchedOperandsTakePartThroughTheirBytes) {
  // 16-bit samples are read through their 8-bit form (grey clamps at 255,
  // colour scales); the result is 8-bit.
  auto wide = quarne::raster::Luma16Buffer::from_raw(2, 1, {1000, 3});
  ASSERT_TRUE(wide);
  auto r = ok(ch::add_modulo(DynamicImage(std::move(*wide)), op::AddModulo{operand(img8(2, 1, 1, {1, 2}))}, std::nullopt));
  EXPECT_EQ(r.variant(), DynamicVariant::ImageLuma8);
  // The grey sample 1000 is clamped to 255, and 255 + 1 wraps to 0. The sample 3 passes unchanged,
  // and 3 + 2 = 5.
  EXPECT_EQ(bytes_of(r), (Bytes{0, 5}));
  // An operand of another layout takes the first image's layout.
  r = ok(ch::lighter(img8(1, 1, 3, {10, 200, 30}), op::Lighter{operand(img8(1, 1, 1, {100}))}, std::nullopt));
  EXPECT_EQ(r.variant(), DynamicVariant::ImageRgb8);
  // The grey operand's 100 is spread over three bands, and the lighter of each pair is kept: 100
  // over 10, 200 over 100, 100 over 30.
  EXPECT_EQ(bytes_of(r), (Bytes{100, 200, 100}));
}

// Every two-image key computes on the region both images cover and reads
// nothing past the smaller one (the sanitizer build checks the reads): each
// output sample equals the same key on 1 × 1 images of the two samples.
TEST(CpuChops, EveryKeyUsesTheCommonRegionOfMismatchedSizes) {
  struct Case {
    std::uint32_t aw, ah, bw, bh;
  };
  // The first pair is wider in one image and taller in the other, and the second swaps them, so
  // neither image covers the other; both give 4 × 3. The third shrinks to a single pixel, and in
  // the last only the heights differ.
  const Case cases[] = {{9, 3, 4, 7}, {4, 7, 9, 3}, {1, 5, 6, 1}, {17, 2, 17, 1}};
  for (const Named& n : ALL) {
    const bool logical = std::string_view(n.key).starts_with("Logical");
    for (unsigned c : {1u, 3u, 4u}) {
      if (logical && c != 1) continue;
      for (const Case& k : cases) {
        Bytes a(std::size_t{k.aw} * k.ah * c), b(std::size_t{k.bw} * k.bh * c);
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 37 + 11);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 53 + 5);
        if (logical) {
          // The two images are cut to 0 and 255 by different bits, so their patterns do not run in
          // step. The first four samples are 255, 0, 255, 0 against 0, 255, 255, 0, which already
          // covers all four input pairs of a logical operation.
          for (auto& v : a) v = v & 1 ? 255 : 0;
          for (auto& v : b) v = v & 2 ? 255 : 0;
        }
        auto r = ok(n.fn(img8(k.aw, k.ah, c, a), n.make(operand(img8(k.bw, k.bh, c, b))),
                         std::nullopt));
        const std::uint32_t w = std::min(k.aw, k.bw), h = std::min(k.ah, k.bh);
        ASSERT_EQ(r.dimensions(), std::make_pair(w, h)) << n.key;
        const auto got = r.as_bytes();
        for (std::uint32_t y = 0; y < h; ++y)
          for (std::uint32_t x = 0; x < w; ++x)
            for (unsigned ch = 0; ch < c; ++ch) {
              // Each buffer is indexed with its own row length. For 9 × 3 against 4 × 7 with three
              // bands, pixel (2, 1) starts at (9 + 2) * 3 = 33 in `a`, but at (4 + 2) * 3 = 18 in
              // both `b` and the result.
              const std::uint8_t sa = a[(std::size_t{y} * k.aw + x) * c + ch];
              const std::uint8_t sb = b[(std::size_t{y} * k.bw + x) * c + ch];
              // The reference is the same entry on single grey samples. That works for RGB and
              // RGBA because each band, alpha included, is combined without regard to the others.
              ASSERT_EQ(got[(std::size_t{y} * w + x) * c + ch], one(n, sa, sb))
                  << n.key << " c=" << c << " at " << x << "," << y;
            }
      }
    }
  }
}

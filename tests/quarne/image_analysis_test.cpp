// Sample reads, colour tables and histogram statistics of the image model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "quarne/image/color_counts.h"
#include "quarne/image/pixel_extent.h"
#include "quarne/image/pixel_stats.h"
#include "quarne/image/raw_bytes_io.h"
#include "quarne/ops/histogram.h"

namespace quarne {
namespace {

// Unwraps the result at once, so a fixture needs a mode, size and data that the constructor
// accepts. Callers pass interleaved bytes, row by row, w * h * bytes per pixel in total.
Image from(const char* mode, std::uint32_t w, std::uint32_t h, const Bytes& data) {
  return image::frombytes_with_data(mode, w, h, std::span<const std::uint8_t>(data)).value();
}

TEST(GetData, BandsAndLab) {
  const Image rgb = from("RGB", 2, 1, {1, 2, 3, 4, 5, 6});
  // Band 3 is the first index past RGB's 0 to 2.
  auto bad = image::getdata(rgb, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(bad.error().message, "band index out of range");
  EXPECT_FALSE(image::getdata(rgb, -1));
  // A single band is taken out of the interleaved bytes: band 1 sits at offsets 1 and 4, giving 2
  // and 5.
  EXPECT_EQ(image::getdata(rgb, 1).value(), (Bytes{2, 5}));
  EXPECT_EQ(image::getdata(rgb, std::nullopt).value(), (Bytes{1, 2, 3, 4, 5, 6}));

  const Image cmyk = from("CMYK", 2, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(image::getdata(cmyk, 3).value(), (Bytes{4, 8}));

  // The second and third LAB bands come back shifted by 128 modulo 256, so stored 128 reads as 0
  // and stored 0 as 128. The first band is unchanged, and asking for one band applies the same
  // shift.
  const Image lab = from("LAB", 1, 1, {10, 128, 0});
  EXPECT_EQ(image::getdata(lab, std::nullopt).value(), (Bytes{10, 0, 128}));
  EXPECT_EQ(image::getdata(lab, 2).value(), (Bytes{128}));
}

TEST(Extrema, FloatScanKeepsNumbersOverNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto scan = [](std::vector<float> v) {
    Bytes b(v.size() * 4);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
    return image::float_extrema(b);
  };
  // The NaN comes first on purpose: a scan that took it as its starting minimum would keep it,
  // since comparisons with NaN are false.
  EXPECT_EQ(scan({nan, 2.0f, 1.0f}), (std::pair<double, double>{1.0, 2.0}));
  const auto only_nan = scan({nan});
  ASSERT_TRUE(only_nan);
  // NaN compares unequal to itself, so the pair is tested with isnan and not with an expected
  // value.
  EXPECT_TRUE(std::isnan(only_nan->first) && std::isnan(only_nan->second));
  // An equal value later in the scan replaces the earlier one.
  EXPECT_TRUE(std::signbit(scan({0.0f, -0.0f})->first));
  EXPECT_FALSE(scan({}));
  // Three bytes do not fill one 32-bit integer, so there is no result.
  EXPECT_FALSE(image::int_extrema(Bytes{1, 2, 3}));
}

TEST(ColorTable, ParametersAndForms) {
  struct Case {
    std::uint32_t maxcolors, mask, poly;
  };
  // The expected mask is one less than the smallest power of two above maxcolors, with 3 as the
  // minimum. For example 3 fits in 4 slots, but 4 needs 8 and so mask 7, which leaves at least one
  // slot free when the limit is reached.
  for (const Case c : {Case{0, 3, 3}, Case{3, 3, 3}, Case{4, 7, 3}, Case{256, 511, 17},
                       Case{1023, 1023, 9}, Case{(1u << 29) + 5, (1u << 30) - 1, 83}}) {
    auto p = image::quarne_color_table_parameters(c.maxcolors);
    ASSERT_TRUE(p) << c.maxcolors;
    EXPECT_EQ(p->mask, c.mask) << c.maxcolors;
    EXPECT_EQ(p->polynomial, c.poly) << c.maxcolors;
  }
  EXPECT_FALSE(image::quarne_color_table_parameters(1u << 30));

  // A table far larger than the image keeps only occupied slots.
  const auto big = *image::quarne_color_table_parameters(1u << 29);
  auto sparse = image::QuarneColorCounts::new_table(big, 1u << 29, 100).value();
  EXPECT_FALSE(sparse.is_direct());
  // Key 5 is counted twice, so two distinct keys must come out of three calls.
  for (std::uint32_t k : {5u, 7u, 5u}) EXPECT_TRUE(sparse.count(k).value());
  // A small table is direct even for a single pixel; a low pixel count alone does not make it
  // sparse.
  EXPECT_TRUE(image::QuarneColorCounts::new_table({1023, 9}, 1000, 1).value().is_direct());
  auto slots = std::move(sparse).into_slot_order().value();
  ASSERT_EQ(slots.size(), 2u);
  // The home slot is the inverted key under the mask, so key 7 lands two slots below key 5 and
  // comes first, although 5 was counted first.
  EXPECT_EQ(slots[0].slot, big.mask & ~7u);  // home slots, ascending
  EXPECT_EQ(slots[1].key, 5u);
  EXPECT_EQ(slots[1].count, 2u);

  // A limit of 3 refuses a fourth distinct key and still counts known ones.
  auto small = image::QuarneColorCounts::new_table(*image::quarne_color_table_parameters(3), 3, 4).value();
  for (std::uint32_t k : {1u, 2u, 3u, 1u}) EXPECT_TRUE(small.count(k).value());
  // Reaching the limit is reported as a false value, not as an error, so value() still succeeds
  // here.
  EXPECT_FALSE(small.count(4).value());
}

TEST(ColorTable, SparseFormPlacesKeysAsTheDirectForm) {
  // One table geometry in both forms: the pixel count picks the form.
  const auto params = *image::quarne_color_table_parameters(600'000);
  auto sparse = image::QuarneColorCounts::new_table(params, 600'000, 1000).value();
  auto direct = image::QuarneColorCounts::new_table(params, 600'000, 600'000).value();
  ASSERT_FALSE(sparse.is_direct());
  ASSERT_TRUE(direct.is_direct());
  std::uint32_t x = 99;
  for (int i = 0; i < 300'000; ++i) {
    x = x * 1664525u + 1013904223u;
    // The modulo allows at most 150,000 different keys over 300,000 draws, well under the 600,000
    // limit, so no count may be refused. Multiplying by an odd constant is one-to-one in 32 bits,
    // so it spreads the keys without merging them.
    const std::uint32_t key = (x >> 8) % 150'000 * 2654435761u;  // repeats and collisions
    ASSERT_TRUE(sparse.count(key).value());
    ASSERT_TRUE(direct.count(key).value());
  }
  // Read before the moves below, which consume both tables.
  EXPECT_EQ(sparse.distinct(), direct.distinct());
  const auto a = std::move(sparse).into_slot_order().value();
  const auto b = std::move(direct).into_slot_order().value();
  ASSERT_EQ(a.size(), b.size());
  // Equal slots, not just equal keys and counts, show that colliding keys were moved on to the
  // same places in both forms.
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].slot, b[i].slot) << i;
    ASSERT_EQ(a[i].key, b[i].key) << i;
    ASSERT_EQ(a[i].count, b[i].count) << i;
  }
}

TEST(StatFromHistogram, Bands) {
  const auto zero = image::stat_from_histogram(std::vector<double>(256, 0.0));
  // Results are variants, so std::get also checks the element type: it throws if another
  // alternative is held.
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(zero.count), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(std::get<std::vector<double>>(zero.mean), (std::vector<double>{0}));
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(zero.median), (std::vector<std::int64_t>{255}));
  EXPECT_EQ(std::get<std::vector<double>>(zero.var), (std::vector<double>{0}));
  // An empty band yields the inverted pair (255, 0), minimum above maximum, and its mean is 0
  // instead of the NaN of 0 / 0.
  EXPECT_EQ(std::get<std::vector<image::StatPair>>(zero.extrema),
            (std::vector<image::StatPair>{{255, 0}}));

  // 300 bins make one full band and a partial one of 44 bins, which still counts as a second band.
  // Five samples of 7 give sum 35 and sum of squares 245; two of 40 give 80 and 3200.
  std::vector<double> h(300, 0.0);
  h[7] = 5;
  h[256 + 40] = 2;
  const auto two = image::stat_from_histogram(h);
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(two.count), (std::vector<std::int64_t>{5, 2}));
  EXPECT_EQ(std::get<std::vector<double>>(two.sum), (std::vector<double>{35, 80}));
  EXPECT_EQ(std::get<std::vector<double>>(two.sum2), (std::vector<double>{245, 3200}));
  EXPECT_EQ(std::get<std::vector<double>>(two.mean), (std::vector<double>{7, 40}));
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(two.median), (std::vector<std::int64_t>{7, 40}));
  EXPECT_EQ(std::get<std::vector<double>>(two.var), (std::vector<double>{0, 0}));
  EXPECT_EQ(std::get<std::vector<double>>(two.rms), (std::vector<double>{7, 40}));
  EXPECT_EQ(std::get<std::vector<image::StatPair>>(two.extrema),
            (std::vector<image::StatPair>{{7, 7}, {40, 40}}));

  EXPECT_TRUE(std::get<std::vector<std::int64_t>>(image::stat_from_histogram({}).count).empty());
}

// Box and projection of the set pixels by mode; rows above the chunk size
// run on several workers.
TEST(PixelExtent, BoxAndProjectionByMode) {
  struct Case {
    const char* mode;
    std::uint32_t w, h, bpp;
    std::vector<std::pair<std::size_t, std::uint8_t>> bytes;  // (offset, value), else 0
    std::optional<image::BBox> box;
  };
  const std::uint32_t tall = 3000;  // 3000 rows of 400 RGBA bytes: several chunks
  // Right and lower edges are exclusive: offset 6 in the 4-wide "L" image is x 2, y 1, hence {2,
  // 1, 3, 2}. The second RGBA pixel has zero alpha and counts through its red byte. In "F" the
  // -0.0 at x 1 has a nonzero byte, yet stays outside the box.
  const Case cases[] = {
      {"L", 4, 3, 1, {{6, 1}}, image::BBox{2, 1, 3, 2}},
      {"L", 4, 3, 1, {}, std::nullopt},
      {"RGBA", 100, tall, 4, {{(5 * 100 + 7) * 4 + 3, 9}, {(2900ull * 100 + 90) * 4, 1}},
       image::BBox{7, 5, 91, 2901}},
      {"F", 3, 2, 4, {{4 * 4 + 3, 0x80}, {5 * 4 + 2, 0xC0}}, image::BBox{2, 1, 3, 2}},  // -0.0, 2.0
      {"I;16", 5, 3, 2, {{(2 * 5 + 4) * 2 + 1, 1}}, image::BBox{4, 2, 5, 3}},
  };
  for (const Case& c : cases) {
    // Widening the first factor makes the whole product std::size_t arithmetic.
    Bytes data(std::size_t{c.w} * c.h * c.bpp, 0);
    for (auto [at, v] : c.bytes) data[at] = v;
    const Image im = from(c.mode, c.w, c.h, data);
    EXPECT_EQ(image::getbbox(im, false).value(), c.box) << c.mode;
    if (std::string(c.mode) == "I;16") continue;  // projected through opaque RGBA: all set
    const auto proj = image::getprojection(im).value();
    ASSERT_EQ(proj.columns.size(), c.w);
    ASSERT_EQ(proj.rows.size(), c.h);
    for (std::uint32_t x = 0; x < c.w; ++x) {
      // Testing the optional first avoids reading an absent box; a blank image then has no inside,
      // so all its columns must be 0.
      const bool inside = c.box && x >= c.box->left && x < c.box->right;
      if (!inside) { EXPECT_EQ(proj.columns[x], 0) << c.mode << " column " << x; }
    }
    // Only the box edges are certain to be set. Columns between them may be blank, as 8 to 89 are
    // in the RGBA case.
    if (c.box) {
      EXPECT_EQ(proj.columns[c.box->left], 1) << c.mode;
      EXPECT_EQ(proj.columns[c.box->right - 1], 1) << c.mode;
      EXPECT_EQ(proj.rows[c.box->upper], 1) << c.mode;
      EXPECT_EQ(proj.rows[c.box->lower - 1], 1) << c.mode;
    }
  }
}

TEST(Histogram, MaskedAndScalarBands) {
  const Image la = from("LA", 3, 1, {1, 10, 2, 20, 3, 30});
  // The mask selects and does not weight: the pixel under 0 is dropped, and those under 5 add one
  // each per band.
  const Image mask = from("L", 3, 1, {0, 5, 5});
  const auto h = analysis::histogram_with_mask(la, mask).value();
  ASSERT_EQ(h.size(), 512u);
  EXPECT_EQ(h[1] + h[2] + h[3], 2u);
  EXPECT_EQ(h[1], 0u);
  EXPECT_EQ(h[256 + 20] + h[256 + 30], 2u);
  EXPECT_EQ(image::entropy_with_mask(la, mask).value(), 2.0);  // four bins of a quarter

  const Image wrong = from("L", 2, 1, {1, 1});
  EXPECT_EQ(analysis::histogram_with_mask(la, wrong).error().message, "images do not match");

  // Little-endian -10, 0 and 10. The range is stretched over 256 bins, so 0 falls at 10 * 255 / 20
  // = 127.5 and must be cut down to bin 127.
  const Image i = from("I", 3, 1, {0xF6, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 10, 0, 0, 0});
  const auto hi = analysis::histogram_with_mask(i, std::nullopt).value();
  EXPECT_EQ(hi[0] + hi[127] + hi[255], 3u);
  EXPECT_EQ(hi[127], 1u);
}

// Images of 16 MiB and more are counted in byte pairs per worker, and each
// worker counts its first two chunks in both of its ways; smaller ones are
// counted a byte at a time per chunk. Odd widths leave chunks that end inside
// a word or a step, and a long run of one value stresses equal neighbouring
// keys.
TEST(Histogram, LargeImagesEqualASerialCount) {
  struct Case {
    const char* mode;
    std::size_t channels;
    std::uint32_t side;
  };
  // The first four cases lie just above 16 MiB, such as 4099 * 4099 = 16,801,801 bytes against
  // 16,777,216; the last four lie below it.
  for (const Case& c : {Case{"L", 1, 4099}, Case{"LA", 2, 2897}, Case{"RGB", 3, 2367},
                        Case{"RGBA", 4, 2049}, Case{"L", 1, 5}, Case{"LA", 2, 23}, Case{"RGB", 3, 701},
                        Case{"RGBA", 4, 1023}}) {
    Bytes data(std::size_t{c.side} * c.side * c.channels);
    std::uint32_t x = c.side;
    for (auto& b : data) {
      x = x * 1664525u + 1013904223u;
      // The top byte is used because the low bits of such a generator repeat after short periods.
      b = static_cast<std::uint8_t>(x >> 24);
    }
    // The run starts within the first quarter and covers at most half the data, so it fits even
    // the smallest case: 25 bytes give start 6 and length 12.
    const std::size_t at = std::min<std::size_t>(1000, data.size() / 4);
    std::fill(data.begin() + at, data.begin() + at + std::min(std::size_t{1} << 20, data.size() / 2), 77);
    std::vector<std::uint32_t> want(256 * c.channels, 0);
    // The reference count uses one plain loop. In RGB, byte 4 belongs to band 1 and so raises bin
    // 256 + data[4].
    for (std::size_t i = 0; i < data.size(); ++i) ++want[256 * (i % c.channels) + data[i]];
    EXPECT_EQ(analysis::histogram_with_mask(from(c.mode, c.side, c.side, data), std::nullopt).value(),
              want)
        << c.mode;
  }
}

}  // namespace
}  // namespace quarne

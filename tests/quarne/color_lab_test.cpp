/*
 * Checks the RGB to Lab conversion, its lookup grid, the ICC profile and the table prepared for
 * the GPU. The conversion looks up each colour in a grid of 33 * 33 * 33 vertices and interpolates
 * between four of them. One test repeats that rule literally and demands equal bytes; another
 * computes Lab directly in double precision and allows a difference of one. The last test follows
 * the profile into the compatibility entries of an image.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <random>

#include "quarne/color/lab.h"
#include "quarne/image/compat_info.h"
#include "quarne/image/image.h"
#include "raster_test_util.h"

namespace quarne::lab {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Lab, PixelExamples) {
  // L is scaled so that 255 means 100, and a and b are signed bytes: green's 177 is -79.
  struct Case {
    std::array<std::uint8_t, 3> rgb, lab;
  } cases[] = {{{0, 0, 0}, {0, 0, 0}},          {{255, 255, 255}, {255, 0, 0}},
               {{128, 128, 128}, {137, 0, 0}},  {{255, 0, 0}, {138, 81, 70}},
               {{0, 255, 0}, {224, 177, 81}},   {{0, 0, 255}, {75, 68, 144}},
               {{10, 200, 30}, {180, 191, 63}}};
  for (const auto& c : cases) {
    auto out = convert_rgb_bytes(c.rgb, 1);
    ASSERT_TRUE(out);
    EXPECT_EQ(Bytes(out->begin(), out->end()), Bytes(c.lab.begin(), c.lab.end()));
  }
}

// The interpolation as the tetrahedron rule states it, case by case.
std::array<std::uint8_t, 3> literal_lab(const std::uint8_t* p) {
  // Each axis gives a grid index, a fraction and the step to the next vertex. The factors 1089, 33
  // and 1 turn these into vertex numbers, with red varying slowest.
  const AxisEntry r = axis_entry(p[0]), g = axis_entry(p[1]), b = axis_entry(p[2]);
  const std::int64_t fR = r.fraction, fG = g.fraction, fB = b.fraction;
  const std::uint64_t sR = 1089 * r.step, sG = 33 * g.step, sB = b.step;
  std::pair<std::uint64_t, std::int64_t> o[3];
  // Sorts the axes by falling fraction, which picks the tetrahedron holding the colour. When two
  // fractions are equal, their order does not change the result, because the vertex between them
  // cancels out of the sum.
  if (fR >= fG && fG >= fB) o[0] = {sR, fR}, o[1] = {sG, fG}, o[2] = {sB, fB};
  else if (fR >= fG && fG < fB && fB < fR) o[0] = {sR, fR}, o[1] = {sB, fB}, o[2] = {sG, fG};
  else if (fR >= fG) o[0] = {sB, fB}, o[1] = {sR, fR}, o[2] = {sG, fG};
  else if (fR >= fB) o[0] = {sG, fG}, o[1] = {sR, fR}, o[2] = {sB, fB};
  else if (fG >= fB) o[0] = {sG, fG}, o[1] = {sB, fB}, o[2] = {sR, fR};
  else o[0] = {sB, fB}, o[1] = {sG, fG}, o[2] = {sR, fR};
  const std::uint64_t v0 = 1089 * r.index + 33 * g.index + b.index;
  // Walks from the lower corner of the cell to the opposite one, a single axis at a time in the
  // sorted order.
  const std::uint64_t v[4] = {v0, v0 + o[0].first, v0 + o[0].first + o[1].first,
                              v0 + o[0].first + o[1].first + o[2].first};
  std::array<std::uint8_t, 3> out{};
  for (int ch = 0; ch < 3; ++ch) {
    std::int64_t c[4];
    for (int k = 0; k < 4; ++k) c[k] = LUT[3 * v[k] + ch];
    const std::int64_t x =
        (c[1] - c[0]) * o[0].second + (c[2] - c[1]) * o[1].second + (c[3] - c[2]) * o[2].second + 32769;
    // Fractions count in 65535ths, and adding x / 65536 before dividing by 65536 stands in for a
    // division by 65535. A difference of 1000 at fraction 8224 gives 125, where the exact value is
    // 125.49. Differences may be negative, so floor is needed; integer division would round them
    // towards zero.
    const std::int64_t o16 = c[0] + static_cast<std::int64_t>(
                                        std::floor((x + std::floor(x / 65536.0)) / 65536.0));
    // Reduces 16 bits to 8 with rounding. Even for 65535 the sum stays below 2^32, so the unsigned
    // arithmetic does not wrap.
    const auto o8 = static_cast<std::uint8_t>((static_cast<std::uint32_t>(o16) * 65281u + 8388608u) >> 24);
    // The grid stores a and b with an offset. Neutral is 32896, which reduces to 128, and adding
    // 128 modulo 256 turns it into 0.
    out[ch] = ch == 0 ? o8 : static_cast<std::uint8_t>(o8 + 128);
  }
  return out;
}

TEST(Lab, MatchesTheTetrahedronRule) {
  // Every combination of values with tied and zero fractions, then random colours.
  const std::uint8_t levels[] = {0, 1, 7, 8, 9, 127, 128, 129, 200, 247, 248, 254, 255};
  Bytes rgb;
  // 13 levels on three axes give 2197 colours. Only 0 and 255 have a zero fraction, and equal
  // levels produce the ties.
  for (auto r : levels)
    for (auto g : levels)
      for (auto b : levels) rgb.insert(rgb.end(), {r, g, b});
  std::mt19937 rng(3);
  for (int i = 0; i < 3 * 100'000; ++i) rgb.push_back(static_cast<std::uint8_t>(rng()));
  const std::size_t n = rgb.size() / 3;
  auto lab = convert_rgb_bytes(rgb, n);
  ASSERT_TRUE(lab);
  for (std::size_t i = 0; i < n; ++i) {
    const auto want = literal_lab(&rgb[3 * i]);
    ASSERT_EQ((std::array{(*lab)[3 * i], (*lab)[3 * i + 1], (*lab)[3 * i + 2]}), want)
        << int(rgb[3 * i]) << "," << int(rgb[3 * i + 1]) << "," << int(rgb[3 * i + 2]);
  }
}

TEST(Lab, GridVerticesAndAxis) {
  // The corners of the grid: black, white, red, green and blue. Green's 57552 and 12522 reduce to
  // 224 and 49, and 49 + 128 = 177, as in the pixel examples.
  const std::pair<std::size_t, std::array<std::uint16_t, 3>> spots[] = {
      {0, {0, 32896, 32896}},
      {1089 * 32 + 33 * 32 + 32, {65535, 32896, 32896}},
      {1089 * 32, {35579, 53665, 50858}},
      {33 * 32, {57552, 12522, 53711}},
      {32, {19376, 50446, 4104}}};
  for (const auto& [v, want] : spots)
    EXPECT_EQ((std::array{LUT[3 * v], LUT[3 * v + 1], LUT[3 * v + 2]}), want) << v;
  // 33 * 33 * 33 vertices with three 16-bit values each make 215622 bytes, low byte first.
  EXPECT_EQ(lut_bytes_le().size(), 215'622u);
  EXPECT_EQ(lut_bytes_le()[3 * 32 * 1089 * 2], 35579 & 0xFF);
  // The position is x * 257 * 32 / 65535, split into quotient and remainder: for 8 that is 65792 /
  // 65535, so index 1 and fraction 257. At 255 the index is already the last one, and a step of 0
  // keeps the lookup inside the grid.
  const std::pair<std::uint64_t, std::array<std::uint64_t, 3>> axis[] = {
      {1, {0, 8224, 1}}, {8, {1, 257, 1}}, {128, {16, 4112, 1}}, {255, {32, 0, 0}}};
  for (const auto& [x, want] : axis) {
    const AxisEntry e = axis_entry(x);
    EXPECT_EQ((std::array{e.index, e.fraction, e.step}), want) << x;
  }
}

TEST(Lab, GreysAreNeutral) {
  Bytes rgb;
  for (int v = 0; v < 256; ++v) rgb.insert(rgb.end(), 3, static_cast<std::uint8_t>(v));
  auto lab = convert_rgb_bytes(rgb, 256);
  ASSERT_TRUE(lab);
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ((*lab)[3 * v + 1], 0) << v;
    EXPECT_EQ((*lab)[3 * v + 2], 0) << v;
  }
  // A grey image is read through its RGB rendering.
  auto img = convert_rgb_image(raster::testing::make<raster::Luma8Buffer>(2, 1, {128, 255}));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->variant(), raster::DynamicVariant::ImageRgb8);
  const auto b = img->as_bytes();
  EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{137, 0, 0, 255, 0, 0}));
}

TEST(Lab, InputShapeErrors) {
  // Two pixels need exactly 6 bytes, so a surplus byte is an error too and is not ignored.
  auto r = convert_rgb_bytes(Bytes(7), 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ZudError::Kind::InternalError);
  EXPECT_EQ(r.error().message, "LAB conversion requires tightly packed RGB8 input");
  // Three times 2^63 does not fit in 64 bits. This has its own message, distinct from that for a
  // wrong length.
  r = convert_rgb_bytes(Bytes(3), std::uint64_t{1} << 63);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "LAB input size overflow");
  r = convert_rgb_bytes({}, 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

// sRGB -> XYZ (D65) -> Bradford to the D50 white -> CIE Lab, in double
// precision straight from the colour, without the grid.
std::array<double, 3> reference_lab(const std::uint8_t* rgb) {
  const auto lin = [](double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  const double r = lin(rgb[0] / 255.0), g = lin(rgb[1] / 255.0), b = lin(rgb[2] / 255.0);
  const double X = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
  const double Y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double Z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
  // Bradford D65 -> D50.
  const double x = 1.0478112 * X + 0.0228866 * Y - 0.0501270 * Z;
  const double y = 0.0295424 * X + 0.9904844 * Y - 0.0170491 * Z;
  const double z = -0.0092345 * X + 0.0150436 * Y + 0.7521316 * Z;
  const auto f = [](double t) {
    // The linear piece near zero gives 16 / 116 for black, so that L = 116 * 16 / 116 - 16 = 0.
    return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116;
  };
  // Dividing by the D50 white makes all three terms 1 for white, which gives L = 100 and a = b =
  // 0.
  const double fx = f(x / 0.9642), fy = f(y), fz = f(z / 0.8249);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

TEST(Lab, WithinOneOfFloatReference) {
  const std::size_t n = 4000;
  std::mt19937 rng(14);
  Bytes rgb(3 * n);
  for (auto& v : rgb) v = static_cast<std::uint8_t>(rng());
  auto lab = convert_rgb_bytes(rgb, n);
  ASSERT_TRUE(lab);
  for (std::size_t i = 0; i < n; ++i) {
    const auto ref = reference_lab(&rgb[3 * i]);
    // Brings the reference to the stored scale: L from 100 to 255, a and b rounded and limited to
    // what a signed byte holds.
    const long want[3] = {std::lround(ref[0] * 255 / 100), std::lround(std::clamp(ref[1], -128.0, 127.0)),
                          std::lround(std::clamp(ref[2], -128.0, 127.0))};
    const long got[3] = {(*lab)[3 * i], static_cast<std::int8_t>((*lab)[3 * i + 1]),
                         static_cast<std::int8_t>((*lab)[3 * i + 2])};
    for (int c = 0; c < 3; ++c)
      ASSERT_LE(std::labs(got[c] - want[c]), 1)
          << "rgb " << int(rgb[3 * i]) << "," << int(rgb[3 * i + 1]) << "," << int(rgb[3 * i + 2])
          << " channel " << c;
  }
}

// Builds the expected profile byte by byte. The vector starts as zeros, so only non-zero fields
// are written, and the creation time at bytes 24 to 35 is left for the test to check separately.
Bytes layout() {
  Bytes b(PROFILE_SIZE);
  const auto put = [&b](std::size_t at, std::initializer_list<unsigned> v) {
    for (unsigned x : v) b[at++] = static_cast<std::uint8_t>(x);
  };
  const auto str = [&b](std::size_t at, std::string_view s) {
    for (char c : s) b[at++] = static_cast<std::uint8_t>(c);
  };
  const auto be32 = [&put](std::size_t at, std::uint32_t v) {
    // ICC profiles store numbers with the highest byte first.
    put(at, {v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF});
  };
  be32(0, 572);
  str(4, "lcms");
  be32(8, 0x02100000);
  str(12, "abstLab Lab ");
  str(36, "acspAPPL");
  // The D50 white in 16.16 fixed point, 0xF6D6 / 65536 = 0.9642, appears both in the header and in
  // the white point tag.
  for (std::size_t at : {68u, 392u}) be32(at, 0xF6D6), be32(at + 4, 0x10000), be32(at + 8, 0xD32D);
  str(80, "lcms");
  be32(128, 5);
  // Signature, offset and size of each tag. Five entries of 12 bytes from 132 end at 192, where
  // the first tag begins. The text tag ends at 381, and the next starts at 384 to stay on a
  // multiple of four.
  const std::tuple<const char*, std::uint32_t, std::uint32_t> tags[] = {
      {"desc", 192, 156}, {"cprt", 348, 33}, {"wtpt", 384, 20}, {"chad", 404, 44}, {"A2B0", 448, 124}};
  std::size_t at = 132;
  for (const auto& [sig, off, size] : tags) str(at, sig), be32(at + 4, off), be32(at + 8, size), at += 12;
  str(192, "desc");
  // 21 characters and the closing zero.
  be32(200, 22);
  str(204, "Lab identity built-in");
  be32(230, 22);
  // The same text in 16-bit units; the high byte comes first and stays 0.
  for (std::size_t i = 0; i < 21; ++i) b[234 + 2 * i + 1] = "Lab identity built-in"[i];
  str(348, "text");
  str(356, "No copyright, use freely");
  str(384, "XYZ ");
  str(404, "sf32");
  // Entries 0, 4 and 8 are the diagonal of a 3x3 matrix, so this is the identity.
  for (std::size_t i : {0u, 4u, 8u}) be32(412 + 4 * i, 0x10000);
  str(448, "mft2");
  put(456, {3, 3, 2, 0});
  for (std::size_t i : {0u, 4u, 8u}) be32(460 + 4 * i, 0x10000);
  put(496, {0, 2, 0, 2});
  // Two-entry tables running from 0 to 65535 leave each channel unchanged, before the grid at 512
  // and after it at 560.
  for (std::size_t t : {500u, 560u})
    for (std::size_t c = 0; c < 3; ++c) put(t + 4 * c, {0, 0, 0xFF, 0xFF});
  for (unsigned v = 0; v < 8; ++v)
    for (unsigned c = 0; c < 3; ++c)
      if (v & (4 >> c)) put(512 + 6 * v + 2 * c, {0xFF, 0xFF});
  return b;
}

TEST(Lab, Profile) {
  const Bytes want = layout();
  const Bytes a = quarne_lab_icc_profile();
  const std::time_t now = std::time(nullptr);
  const Bytes b = quarne_lab_icc_profile();
  ASSERT_EQ(a.size(), 572u);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), (Bytes{0, 0, 2, 0x3C}));
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The creation time may differ between the two calls, so it is left out here and compared with
    // the clock below.
    if (i >= 24 && i < 36) continue;
    EXPECT_EQ(a[i], want[i]) << "byte " << i;
    EXPECT_EQ(b[i], a[i]) << "byte " << i;
  }
  const auto be16 = [&a](std::size_t at) { return (a[at] << 8) | a[at + 1]; };
  std::tm t{};
  // The profile holds the full year and months from 1, while tm counts years from 1900 and months
  // from 0.
  t.tm_year = be16(24) - 1900;
  t.tm_mon = be16(26) - 1;
  t.tm_mday = be16(28);
  t.tm_hour = be16(30);
  t.tm_min = be16(32);
  t.tm_sec = be16(34);
  // timegm reads the fields as UTC, so the result does not depend on the local time zone.
  EXPECT_LE(std::llabs(static_cast<long long>(timegm(&t) - now)), 2);
}

TEST(Lab, GpuTable) {
  const auto& words = gpu_table_words::WORDS();
  ASSERT_EQ(words.size(), 71'874u);
  // Each vertex takes two words: L in the low half and a in the high half of the first, b alone in
  // the second. Vertex 32 is pure blue.
  EXPECT_EQ(words[2 * 32], 19376u | (50446u << 16));
  EXPECT_EQ(words[2 * 32 + 1], 4104u);
  const auto& img = gpu_table_image::IMAGE();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->variant(), raster::DynamicVariant::ImageRgba8);
  EXPECT_EQ(img->dimensions(), std::make_pair(71'874u, 1u));
  const auto bytes = img->as_bytes();
  // One RGBA pixel holds one word, low byte first. The first two pixels are the black vertex,
  // whose neutral 32896 is 0x8080.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), (Bytes{0, 0, 0x80, 0x80, 0x80, 0x80, 0, 0}));
  // Both calls must return the same object, so the image is shared and not built again.
  EXPECT_EQ(img.get(), gpu_table_image::IMAGE().get());
}

// A "LAB" pipeline reports the profile of its Lab conversion, else the built-in one.
TEST(Lab, CompatibilityProfile) {
  const auto profile_of = [](const Image& img) -> std::optional<Bytes> {
    for (const auto& [key, value] : image::compatibility_entries(img))
      if (key == "icc_profile") return std::get<Bytes>(value.value);
    return std::nullopt;
  };
  const Image rgb = Image::new_image("RGB", 1, 1, 0).value();
  Image plain = rgb.push_op(op::Transpose{});
  plain.pipeline_mut()->explicit_mode = quarne::Mode::LAB;
  const auto builtin = profile_of(plain);
  ASSERT_TRUE(builtin);
  ASSERT_EQ(builtin->size(), PROFILE_SIZE);
  EXPECT_EQ(Bytes(builtin->begin() + 36, builtin->begin() + 40), (Bytes{'a', 'c', 's', 'p'}));

  op::ConvertLab convert;
  convert.profile = std::make_shared<const Bytes>(Bytes{1, 2, 3});
  Image converted = rgb.push_op(std::move(convert));
  converted.pipeline_mut()->explicit_mode = quarne::Mode::LAB;
  // The three bytes are no valid profile, yet they come back as they are: the recorded profile is
  // passed on without being parsed.
  EXPECT_EQ(profile_of(converted), (Bytes{1, 2, 3}));
  // Without the LAB mode there is no profile entry, not even the built-in one.
  EXPECT_EQ(profile_of(rgb.push_op(op::Transpose{})), std::nullopt);
}

}  // namespace
}  // namespace quarne::lab

// Pixel writes on the image model: value dispatch by mode, palette colour
// resolution, and putdata's paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "quarne/image/image.h"
#include "quarne/image/materialize.h"
#include "quarne/image/pixel_writes.h"
#include "quarne/image/raw_bytes_io.h"
#include "quarne/raster/buffer.h"

using quarne::Image;
using quarne::Mode;
using quarne::ZudError;
namespace im = quarne::image;
namespace op = quarne::op;
using Bytes = std::vector<std::uint8_t>;
using Ints = std::vector<std::int64_t>;

namespace {

// Zero fill matters: pixels a test never writes must read back as 0, as the short putdata cases
// expect.
Image make(std::string_view mode, std::uint32_t w = 2, std::uint32_t h = 2) {
  return Image::new_image(mode, w, h, 0).value();
}

Bytes bytes(const Image& img) { return im::tobytes(img).value(); }

// The value word of the last operation, which must be a PutPixel.
std::uint32_t last_word(const Image& img) {
  // Both pointers are used unchecked, so the image needs a pending operation. An "F" image, whose
  // pixel writes happen at once, has none to look at.
  const auto ops = img.pipeline()->ops.as_slice();
  return ops.back().get_if<op::PutPixel>()->value;
}

// A width of 0 means one row holding every index. Otherwise the height is the index count divided
// by w, so the count must be a non-zero multiple of w: 256 indices with w = 16 give a 16 by 16
// image.
Image paletted(Bytes palette, Bytes indices, Bytes alpha = {}, std::uint32_t w = 0) {
  const auto n = static_cast<std::uint32_t>(indices.size());
  if (w == 0) w = n;
  auto plane = quarne::raster::Luma8Buffer::from_raw(
      w, n / w, quarne::raster::ByteSamples(indices.begin(), indices.end()));
  quarne::PalettedData d;
  d.indices = std::make_shared<const quarne::raster::Luma8Buffer>(std::move(*plane));
  d.palette = std::move(palette);
  d.palette_alpha = std::move(alpha);
  d.index_pixels = quarne::pipeline_mode_cache();
  return Image(std::move(d));
}

// Entry i is the colour (i, i, i), three bytes each. A colour such as (1, 2, 3) is therefore never
// found in it, and (9, 9, 9) only once there are at least ten entries. Past 256 entries the values
// would wrap.
Bytes grey_palette(unsigned entries) {
  Bytes p;
  for (unsigned i = 0; i < entries; ++i) p.insert(p.end(), 3, static_cast<std::uint8_t>(i));
  return p;
}

template <class T>
void expect_error(const quarne::Result<T>& r, ZudError::Kind kind, std::string_view message) {
  // Stops this helper before error() is read from a successful result. It returns from the helper
  // only, so the calling test carries on.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, kind);
  EXPECT_EQ(r.error().message, message);
}

}  // namespace

TEST(PutPixelValue, DispatchesByMode) {
  Image rgb = make("RGB");
  // 2151686160 is 0x80402010: an integer colour goes into the word unchanged, top byte included,
  // although RGB has no fourth band.
  ASSERT_TRUE(im::putpixel_value(rgb, 0, 0, std::int64_t{2151686160}));
  EXPECT_EQ(last_word(rgb), 0x80402010u);

  // Out-of-range values differ by mode: "L" clamps (300 to 255, -5 to 0), while "I;16" keeps the
  // low 16 bits, so 70000 becomes 70000 - 65536 = 4464, or 0x1170.
  struct Case {
    const char* mode;
    im::PutPixelValue value;
    Bytes first_pixel;  // tobytes of pixel 0
  } cases[] = {
      {"L", Ints{7}, {7}},
      {"L", std::int64_t{300}, {255}},
      {"L", std::int64_t{-5}, {0}},
      {"I;16", std::int64_t{70000}, {0x70, 0x11}},  // 4464, little-endian
      {"I", std::int64_t{2}, {2, 0, 0, 0}},
      {"LA", Ints{10, 20}, {10, 20}},
  };
  for (const auto& c : cases) {
    Image img = make(c.mode);
    ASSERT_TRUE(im::putpixel_value(img, 0, 0, c.value)) << c.mode;
    const Bytes b = bytes(img);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + static_cast<long>(c.first_pixel.size())), c.first_pixel)
        << c.mode;
  }
  Image f = make("F");
  ASSERT_TRUE(im::putpixel_value(f, 1, 0, 2.9));
  EXPECT_EQ(f.state(), Image::State::Loaded);  // written at once
  float v;
  // Samples are four bytes wide, so offset 4 is pixel (1, 0). The temporary vector lives until the
  // end of the statement, long enough for the copy.
  std::memcpy(&v, bytes(f).data() + 4, 4);
  EXPECT_EQ(v, 2.9f);

  Image la = make("LA");
  ASSERT_TRUE(im::putpixel_value(la, 0, 0, Ints{10, 20}));
  // The grey value 10 sits in the lowest byte and the alpha 20 in the highest, with the two middle
  // bytes zero.
  EXPECT_EQ(last_word(la), 0x1400000Au);
  Image lab = make("LAB");
  ASSERT_TRUE(im::putpixel(lab, 0, 0, 50, 0, 0, 255));
  // L stays 50 (0x32), but a and b are stored with an offset of 128, so 0 becomes 0x80. Alpha 255
  // fills the top byte.
  EXPECT_EQ(last_word(lab), 0xFF808032u);
}

TEST(PutPixelValue, RefusesForms) {
  // The wording depends on the mode as well as the value: 2.5 gives one message on "I;16" and
  // another on "L", and "F" accepts a float.
  struct Case {
    const char* mode;
    im::PutPixelValue value;
    const char* message;
  } cases[] = {
      {"L", Ints{1, 2, 3}, "color must be int or single-element tuple"},
      {"I;16", 2.5, "color must be int or tuple"},
      {"L", 2.5, "color must be int or single-element tuple"},
      {"LA", Ints{1, 2, 3}, "color must be int, or tuple of one or two elements"},
      {"RGB", Ints{1, 2}, "color must be int, or tuple of one, three or four elements"},
      {"RGB", im::OtherValue{}, "color must be int, or tuple of one, three or four elements"},
  };
  for (const auto& c : cases) {
    Image img = make(c.mode);
    expect_error(im::putpixel_value(img, 0, 0, c.value), ZudError::Kind::TypeError, c.message);
  }
  Image l = make("L", 4, 3);
  // Columns run from 0 to 3, so x = 4 is the first one outside.
  expect_error(im::putpixel_value(l, 4, 0, std::int64_t{1}), ZudError::Kind::IndexError,
               "image index out of range");
}

TEST(PaletteColours, FoundAddedOrRefused) {
  Image p = paletted(grey_palette(3), {0, 1, 2, 0});
  // The colour is not among the three entries, so it is appended as index 3 and the palette grows
  // from 9 to 12 bytes.
  ASSERT_TRUE(im::putpixel_value(p, 1, 0, Ints{9, 9, 9}));
  EXPECT_EQ(p.extract_palette()->size(), 12u);
  EXPECT_EQ(bytes(p)[1], 3);
  // The same colour is now found, so index 3 is reused and the palette keeps its size.
  ASSERT_TRUE(im::putpixel_value(p, 2, 0, Ints{9, 9, 9}));
  EXPECT_EQ(p.extract_palette()->size(), 12u);
  EXPECT_EQ(bytes(p)[2], 3);
  expect_error(im::putpixel_value(p, 0, 0, Ints{9, 9, 9, 128}), ZudError::Kind::ValueError,
               "cannot add non-opaque RGBA color to RGB palette");
  // Palette colours are range-checked, not clamped as a plain "L" value is.
  expect_error(im::putpixel_value(p, 0, 0, Ints{300, 0, 0}), ZudError::Kind::ValueError,
               "bytes must be in range(0, 256)");

  // A full palette: the highest index the plane does not use.
  Image full = paletted(grey_palette(256), {0, 7, 7, 0});
  // The plane uses only 0 and 7, so index 255 is free and its entry is overwritten; the palette
  // cannot grow further.
  ASSERT_TRUE(im::putpixel_value(full, 0, 0, Ints{1, 2, 3}));
  EXPECT_EQ(bytes(full)[0], 255);
  const Bytes pal = *full.extract_palette();
  EXPECT_EQ(Bytes(pal.end() - 3, pal.end()), (Bytes{1, 2, 3}));

  Bytes all(256);
  for (unsigned i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // Each of the 256 indices occurs once in the plane, leaving none to take over.
  Image used = paletted(grey_palette(256), all, {}, 16);
  expect_error(im::putpixel_value(used, 0, 0, Ints{1, 2, 3}), ZudError::Kind::ValueError,
               "cannot allocate more than 256 colors");
  all[0] = 1;  // index 0 free but protected by a transparent first entry
  Image protected_zero = paletted(grey_palette(256), all, {0}, 16);
  expect_error(im::putpixel(protected_zero, 0, 0, 1, 2, 3, 255),
               ZudError::Kind::ValueError, "cannot allocate more than 256 colors");
}

TEST(PaletteColours, ReservedIndices) {
  Image two = paletted(grey_palette(2), {0, 1});
  // The next free index is 2, so reserving 3 changes nothing here.
  const std::uint32_t r3[] = {3};
  auto v = im::prepare_putpixel_palette(two, Ints{9, 9, 9}, r3);
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<std::int64_t>(*v), 2);

  Bytes plane(256);
  // Every index except 2, 3 and 9 occurs in the plane. With 2 and 3 reserved, 9 is the one left to
  // take.
  for (unsigned i = 0; i < 256; ++i) plane[i] = static_cast<std::uint8_t>(i == 2 || i == 3 || i == 9 ? 0 : i);
  Image full = paletted(grey_palette(256), plane, {}, 16);
  const std::uint32_t r23[] = {2, 3};
  v = im::prepare_putpixel_palette(full, Ints{9, 8, 7}, r23);
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<std::int64_t>(*v), 9);

  // A reserved index at the end pushes the colour past it: the gap is
  // filled with black entries, so the index has an entry of its own.
  Image three = paletted(grey_palette(3), {0, 1});
  const std::uint32_t r3b[] = {3};
  v = im::prepare_putpixel_palette(three, Ints{9, 9, 9}, r3b);
  ASSERT_TRUE(v);
  // Index 3 would be next but is reserved, so the colour lands on 4 and the palette grows to five
  // entries, 15 bytes.
  EXPECT_EQ(std::get<std::int64_t>(*v), 4);
  const Bytes pal = *three.extract_palette();
  ASSERT_EQ(pal.size(), 15u);
  EXPECT_EQ(Bytes(pal.begin() + 9, pal.end()), (Bytes{0, 0, 0, 9, 9, 9}));
}

TEST(PutData, ItemsToBytes) {
  using V = im::PutDataValue;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN becomes 255 in "L", yet 0 in "I" below. The other item is scaled first: 1.5 * 2.0 + 0.0 =
  // 3.
  EXPECT_EQ(im::putdata_bytes(Mode::L, std::vector<V>{nan, 1.5}, 2.0, 0.0).value(), (Bytes{255, 3}));
  EXPECT_EQ(im::putdata_bytes(Mode::I, std::vector<V>{nan}, 1.0, 0.0).value(), (Bytes{0, 0, 0, 0}));
  // 65281 is 0xFF01. Alpha comes from the top byte, as in a PutPixel word, so the 0xFF in the
  // second byte is dropped and alpha is 0.
  EXPECT_EQ(im::putdata_bytes(Mode::LA, std::vector<V>{std::int64_t{65281}}, 1, 0).value(),
            (Bytes{1, 0}));
  // Components clamp to 0..255, and a missing fourth one becomes opaque alpha.
  EXPECT_EQ(im::putdata_bytes(Mode::RGBA, std::vector<V>{std::vector<__int128>{300, -2, 5}}, 1, 0)
                .value(),
            (Bytes{255, 0, 5, 255}));
  struct Bad {
    Mode mode;
    V item;
    const char* message;
  } bad[] = {{Mode::RGB, 1.0, "color must be int or tuple"},
             {Mode::RGB, std::vector<__int128>{1, 2}, "color must be int, or tuple of one, three or four elements"},
             {Mode::L, std::vector<__int128>{}, "sequence must be flattened"},
             {Mode::F, std::int64_t{1}, "sequence must be flattened"}};
  for (const auto& b : bad) {
    auto r = im::putdata_bytes(b.mode, std::vector<V>{b.item}, 1, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, b.message);
  }
}

TEST(PutData, PathsAndLimits) {
  Image l = make("L");
  // Five values for four pixels. The refusal comes before any operation is recorded, so the image
  // stays as it was.
  const auto too_many = im::putdata_input(l, Ints{1, 2, 3, 4, 5}, 1, 0);
  expect_error(too_many, ZudError::Kind::TypeError, "too many data entries");
  EXPECT_EQ(l.state(), Image::State::Loaded);  // nothing recorded
  // The plain bytes path refuses surplus data like every other path.
  const Bytes five{1, 2, 3, 4, 5};
  expect_error(im::putdata_bytes_fast_path(l, five, 5, 1, 0), ZudError::Kind::TypeError,
               "too many data entries");
  // The result holds a flag: true means this path took the data. Two bytes for four pixels are
  // enough, and the rest keep their old value.
  ASSERT_TRUE(im::putdata_shared_bytes_fast_path(l, Bytes{9, 8}, 2, 1, 0).value());
  EXPECT_EQ(bytes(l), (Bytes{9, 8, 0, 0}));
  // A scale other than 1, or the RGB image below, gives false without an error, which lets a
  // caller choose another path.
  EXPECT_FALSE(im::putdata_shared_bytes_fast_path(l, Bytes{9}, 1, 2.0, 0).value());
  Image rgb = make("RGB");
  EXPECT_FALSE(im::putdata_shared_bytes_fast_path(rgb, Bytes{9}, 1, 1, 0).value());

  Image i16 = make("I;16");
  // Unlike a single pixel write, putdata clamps for "I;16": 70000 becomes 65535 and -3 becomes 0.
  ASSERT_TRUE(im::putdata_input(i16, std::vector<double>{70000.0, -3.0}, 1, 0));
  EXPECT_EQ(bytes(i16), (Bytes{0xFF, 0xFF, 0, 0, 0, 0, 0, 0}));
  // Byte i becomes sample i after scale and offset.
  Image i16b = make("I;16B", 3, 1);
  // Each sample is byte * 2 + 1, giving 3, 5 and 7. They are compared as 16-bit numbers, so byte
  // order plays no part.
  ASSERT_TRUE(im::putdata_bytes_fast_path(i16b, Bytes{1, 2, 3}, 3, 2.0, 1.0).value());
  auto px = quarne::materialized_shared_for_ops(i16b).value();
  const auto s = px->get_if<quarne::raster::Luma16Buffer>()->samples();
  EXPECT_EQ(std::vector<std::uint16_t>(s.begin(), s.end()), (std::vector<std::uint16_t>{3, 5, 7}));

  // Mode names are case-sensitive: "La" can be created, but putdata supports only "LA" of the two.
  Image la = make("La");
  auto kind = im::putdata_value_kind(la);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message, "unsupported putdata mode: La");
}

TEST(PutData, ValueAtWritesPrivateStorage) {
  Image a = make("I");
  Image b = a;  // shares the pixels
  // Positions count row by row, so 3 is the last pixel of the 2 by 2 image and starts at byte 12.
  ASSERT_TRUE(im::putdata_value_at(a, 3, 5.0, 1, 0));
  ASSERT_TRUE(im::putdata_value_at(a, 0, -7.0, 1, 0));
  EXPECT_EQ(bytes(b), Bytes(16, 0));
  const Bytes got = bytes(a);
  std::int32_t first, last;
  std::memcpy(&first, got.data(), 4);
  std::memcpy(&last, got.data() + 12, 4);
  EXPECT_EQ(first, -7);
  EXPECT_EQ(last, 5);

  Image p = paletted(grey_palette(4), {0, 1, 2, 3});
  Image q = p;
  // On a palette image the number is written as an index, not looked up as a colour. The copy q
  // must keep its own indices.
  ASSERT_TRUE(im::putdata_value_at(p, 1, 3.0, 1, 0));
  EXPECT_EQ(bytes(p), (Bytes{0, 3, 2, 3}));
  EXPECT_EQ(bytes(q), (Bytes{0, 1, 2, 3}));
  expect_error(im::putdata_value_at(p, 4, 3.0, 1, 0), ZudError::Kind::TypeError,
               "too many data entries");
}

TEST(PixelWrites, SizeAndModeKnownWithoutComputing) {
  Image img = make("L", 5, 4);
  ASSERT_TRUE(im::putpixel_value(img, 1, 1, std::int64_t{3}));
  ASSERT_TRUE(im::putdata(img, Bytes{1, 2}));
  ASSERT_TRUE(im::putpixel_value(img, 2, 1, std::int64_t{4}));
  EXPECT_EQ(img.size().value(), std::make_pair(5u, 4u));
  EXPECT_EQ(quarne::mode_text(img.mode().value()), "L");
  // Checked after size() and mode() so that it covers them too: neither they nor the three
  // recorded writes may fill the pixel cache. Reading the bytes earlier would defeat the check.
  EXPECT_FALSE(img.pipeline()->pixels->is_filled());
}

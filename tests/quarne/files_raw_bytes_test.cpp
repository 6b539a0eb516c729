// Images from raw bytes and back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarne/image/raw_bytes_io.h"

namespace quarne {
namespace {

using kestrine::ImageMode;
using raster::DynamicVariant;

// Keeps the result closed, so refused input can be examined as well as accepted input.
Result<Image> try_frombytes(const char* mode, std::uint32_t w, std::uint32_t h, const Bytes& data) {
  return image::frombytes_with_data(mode, w, h, std::span<const std::uint8_t>(data));
}

// explicit_mode is unset where the storage alone tells the mode: "L", "LA", "RGB" and "RGBA".
// Other modes share those layouts, as "La" and "PA" do with "LA", so their name has to be kept
// beside the pixels or it would be lost.
TEST(FromBytes, ModeTableGivesStorageAndExplicitMode) {
  struct Case {
    const char* mode;
    std::size_t bytes_per_pixel;
    DynamicVariant variant;
    bool explicit_mode;
    ImageMode image_mode;
  };
  const Case cases[] = {
      {"L", 1, DynamicVariant::ImageLuma8, false, ImageMode::L8},
      {"LA", 2, DynamicVariant::ImageLumaA8, false, ImageMode::La8},
      {"La", 2, DynamicVariant::ImageLumaA8, true, ImageMode::La8},
      {"PA", 2, DynamicVariant::ImageLumaA8, true, ImageMode::La8},
      {"I;16", 2, DynamicVariant::ImageLuma16, true, ImageMode::L16},
      {"I;16N", 2, DynamicVariant::ImageLuma16, true, ImageMode::L16},
      {"RGB", 3, DynamicVariant::ImageRgb8, false, ImageMode::Rgb8},
      {"LAB", 3, DynamicVariant::ImageRgb8, true, ImageMode::Rgb8},
      {"HSV", 3, DynamicVariant::ImageRgb8, true, ImageMode::Rgb8},
      {"RGBA", 4, DynamicVariant::ImageRgba8, false, ImageMode::Rgba8},
      {"RGBX", 4, DynamicVariant::ImageRgba8, true, ImageMode::Rgba8},
      {"CMYK", 4, DynamicVariant::ImageRgba8, true, ImageMode::Rgba8},
      {"F", 4, DynamicVariant::ImageRgba8, true, ImageMode::Rgba8},
  };
  for (const auto& c : cases) {
    Bytes data(3 * 2 * c.bytes_per_pixel);
    // At most 24 bytes are filled, the last with 23 * 7 + 1 = 162, so no value repeats and a byte
    // out of place would be noticed.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto img = try_frombytes(c.mode, 3, 2, data);
    ASSERT_TRUE(img.has_value()) << c.mode << img.error().display();
    const auto* d = img->loaded();
    // These modes give a loaded image. "P" is tested separately because it becomes a paletted one.
    ASSERT_NE(d, nullptr) << c.mode;
    EXPECT_EQ(d->pixels->variant(), c.variant) << c.mode;
    EXPECT_EQ(d->explicit_mode.has_value(), c.explicit_mode) << c.mode;
    EXPECT_EQ(d->image_mode, c.image_mode) << c.mode;
    EXPECT_EQ(quarne::mode_text(img->mode().value()), c.mode);
    // Every byte layout comes back unchanged in its own raw mode.
    EXPECT_EQ(image::tobytes(*img).value(), data) << c.mode;
  }
}

TEST(FromBytes, RefusalsInOrder) {
  struct Case {
    const char* mode;
    std::uint32_t w, h;
    std::size_t len;
    ZudError::Kind kind;
    const char* message;
  };
  // The mode is checked first, then the amount of data, then the pixel limit. RGB at 2 by 2 needs
  // 12 bytes and gets 11. Mode "1" starts each row on a new byte, so 9 pixels take 2 bytes and two
  // rows take 4, one more than given.
  const Case cases[] = {
      {"rgb", 1, 1, 3, ZudError::Kind::ValueError, "unrecognized image mode"},
      {"RGBx", 1, 1, 4, ZudError::Kind::ValueError, "unrecognized image mode"},
      // An empty text names no mode either.
      {"", 1, 1, 1, ZudError::Kind::ValueError, "unrecognized image mode"},
      {"RGB", 2, 2, 11, ZudError::Kind::ValueError, "not enough image data"},
      {"1", 9, 2, 3, ZudError::Kind::ValueError, "not enough image data"},
      // A huge size with too little data reports the data, not the pixel limit.
      {"L", 100000, 100000, 10, ZudError::Kind::ValueError, "not enough image data"},
  };
  for (const auto& c : cases) {
    auto r = try_frombytes(c.mode, c.w, c.h, Bytes(c.len, 1));
    ASSERT_FALSE(r.has_value()) << c.mode;
    EXPECT_EQ(r.error().kind, c.kind) << c.mode;
    EXPECT_EQ(r.error().message, c.message) << c.mode;
  }
  // Enough data for a size beyond the pixel limit: the limit speaks.
  Bytes big(20000 * 20000 / 8 + 1, 0);
  // A row of 20000 bits is 2500 bytes, so the size needs 50,000,000 bytes and one more is there.
  // With the data check passed, only the limit can refuse.
  auto r = try_frombytes("1", 20000, 20000, big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ZudError::Kind::DimensionError);
}

TEST(FromBytes, BilevelPaddingBitsAreIgnoredAndZeroedOnExport) {
  // Nine pixels leave seven unused bits in the second byte of each row. 0xFF there counts for its
  // first bit only and comes back as 0x80.
  const Bytes packed = {0xA5, 0xFF, 0x3C, 0x00};
  auto img = try_frombytes("1", 9, 2, packed);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(quarne::mode_text(img->mode().value()), "1");
  EXPECT_EQ(image::tobytes(*img).value(), (Bytes{0xA5, 0x80, 0x3C, 0x00}));
  const Bytes unpacked = image::tobytes_unpacked(*img).value();
  EXPECT_EQ(unpacked, (Bytes{255, 0, 255, 0, 0, 255, 0, 255, 255,  //
                             0, 0, 255, 255, 255, 255, 0, 0, 0}));
}

TEST(FromBytes, SixteenBitByteOrders) {
  auto be = try_frombytes("I;16B", 1, 1, Bytes{0x01, 0x02});
  ASSERT_TRUE(be.has_value());
  // The storage holds the number and not the order of its bytes: 01 02 is 0x0102 when read as
  // "I;16B" and 0x0201 when read as "I;16" below.
  EXPECT_EQ(be->loaded()->pixels->get_if<raster::Luma16Buffer>()->samples()[0], 0x0102);
  EXPECT_EQ(image::tobytes(*be).value(), (Bytes{0x01, 0x02}));
  // Asking for the other byte order swaps each pair on the way out and leaves the stored sample
  // alone.
  EXPECT_EQ(image::tobytes_formatted(*be, "I;16").value(), (Bytes{0x02, 0x01}));
  auto le = try_frombytes("I;16", 1, 1, Bytes{0x01, 0x02});
  EXPECT_EQ(le->loaded()->pixels->get_if<raster::Luma16Buffer>()->samples()[0], 0x0201);
  // The swap applies to whatever the storage holds; an odd last byte is dropped.
  auto rgb = try_frombytes("RGB", 1, 1, Bytes{1, 2, 3});
  EXPECT_EQ(image::tobytes_formatted(*rgb, "I;16B").value(), (Bytes{2, 1}));
}

TEST(FromBytes, ZeroSidesIgnoreTheData) {
  auto rgb = try_frombytes("RGB", 0, 5, Bytes{});
  ASSERT_TRUE(rgb.has_value());
  // The side that is not zero is kept, so an empty image still reports 0 by 5.
  EXPECT_EQ(rgb->size().value(), ImageSize(0, 5));
  EXPECT_EQ(quarne::mode_text(rgb->mode().value()), "RGB");
  auto i16 = try_frombytes("I;16", 0, 5, Bytes{});
  ASSERT_TRUE(i16.has_value());
  // The storage type and the explicit mode are set even without a pixel, so an empty "I;16" image
  // does not turn into plain grey.
  EXPECT_EQ(i16->loaded()->pixels->variant(), DynamicVariant::ImageLuma16);
  EXPECT_EQ(quarne::mode_text(i16->mode().value()), "I;16");
  auto one = try_frombytes("1", 5, 0, Bytes{});
  EXPECT_EQ(quarne::mode_text(one->mode().value()), "1");
  EXPECT_TRUE(image::tobytes(*one).value().empty());
  auto p = try_frombytes("P", 0, 0, Bytes{});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->state(), Image::State::Paletted);
}

TEST(FromBytes, PaletteModeKeepsIndicesWhateverTheRawMode) {
  // Two pixels need two bytes; the third, 11, is left out without an error.
  auto p = try_frombytes("P", 2, 1, Bytes{7, 9, 11});
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->state(), Image::State::Paletted);
  // Raw bytes bring no palette, so the indices have no colours until one is put on the image.
  EXPECT_TRUE(p->paletted()->palette.empty());
  EXPECT_TRUE(p->paletted()->palette_alpha.empty());
  EXPECT_EQ(quarne::mode_text(p->mode().value()), "P");
  EXPECT_EQ(image::tobytes_formatted(*p, "RGB").value(), (Bytes{7, 9}));
}

TEST(FromBytes, HandedOverDataOfExactLengthIsAdopted) {
  raster::ByteSamples data = {1, 2, 3, 4, 5, 6};
  // The address is taken before the move. Finding it again in the image proves that the buffer was
  // taken over and not copied, which equal contents could not show.
  const std::uint8_t* where = data.data();
  auto img = image::frombytes_with_data("RGB", 2, 1, std::move(data));
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->loaded()->pixels->as_bytes().data(), where);
  // Seven bytes for six pixels: the surplus byte must not reach the image. Only the contents are
  // compared here, so nothing is promised about the address.
  raster::ByteSamples longer = {1, 2, 3, 4, 5, 6, 7};
  auto cut = image::frombytes_with_data("L", 2, 3, std::move(longer));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(image::tobytes(*cut).value(), (Bytes{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace quarne

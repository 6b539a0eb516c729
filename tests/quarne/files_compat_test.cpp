// Compatibility information per source format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarne/image/compat_info.h"

namespace quarne {
namespace {

using kestrine::ImageFormat;

std::vector<std::string> keys(const image::ImageInfoEntries& e) {
  std::vector<std::string> out;
  for (const auto& [k, v] : e) out.push_back(k);
  return out;
}

Image with_format(ImageFormat f) {
  Image img = Image::new_image("RGB", 1, 1, 0).value();
  std::get<LoadedData>(img.variant_mut()).format = f;
  return img;
}

TEST(CompatInfo, FixedEntriesPerFormat) {
  using V = std::vector<std::string>;
  EXPECT_EQ(keys(image::compatibility_entries(with_format(ImageFormat::Jpeg))),
            (V{"jfif", "jfif_version", "jfif_unit", "jfif_density"}));
  EXPECT_EQ(keys(image::compatibility_entries(with_format(ImageFormat::Gif))),
            (V{"version", "background"}));
  EXPECT_EQ(keys(image::compatibility_entries(with_format(ImageFormat::Bmp))),
            (V{"dpi", "compression"}));
  EXPECT_EQ(keys(image::compatibility_entries(with_format(ImageFormat::WebP))),
            (V{"loop", "background", "timestamp", "duration"}));
  EXPECT_EQ(keys(image::compatibility_entries(with_format(ImageFormat::Tiff))),
            (V{"compression", "dpi", "resolution"}));
  EXPECT_TRUE(image::compatibility_entries(with_format(ImageFormat::Png)).empty());
  EXPECT_TRUE(image::compatibility_entries(Image::new_image("L", 1, 1, 0).value()).empty());

  Image jpeg = with_format(ImageFormat::Jpeg);
  std::get<LoadedData>(jpeg.variant_mut()).exif = Bytes{'E', 'x', 'i', 'f', 0, 0, 1};
  const auto e = image::compatibility_entries(jpeg);
  EXPECT_EQ(keys(e), (V{"jfif", "jfif_version", "jfif_unit", "jfif_density", "dpi", "exif"}));
  EXPECT_EQ(std::get<image::InfoIntTuple>(e[4].second.value).values,
            (std::vector<std::int64_t>{72, 72}));
  const auto gif = image::compatibility_entries(with_format(ImageFormat::Gif));
  const auto& nested = std::get<image::ImageInfoEntries>(gif[0].second.value);
  EXPECT_EQ(std::get<std::string>(nested[2].second.value), "R0lGODdh");
}

TEST(CompatInfo, WebpTimingOnlyOnceThePixelsExist) {
  EncodedData d;
  d.format = ImageFormat::WebP;
  d.pixels = pipeline_mode_cache();
  Image img{Image::Variant(std::move(d))};
  EXPECT_EQ(image::compatibility_entries(img).size(), 2u);
  img.encoded()->pixels->try_fill(
      SharedPixels(std::make_shared<const raster::DynamicImage>(*raster::Rgb8Buffer::create(1, 1))));
  EXPECT_EQ(image::compatibility_entries(img).size(), 4u);
  // A copy has no own format and no header record: nothing to describe.
  EXPECT_TRUE(image::compatibility_entries(img.copy()).empty());
}

}  // namespace
}  // namespace quarne

// Splitting an image into its bands: one image per stored channel.
#include <gtest/gtest.h>

#include "quarne/image/band_split.h"
#include "quarne/image/image.h"
#include "quarne/image/materialize.h"
#include "quarne/raster/dynamic.h"

using quarne::Image;
using quarne::raster::DynamicImage;
using quarne::raster::DynamicVariant;

TEST(BandSplit, OneImagePerStoredChannel) {
  struct Case {
    DynamicVariant storage;
    std::size_t images;
  };
  // Float RGB storage has three channels, and so three bands.
  for (const Case c : {Case{DynamicVariant::ImageRgb32F, 3}, Case{DynamicVariant::ImageRgba32F, 4},
                       Case{DynamicVariant::ImageRgb8, 3}, Case{DynamicVariant::ImageLumaA8, 2}}) {
    auto px = DynamicImage::create(c.storage, 3, 2);
    ASSERT_TRUE(px);
    auto parts = quarne::image::split(Image::from_dynamic(std::move(*px)));
    ASSERT_TRUE(parts) << parts.error().display();
    ASSERT_EQ(parts->size(), c.images) << int(c.storage);
    for (const Image& p : *parts) {
      EXPECT_EQ(quarne::mode_text(*p.mode()), "L");
      EXPECT_TRUE(quarne::materialize(p));
    }
  }
}

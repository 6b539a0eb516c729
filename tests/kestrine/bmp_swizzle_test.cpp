#include <gtest/gtest.h>

#include "kestrine/codecs/bmp/swizzle.h"
#include "kestrine/types/image.h"

namespace kestrine::bmp_swizzle_test {
namespace {

using namespace codecs::bmp;

// Every length around the 16-pixel steps, vector body and scalar tail alike.
TEST(BmpSwizzle, MatchesThePixelByPixelSwap) {
  for (std::size_t n = 0; n <= 50; ++n) {
    Bytes src(4 * n);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7 + n);
    Bytes three(3 * n), four(4 * n), packed(3 * n);
    swap_red_blue3(src.data(), three.data(), n);
    swap_red_blue4(src.data(), four.data(), n);
    bgrx_to_rgb(src.data(), packed.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* p3 = &src[3 * i];
      const std::uint8_t* p4 = &src[4 * i];
      EXPECT_EQ(Bytes(three.begin() + 3 * i, three.begin() + 3 * i + 3), (Bytes{p3[2], p3[1], p3[0]})) << n;
      EXPECT_EQ(Bytes(four.begin() + 4 * i, four.begin() + 4 * i + 4), (Bytes{p4[2], p4[1], p4[0], p4[3]})) << n;
      EXPECT_EQ(Bytes(packed.begin() + 3 * i, packed.begin() + 3 * i + 3), (Bytes{p4[2], p4[1], p4[0]})) << n;
    }
  }
}

}  // namespace
}  // namespace kestrine::bmp_swizzle_test

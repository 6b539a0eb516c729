// Intra predictions of the lossy encoder, the same as the decoder's: whole
// 16x16 luma macroblocks, 8x8 chroma blocks and 4x4 luma sub-blocks. The
// caller prepares the edge samples, including those outside the frame.
//
// Mode numbers: 16x16 and chroma 0 DC, 1 TM, 2 V, 3 H; 4x4 0 DC, 1 TM,
// 2 VE, 3 HE, 4 RD, 5 VR, 6 LD, 7 VL, 8 HD, 9 HU.
#pragma once
#include <array>
#include <cstdint>

namespace kestrine::codecs::webp::encoder {

namespace intra16 {
// above and left hold 16 samples; the flags matter for DC only.
std::array<std::uint8_t, 256> predict(int mode, const std::uint8_t* above, const std::uint8_t* left,
                                      std::uint8_t corner, bool has_above, bool has_left);
}  // namespace intra16

namespace chroma {
// above and left hold 8 samples.
std::array<std::uint8_t, 64> predict(int mode, const std::uint8_t* above, const std::uint8_t* left,
                                     std::uint8_t corner, bool has_above, bool has_left);
}  // namespace chroma

namespace intra4 {
// above holds 8 samples: 4 above, then 4 above-right; left holds 4.
std::array<std::uint8_t, 16> predict(int mode, const std::uint8_t* above, const std::uint8_t* left,
                                     std::uint8_t corner);
}  // namespace intra4

}  // namespace kestrine::codecs::webp::encoder

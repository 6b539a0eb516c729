// Lossy files made by cwebp, decoded by us and by dwebp run as a black
// box: the planes must equal dwebp -yuv and the pixels dwebp -pam, exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "kestrine/codecs/webp/riff.h"
#include "kestrine/codecs/webp/vp8.h"
#include "kestrine/lib.h"
#include "file_util.h"

namespace kestrine::codecs::webp::webp_vp8_peer_test {
namespace {

using file_test::have;
using file_test::read_file;

namespace fs = std::filesystem;

// A photo-like source: smooth waves, edges and noise, optionally with alpha.
void write_source(const fs::path& p, int w, int h, bool alpha, unsigned seed) {
  // The generator is seeded by the caller, so a rerun writes the same picture and a failing case
  // can be reproduced.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 8);
  const int d = alpha ? 4 : 3;
  std::ofstream f(p, std::ios::binary);
  // DEPTH must equal the number of bytes the loop below writes per pixel, and the pixels must
  // start right after the newline that follows ENDHDR.
  f << "P7\nWIDTH " << w << "\nHEIGHT " << h << "\nDEPTH " << d << "\nMAXVAL 255\nTUPLTYPE "
    << (alpha ? "RGB_ALPHA" : "RGB") << "\nENDHDR\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < d; ++c) {
        // Each channel gets its own frequency (0.07, 0.12, 0.17) and phase, so the picture is
        // coloured and the chroma planes carry detail too. Without noise the value stays within 38
        // to 218.
        double v = 128 + 90 * std::sin(x * (0.07 + 0.05 * c) + c) * std::cos(y * 0.11) + noise(rng);
        // Integer division cuts the picture into 9 x 7 tiles, and tiles whose indices sum to a
        // multiple of 5 are inverted: x 0..8 with y 0..6 is the first, x 45..53 the next in that
        // row.
        if ((x / 9 + y / 7) % 5 == 0) v = 255 - v;  // hard edges
        if (c == 3) v = (x + y) % 23 < 4 ? 0 : v;  // transparent streaks
        // Noise can carry a value out of range, and narrowing without the clamp would wrap it.
        f.put(static_cast<char>(std::clamp(static_cast<int>(v), 0, 255)));
      }
}

// The process id in the name keeps test processes running at the same time apart. The destructor
// also runs when an ASSERT returns early, so the files go away on failure too.
struct Tmp {
  fs::path dir = fs::temp_directory_path() / ("vp8peer_" + std::to_string(::getpid()));
  Tmp() { fs::create_directories(dir); }
  ~Tmp() { fs::remove_all(dir); }
};

// The 7 is the length of the marker with its newline. Without a marker the result is empty, which
// then fails the pixel comparison.
Bytes pam_body(const Bytes& pam) {
  const std::string s(pam.begin(), pam.end());
  const auto at = s.find("ENDHDR\n");
  return at == std::string::npos ? Bytes{} : Bytes(pam.begin() + at + 7, pam.end());
}

// dwebp -yuv writes Y, then U and V of (w + 1) / 2 x (h + 1) / 2 (then alpha).
Bytes our_yuv(const Frame& f) {
  Bytes out;
  // Rows are stored at a stride of whole macroblocks, so only the first w bytes of each are kept.
  // At 15x17 the result has 255 + 72 + 72 = 399 bytes.
  auto plane = [&](const Bytes& p, std::size_t stride, std::size_t w, std::size_t h) {
    for (std::size_t y = 0; y < h; ++y) out.insert(out.end(), p.begin() + y * stride, p.begin() + y * stride + w);
  };
  plane(f.y_plane, f.y_stride(), f.width, f.height);
  plane(f.u_plane, f.uv_stride(), (f.width + 1) / 2, (f.height + 1) / 2);
  plane(f.v_plane, f.uv_stride(), (f.width + 1) / 2, (f.height + 1) / 2);
  return out;
}

// The name becomes the test's suffix, so it must be unique and hold only letters, digits and
// underscores. The options go into the cwebp command line as they stand and may be empty.
struct Case {
  const char* name;
  int w, h;
  bool alpha;
  const char* options;
};

class Vp8Peer : public ::testing::TestWithParam<Case> {};

TEST_P(Vp8Peer, PlanesAndPixelsEqualDwebp) {
  if (!have("cwebp") || !have("dwebp")) GTEST_SKIP() << "cwebp/dwebp not installed";
  const Case& c = GetParam();
  Tmp tmp;
  const fs::path src = tmp.dir / "src.pam", webp = tmp.dir / "a.webp";
  const fs::path yuv = tmp.dir / "a.yuv", pam = tmp.dir / "a.pam";
  // The seed depends on the size alone, so cases of equal size and alpha encode the same picture
  // and differ only in their options.
  write_source(src, c.w, c.h, c.alpha, static_cast<unsigned>(c.w * 131 + c.h));
  const std::string q = " -quiet ";
  ASSERT_EQ(std::system(("cwebp" + q + c.options + " " + src.string() + " -o " + webp.string()).c_str()), 0);
  ASSERT_EQ(std::system(("dwebp" + q + webp.string() + " -yuv -o " + yuv.string()).c_str()), 0);
  ASSERT_EQ(std::system(("dwebp" + q + webp.string() + " -pam -o " + pam.string()).c_str()), 0);
  const Bytes file = read_file(webp);

  // The frame is decoded on its own first, so a reconstruction error shows up apart from one in
  // the colour conversion or alpha handling that the full decode adds below.
  auto container = WebPDecoder::create(file);
  ASSERT_TRUE(container);
  auto frame = Vp8Decoder::decode_frame(BoundedReader::over(file, *container->range(WebPRiffChunk::Kind::Vp8)));
  ASSERT_TRUE(frame) << debug_name(frame.error());
  Bytes peer_yuv = read_file(yuv);
  const Bytes planes = our_yuv(*frame);
  // This must hold before the split below, which would otherwise step past the end of a short
  // file. At 40x30 with alpha: 1200 + 300 + 300 + 1200 = 3000 bytes.
  ASSERT_EQ(peer_yuv.size(), planes.size() + (c.alpha ? std::size_t(c.w) * c.h : 0));
  const Bytes peer_alpha(peer_yuv.begin() + static_cast<std::ptrdiff_t>(planes.size()), peer_yuv.end());
  peer_yuv.resize(planes.size());
  EXPECT_EQ(planes, peer_yuv);

  auto r = kestrine::decode(file);
  ASSERT_TRUE(r) << r.error().display();
  Bytes peer = pam_body(read_file(pam));
  if (!c.alpha) {  // dwebp -pam always writes four channels
    Bytes rgb;
    for (std::size_t i = 0; i < peer.size(); i += 4) rgb.insert(rgb.end(), peer.begin() + i, peer.begin() + i + 3);
    peer = rgb;
  }
  EXPECT_EQ(r->image.mode, c.alpha ? ImageMode::Rgba8 : ImageMode::Rgb8);
  EXPECT_EQ(r->image.pixels, peer);
  if (c.alpha) {  // dwebp -yuv appends the alpha plane
    Bytes alpha;
    for (std::size_t i = 3; i < r->image.pixels.size(); i += 4) alpha.push_back(r->image.pixels[i]);
    EXPECT_EQ(alpha, peer_alpha);
  }
}

Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// The extended header's alpha flag alone decides: set without ALPH, every
// alpha byte is 255; clear with ALPH, the plane is not read.
TEST(Vp8Driver, AlphaFlagRules) {
  if (!have("cwebp") || !have("dwebp")) GTEST_SKIP() << "cwebp/dwebp not installed";
  Tmp tmp;
  const fs::path src = tmp.dir / "src.pam", webp = tmp.dir / "a.webp", pam = tmp.dir / "a.pam";
  // The size is repeated by hand in the VP8X chunk built below, so change both together.
  write_source(src, 20, 10, true, 5);
  ASSERT_EQ(std::system(("cwebp -quiet " + src.string() + " -o " + webp.string()).c_str()), 0);
  ASSERT_EQ(std::system(("dwebp -quiet " + webp.string() + " -pam -o " + pam.string()).c_str()), 0);
  Bytes with_alpha = read_file(webp);
  const Bytes peer = pam_body(read_file(pam));
  auto container = WebPDecoder::create(with_alpha);
  // Without an ALPH chunk in the source, clearing the flag would prove nothing.
  ASSERT_TRUE(container && container->range(WebPRiffChunk::Kind::Alph));

  // The same file with the flag cleared (byte 20 holds the VP8X flags).
  Bytes cleared = with_alpha;
  // Offset 20 is the 12-byte RIFF header plus the 8-byte chunk header. The mask leaves the other
  // flags as they were.
  cleared[20] &= static_cast<std::uint8_t>(~0x10);
  auto rgb = kestrine::decode(cleared);
  ASSERT_TRUE(rgb) << rgb.error().display();
  EXPECT_EQ(rgb->image.mode, ImageMode::Rgb8);
  Bytes expect_rgb, expect_opaque;
  for (std::size_t i = 0; i < peer.size(); i += 4) {
    expect_rgb.insert(expect_rgb.end(), peer.begin() + i, peer.begin() + i + 3);
    expect_opaque.insert(expect_opaque.end(), peer.begin() + i, peer.begin() + i + 3);
    expect_opaque.push_back(255);
  }
  EXPECT_EQ(rgb->image.pixels, expect_rgb);

  // The lossy chunk alone in an extended file with the flag set.
  const auto vp8 = *container->range(WebPRiffChunk::Kind::Vp8);
  // The body starts at WEBP because the RIFF size counts from there. The ten payload bytes are the
  // flags, three reserved bytes, then width and height less one in 24 bits each: 19 and 9 for
  // 20x10.
  Bytes body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0, 0x10, 0, 0, 0, 19, 0, 0, 9, 0, 0};
  // Stepping back 8 bytes takes the chunk's tag and size along. Chunks start at even offsets, so
  // an odd end means a padding byte follows, and it is copied too.
  body.insert(body.end(), with_alpha.begin() + static_cast<std::ptrdiff_t>(vp8.start - 8),
              with_alpha.begin() + static_cast<std::ptrdiff_t>(vp8.end + (vp8.end & 1)));
  Bytes file = {'R', 'I', 'F', 'F'};
  const Bytes size = le32(static_cast<std::uint32_t>(body.size()));
  file.insert(file.end(), size.begin(), size.end());
  file.insert(file.end(), body.begin(), body.end());
  auto opaque = kestrine::decode(file);
  ASSERT_TRUE(opaque) << opaque.error().display();
  EXPECT_EQ(opaque->image.mode, ImageMode::Rgba8);
  EXPECT_EQ(opaque->image.pixels, expect_opaque);
}

// Sizes such as 1x1, 15x17 and 33x9 leave partly filled macroblocks and odd chroma dimensions,
// which exercise the cropping and the rounding up.
INSTANTIATE_TEST_SUITE_P(
    Cwebp, Vp8Peer,
    ::testing::Values(Case{"q0", 64, 48, false, "-q 0"}, Case{"q30", 64, 48, false, "-q 30"},
                      Case{"q75", 64, 48, false, "-q 75"}, Case{"q100", 64, 48, false, "-q 100"},
                      Case{"seg1", 48, 40, false, "-segments 1"}, Case{"seg4", 48, 40, false, "-segments 4"},
                      Case{"sns0", 48, 40, false, "-sns 0"}, Case{"sns100", 48, 40, false, "-sns 100"},
                      Case{"f0", 48, 40, false, "-f 0"}, Case{"f50", 48, 40, false, "-f 50"},
                      Case{"f100", 48, 40, false, "-f 100"}, Case{"sharp0", 48, 40, false, "-sharpness 0"},
                      Case{"sharp7", 48, 40, false, "-sharpness 7"}, Case{"nostrong", 48, 40, false, "-nostrong"},
                      Case{"simple", 48, 40, false, "-f 60 -nostrong -sharpness 3"},
                      Case{"px1", 1, 1, false, ""}, Case{"s15x17", 15, 17, false, ""},
                      Case{"s33x9", 33, 9, false, "-q 90"}, Case{"s640x480", 640, 480, false, "-q 80"},
                      Case{"tall", 96, 200, false, "-q 60 -sns 50"},
                      Case{"a_none", 40, 30, true, "-alpha_filter none"},
                      Case{"a_fast", 40, 30, true, "-alpha_filter fast"},
                      Case{"a_best", 40, 30, true, "-alpha_filter best"},
                      Case{"a_m0", 40, 30, true, "-alpha_method 0"}, Case{"a_m1", 40, 30, true, "-alpha_method 1"},
                      Case{"a_q50", 40, 30, true, "-alpha_q 50"}, Case{"a_exact", 40, 30, true, "-exact"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrine::codecs::webp::webp_vp8_peer_test

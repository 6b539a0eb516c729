// Test-side helpers for the JPEG encoder: images, encode calls and a look
// at the bytes of the scan.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kestrine/codecs/jpeg/encode/entry.h"

namespace jpeg_encode_test {

using kestrine::Bytes;

// The colour type is derived from the mode, so the two agree. The pixel count is not compared with
// w, h and mode; the caller must supply a matching buffer.
inline kestrine::DecodedImage image(std::uint32_t w, std::uint32_t h, kestrine::ImageMode mode, Bytes pixels) {
  kestrine::DecodedImage im;
  im.width = w;
  im.height = h;
  im.mode = mode;
  im.color_type = kestrine::expected_color_type(mode);
  im.pixels = std::move(pixels);
  return im;
}

// The same seed gives the same bytes on each run, since mt19937's output is fixed by the C++
// standard; each value keeps the low 8 bits of one draw.
inline Bytes noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes px(n);
  for (auto& v : px) v = static_cast<std::uint8_t>(rng());
  return px;
}

// A failed encode is recorded without ending the test, and the caller goes on with empty bytes.
inline Bytes encoded(const kestrine::DecodedImage& im, const kestrine::JpegEncodeOptions& o = {},
                     const kestrine::WorkToken* token = nullptr) {
  auto r = kestrine::codecs::jpeg::encode::encode_with_token(im, o, token);
  EXPECT_TRUE(r) << (r ? "" : r.error().debug());
  return r ? *r : Bytes{};
}

// Success gives "encoded", so comparing with an expected message also fails when no error came.
inline std::string failure(const kestrine::DecodedImage& im, const kestrine::JpegEncodeOptions& o = {},
                           const kestrine::WorkToken* token = nullptr) {
  auto r = kestrine::codecs::jpeg::encode::encode_with_token(im, o, token);
  return r ? "encoded" : r.error().message;
}

// The entropy bytes between SOS and EOI.
inline Bytes scan_of(const Bytes& file) {
  for (std::size_t i = 2; i + 3 < file.size(); ++i)
    if (file[i] == 0xFF && file[i + 1] == 0xDA) {
      // The length counts its own two bytes: with length 8 the scan starts at i + 10. The last two
      // bytes are dropped as EOI without a look at them.
      const std::size_t start = i + 2 + (file[i + 2] << 8 | file[i + 3]);
      return Bytes(file.begin() + static_cast<std::ptrdiff_t>(start), file.end() - 2);
    }
  return {};
}

// The restart markers of a scan, in order.
inline Bytes restart_markers(const Bytes& scan) {
  Bytes markers;
  for (std::size_t i = 0; i + 1 < scan.size(); ++i)
    if (scan[i] == 0xFF && scan[i + 1] >= 0xD0 && scan[i + 1] <= 0xD7) markers.push_back(scan[i + 1]);
  return markers;
}

inline bool contains(const Bytes& file, const Bytes& needle) {
  return std::search(file.begin(), file.end(), needle.begin(), needle.end()) != file.end();
}

}  // namespace jpeg_encode_test

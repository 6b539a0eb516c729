// The per-pixel loops of the colour-space kernels over n packed pixels. Each
// runs 16 pixels a step on 128-bit vectors with a scalar tail; Path::Scalar
// runs the tail formula over every pixel, which the vector steps must equal.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace quarne::color::rows {

// Vector128 keeps to the 128-bit steps even where wider ones exist, so that
// tests reach them on every processor.
enum class Path : std::uint8_t { Vector, Vector128, Scalar };

// The HSV factor table: (R, G, B) factors per (H << 8) | S.
using HsvFactors = std::array<std::array<float, 3>, 65536>;

// Grey of (R, G, B) with bias 0 (truncating) or 32768 (rounding).
void grey_rgb(const std::uint8_t* rgb, std::uint8_t* out, std::size_t n, std::uint32_t bias,
              Path path = Path::Vector);
// The same over RGBA pixels; the fourth byte is ignored.
void grey_rgba(const std::uint8_t* rgba, std::uint8_t* out, std::size_t n, std::uint32_t bias,
               Path path = Path::Vector);
// The R, G, B bytes of RGBA pixels.
void rgb_of_rgba(const std::uint8_t* rgba, std::uint8_t* rgb, std::size_t n,
                 Path path = Path::Vector);
// The eight RGB to YCbCr coefficient tables (Y from R, G, B; Cb from R, G,
// B; Cr from G, B, its R term being Cb's B table) and, when not null, each
// table's exact fixed-point form k: entry i is ((i·k + 2^15) >> 16), plus 1
// for i > 0 where k < 0. Only with it do the 256- and 512-bit steps run.
// The 128-bit steps read each table in a shorter form instead: entry i is
// i·a + ((i·c + 2^14) >> 15), plus 1 for i > 0 where plus_one is set.
struct YcbcrShortForm {
  std::int8_t a = 0;
  std::int16_t c = 0;
  bool plus_one = false;
};
struct YcbcrTables {
  std::array<const std::int32_t*, 8> t;
  const std::array<std::int32_t, 8>* fixed = nullptr;
  // Every table's short form, when each has one; the 128-bit steps run only
  // with it.
  const std::array<YcbcrShortForm, 8>* short_form = nullptr;
  // Whether vector steps may use 512- and 256-bit registers where the processor has
  // them; every width gives the same bytes.
  bool wide = true;
};
// Y = (Y_R[r] + Y_G[g] + Y_B[b]) >> 6, Cb and Cr 128 plus their sums >> 6.
void rgb_to_ycbcr(const std::uint8_t* rgb, std::uint8_t* out, std::size_t n,
                  const YcbcrTables& tables, Path path = Path::Vector);
// (L, L, L) triples from grey samples.
void grey_triples(const std::uint8_t* grey, std::uint8_t* rgb, std::size_t n,
                  Path path = Path::Vector);
// (L, 255) pairs from grey samples.
void grey_alpha(const std::uint8_t* grey, std::uint8_t* out, std::size_t n,
                Path path = Path::Vector);
void cmyk_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, std::size_t n,
                 Path path = Path::Vector);
void rgb_to_cmyk(const std::uint8_t* rgb, std::uint8_t* cmyk, std::size_t n,
                 Path path = Path::Vector);
// ⌊(299·R + 587·G + 114·B) / 1000⌋ of the CMYK pixel's RGB, or 0/255 split at 128.
void cmyk_to_grey(const std::uint8_t* cmyk, std::uint8_t* out, std::size_t n, bool bilevel,
                  Path path = Path::Vector);
// The first byte of every three (Y of YCbCr).
void first_of_three(const std::uint8_t* src, std::uint8_t* out, std::size_t n,
                    Path path = Path::Vector);
void hsv_to_rgb(const std::uint8_t* hsv, std::uint8_t* rgb, std::size_t n,
                const HsvFactors& factors, Path path = Path::Vector);

// The 32-bit modes: four little-endian bytes per pixel in and out.
void f_to_i(const std::uint8_t* src, std::uint8_t* out, std::size_t n, Path path = Path::Vector);
void i_to_f(const std::uint8_t* src, std::uint8_t* out, std::size_t n, Path path = Path::Vector);
// To one grey byte per pixel (channels 1) or the grey three times (channels 3).
void f_to_grey(const std::uint8_t* src, std::uint8_t* out, std::size_t n, unsigned channels,
               Path path = Path::Vector);
void i_to_grey(const std::uint8_t* src, std::uint8_t* out, std::size_t n, unsigned channels,
               Path path = Path::Vector);

}  // namespace quarne::color::rows

/*
 * Builds the predicted samples of a block from the row above it, the column to its left and the
 * corner sample between them. The 16x16 and 8x8 entry points share one template with four modes;
 * the 4x4 one has ten, most of them made from two small rounding averages. Results depend on the
 * arguments alone and come back in raster order. They must equal the decoder's down to the
 * rounding, or the two reconstructions drift apart.
 */
#include "kestrine/codecs/webp/encode/vp8/predict.h"

#include <algorithm>
#include <bit>

namespace kestrine::codecs::webp::encoder {

namespace {

std::uint8_t clamp255(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

template <int N>
std::array<std::uint8_t, N * N> predict_square(int mode, const std::uint8_t* above, const std::uint8_t* left,
                                               std::uint8_t corner, bool has_above, bool has_left) {
  constexpr int LOG2N = std::countr_zero(static_cast<unsigned>(N));
  std::array<std::uint8_t, N * N> out{};
  switch (mode) {
    case 0: {
      // The shift grows by one per edge present, so it always fits the number of samples summed:
      // for N = 16, one edge gives 4 (16 samples) and two give 5 (32). With neither edge the
      // result is 128 and the shift goes unused.
      int sum = 0, shift = LOG2N - 1;
      if (has_above)
        for (int i = 0; i < N; ++i) sum += above[i];
      if (has_left)
        for (int i = 0; i < N; ++i) sum += left[i];
      shift += (has_above ? 1 : 0) + (has_left ? 1 : 0);
      const std::uint8_t dc =
          has_above || has_left ? static_cast<std::uint8_t>((sum + (1 << (shift - 1))) >> shift) : 128;
      out.fill(dc);
      break;
    }
    // The sum can leave the byte range, hence the clamp: 250 + 20 - 10 = 260 becomes 255.
    case 1:
      for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) out[N * y + x] = clamp255(above[x] + left[y] - corner);
      break;
    case 2:
      for (int y = 0; y < N; ++y) std::copy(above, above + N, out.begin() + N * y);
      break;
    default:
      for (int y = 0; y < N; ++y) std::fill(out.begin() + N * y, out.begin() + N * (y + 1), left[y]);
      break;
  }
  return out;
}

std::uint8_t avg3(int a, int b, int c) { return static_cast<std::uint8_t>((a + 2 * b + c + 2) >> 2); }
std::uint8_t avg2(int a, int b) { return static_cast<std::uint8_t>((a + b + 1) >> 1); }

}  // namespace

std::array<std::uint8_t, 256> intra16::predict(int mode, const std::uint8_t* above, const std::uint8_t* left,
                                               std::uint8_t corner, bool has_above, bool has_left) {
  return predict_square<16>(mode, above, left, corner, has_above, has_left);
}

std::array<std::uint8_t, 64> chroma::predict(int mode, const std::uint8_t* above, const std::uint8_t* left,
                                             std::uint8_t corner, bool has_above, bool has_left) {
  return predict_square<8>(mode, above, left, corner, has_above, has_left);
}

// There are no availability flags here: DC averages its eight neighbours whatever their origin.
// All eight samples of t are read in every mode, so the above-right four must be readable even
// where a mode ignores them.
std::array<std::uint8_t, 16> intra4::predict(int mode, const std::uint8_t* t, const std::uint8_t* l,
                                             std::uint8_t corner) {
  const int A = t[0], B = t[1], C = t[2], D = t[3], E = t[4], F = t[5], G = t[6], H = t[7];
  const int I = l[0], J = l[1], K = l[2], L = l[3], X = corner;
  std::array<std::uint8_t, 16> p{};
  auto rows = [&p](std::array<std::uint8_t, 16> v) { p = v; };
  switch (mode) {
    case 0:
      p.fill(static_cast<std::uint8_t>((A + B + C + D + I + J + K + L + 4) >> 3));
      break;
    case 1:
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) p[4 * y + x] = clamp255(t[x] + l[y] - X);
      break;
    case 2: {
      const std::uint8_t r[4] = {avg3(X, A, B), avg3(A, B, C), avg3(B, C, D), avg3(C, D, E)};
      for (int y = 0; y < 4; ++y) std::copy(r, r + 4, p.begin() + 4 * y);
      break;
    }
    case 3: {
      const std::uint8_t c[4] = {avg3(X, I, J), avg3(I, J, K), avg3(J, K, L), avg3(K, L, L)};
      for (int y = 0; y < 4; ++y) std::fill(p.begin() + 4 * y, p.begin() + 4 * y + 4, c[y]);
      break;
    }
    case 4: {  // RD: constant along x - y
      // Index x - y + 3 runs from 0 at the bottom left to 6 at the top right; d[3], centred on the
      // corner, fills the main diagonal.
      const std::uint8_t d[7] = {avg3(J, K, L), avg3(I, J, K), avg3(X, I, J), avg3(A, X, I),
                                 avg3(B, A, X), avg3(C, B, A), avg3(D, C, B)};
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) p[4 * y + x] = d[x - y + 3];
      break;
    }
    case 5: {  // VR
      const std::uint8_t r0[4] = {avg2(X, A), avg2(A, B), avg2(B, C), avg2(C, D)};
      const std::uint8_t r1[4] = {avg3(I, X, A), avg3(X, A, B), avg3(A, B, C), avg3(B, C, D)};
      // Rows 2 and 3 are rows 0 and 1 moved one sample right, with a left-edge average entering at
      // x = 0.
      rows({r0[0], r0[1], r0[2], r0[3], r1[0], r1[1], r1[2], r1[3], avg3(J, I, X), r0[0], r0[1], r0[2],
            avg3(K, J, I), r1[0], r1[1], r1[2]});
      break;
    }
    case 6: {  // LD: constant along x + y
      const std::uint8_t d[7] = {avg3(A, B, C), avg3(B, C, D), avg3(C, D, E), avg3(D, E, F),
                                 avg3(E, F, G), avg3(F, G, H), avg3(G, H, H)};
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) p[4 * y + x] = d[x + y];
      break;
    }
    case 7:  // VL
      // Rows 2 and 3 are the first two moved one sample left, except in the last column, where
      // avg3(E, F, G) and avg3(F, G, H) break the pattern.
      rows({avg2(A, B), avg2(B, C), avg2(C, D), avg2(D, E), avg3(A, B, C), avg3(B, C, D), avg3(C, D, E),
            avg3(D, E, F), avg2(B, C), avg2(C, D), avg2(D, E), avg3(E, F, G), avg3(B, C, D), avg3(C, D, E),
            avg3(D, E, F), avg3(F, G, H)});
      break;
    case 8:  // HD
      // Each row is the one above moved two samples right, with a new pair from the left edge
      // entering.
      rows({avg2(I, X), avg3(I, X, A), avg3(X, A, B), avg3(A, B, C), avg2(J, I), avg3(J, I, X), avg2(I, X),
            avg3(I, X, A), avg2(K, J), avg3(K, J, I), avg2(J, I), avg3(J, I, X), avg2(L, K), avg3(L, K, J),
            avg2(K, J), avg3(K, J, I)});
      break;
    default:  // HU
      // The value depends on x + 2 * y; from 6 on, the left edge is used up and L repeats.
      rows({avg2(I, J), avg3(I, J, K), avg2(J, K), avg3(J, K, L), avg2(J, K), avg3(J, K, L), avg2(K, L),
            avg3(K, L, L), avg2(K, L), avg3(K, L, L), static_cast<std::uint8_t>(L), static_cast<std::uint8_t>(L),
            static_cast<std::uint8_t>(L), static_cast<std::uint8_t>(L), static_cast<std::uint8_t>(L),
            static_cast<std::uint8_t>(L)});
      break;
  }
  return p;
}

}  // namespace kestrine::codecs::webp::encoder

// The accurate integer inverse DCT (13-bit constants) with saturating sums
// and wrapping products; blocks that cannot overflow take the lane form of
// kernels.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace kestrine::codecs::jpeg {

namespace idct_detail {

inline std::int32_t sat(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Reference arithmetic: sums saturate, products and the shift wrap.
struct Saturating {
  using T = std::int32_t;
  static T add(T a, T b) { return sat(std::int64_t{a} + b); }
  static T sub(T a, T b) { return sat(std::int64_t{a} - b); }
  static T mul(T a, std::int32_t c) {
    return static_cast<T>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(c));
  }
  static T shl13(T a) { return static_cast<T>(static_cast<std::uint32_t>(a) << 13); }
};

// The last stage of an eight-point step: the even parts t0..t3 and the odd
// parts a0..a3 become the eight outputs. The lane kernels end their
// regrouped step with it too.
template <class A, class T>
inline void butterfly(T t0, T t1, T t2, T t3, T a0, T a1, T a2, T a3, T* out) {
  const T e10 = A::add(t0, t3), e13 = A::sub(t0, t3);
  const T e11 = A::add(t1, t2), e12 = A::sub(t1, t2);
  out[0] = A::add(e10, a3);
  out[7] = A::sub(e10, a3);
  out[1] = A::add(e11, a2);
  out[6] = A::sub(e11, a2);
  out[2] = A::add(e12, a1);
  out[5] = A::sub(e12, a1);
  out[3] = A::add(e13, a0);
  out[4] = A::sub(e13, a0);
}

// One eight-point step; the same for columns and rows. T may be a lane
// vector when the arithmetic A cannot overflow.
template <class A, class T>
inline void step(const T* in, T* out) {
  T z1 = A::mul(A::add(in[2], in[6]), 4433);
  const T t2 = A::add(z1, A::mul(in[6], -15137));
  const T t3 = A::add(z1, A::mul(in[2], 6270));
  const T t0 = A::shl13(A::add(in[0], in[4]));
  const T t1 = A::shl13(A::sub(in[0], in[4]));

  T a0 = in[7], a1 = in[5], a2 = in[3], a3 = in[1];
  z1 = A::add(a0, a3);
  T z2 = A::add(a1, a2), z3 = A::add(a0, a2), z4 = A::add(a1, a3);
  const T z5 = A::mul(A::add(z3, z4), 9633);
  a0 = A::mul(a0, 2446);
  a1 = A::mul(a1, 16819);
  a2 = A::mul(a2, 25172);
  a3 = A::mul(a3, 12299);
  z1 = A::mul(z1, -7373);
  z2 = A::mul(z2, -20995);
  z3 = A::add(A::mul(z3, -16069), z5);
  z4 = A::add(A::mul(z4, -3196), z5);
  a0 = A::add(A::add(a0, z1), z3);
  a1 = A::add(A::add(a1, z2), z4);
  a2 = A::add(A::add(a2, z2), z3);
  a3 = A::add(A::add(a3, z1), z4);
  butterfly<A>(t0, t1, t2, t3, a0, a1, a2, a3, out);
}

// Inputs of either pass within this bound never overflow 32 bits.
inline constexpr std::int32_t LANE_BOUND = 1 << 14;

}  // namespace idct_detail

// The reference form: block (natural order, dequantised) in, 64 samples
// 0..255 out in the same block.
void jpeg_idct_accurate_int(std::span<std::int32_t, 64> block,
                            std::span<std::int32_t, 64> workspace);

// The same transform writing samples into an 8x8 area of a plane; uses the
// lane form when the block allows it. `block` is clobbered. `first_four`
// promises that only rows and columns 0..3 hold nonzero values.
void idct_to_plane(std::int32_t* block, std::uint8_t* out, std::size_t stride, bool first_four = false);

// The 8x8 sample value of a block whose only coefficient is DC (before
// dequantisation by q0); equal to the full transform.
std::uint8_t dc_only_sample(std::int32_t dc, std::int32_t q0);

}  // namespace kestrine::codecs::jpeg

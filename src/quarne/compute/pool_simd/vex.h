// Run-time choice of the three-operand (AVX) encoding for 128-bit kernels.
// The hot loops of some kernels are bound by how many instructions the
// processor takes in a cycle; the same steps in the AVX encoding need no
// register copies, so those kernels carry a second build of their loop.
// Both builds run the same operations in the same order.
#pragma once

namespace quarne::compute::pool_simd {

// Whether the processor has AVX and the AVX builds are allowed.
bool has_vex();
// Tests switch the AVX builds off (and on again) to hold both equal.
void allow_vex(bool allowed);

}  // namespace quarne::compute::pool_simd

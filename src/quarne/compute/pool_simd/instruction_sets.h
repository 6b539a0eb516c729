// Run-time choices of wider instruction sets. The library is built for a
// baseline processor; a few kernels carry a second build of their hot loop
// for processors that have more, chosen here. Both builds of a kernel run
// the same operations in the same order, so the choice changes no byte, and
// tests switch the wider builds off (and on again) to hold the two equal.
#pragma once

#include <utility>

namespace quarne::compute::pool_simd {

// The three-operand (AVX) encoding for 128-bit kernels: their hot loops are
// bound by how many instructions the processor takes in a cycle, and the
// same steps in this encoding need no register copies. Whether the
// processor has AVX and those builds are allowed.
bool has_vex();
void allow_vex(bool allowed);

// The two builds of a kernel (an always-inline function, so that each build
// compiles its own copy of the loop): the baseline one, the AVX-encoded one,
// and the one has_vex() chooses.
template <auto Kernel, class... Args>
[[gnu::noinline]] decltype(auto) plain_build(Args&&... args) {
  return Kernel(std::forward<Args>(args)...);
}
template <auto Kernel, class... Args>
[[gnu::target("avx"), gnu::noinline]] decltype(auto) vex_build(Args&&... args) {
  return Kernel(std::forward<Args>(args)...);
}
template <auto Kernel, class... Args>
decltype(auto) chosen_build(Args&&... args) {
  return has_vex() ? vex_build<Kernel, Args...>(std::forward<Args>(args)...)
                   : plain_build<Kernel, Args...>(std::forward<Args>(args)...);
}

// AVX2 with FMA: four-lane forms of the samplers and of the
// double-precision resize passes, whose every step rounds as the narrower
// form does. Whether the processor has both and those forms are allowed.
bool has_wide_fma();
void allow_wide_fma(bool allowed);

}  // namespace quarne::compute::pool_simd

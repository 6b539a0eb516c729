#pragma once

// Small helpers every SIMD kernel file shares: the mode filter of the
// support rules, the common refusal and the 16-byte block count.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "common/format.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/error.h"
#include "quarne/mode.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// True when the batch tracks no mode or its mode is one of `modes`.
inline bool no_mode_or_in(const ModeText& mode, std::initializer_list<Mode> modes) {
  return !mode || mode_in(mode, modes);
}

// c bytes a pixel where the batch tracks no mode or one of `modes`; else none.
inline std::optional<std::uint8_t> channels_if(const ModeText& mode,
                                               std::initializer_list<Mode> modes, std::uint8_t c) {
  if (!no_mode_or_in(mode, modes)) return std::nullopt;
  return c;
}

// Path texts of the adapters beside the shared ones of the telemetry.
inline constexpr std::string_view PATH_NATIVE_IDENTITY = "native-identity";
inline constexpr std::string_view PATH_VECTOR_GATHER = "vector-gather";
inline constexpr std::string_view PATH_SCALAR_GATHER = "scalar-gather";

inline ZudError refusal(std::string_view key) {
  return ZudError::not_implemented(
      common::format("SIMD {} is unsupported for the validated image layout/parameters", key));
}

// A kernel's image, or key's refusal where the kernel declined (none).
inline Result<raster::DynamicImage> or_refusal(Result<std::optional<raster::DynamicImage>> r,
                                               std::string_view key) {
  if (!r) return fail(r.error());
  if (!*r) return fail(refusal(key));
  return std::move(**r);
}

// Blocks of 16 bytes that cover n bytes.
inline std::uint64_t ceil16(std::uint64_t n) { return n / 16 + (n % 16 != 0); }

}  // namespace quarne::compute::pool_simd

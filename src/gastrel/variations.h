// Design and normalised variation coordinates of sfnt faces, and the
// PostScript names of named instances.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gastrel/tables.h"

namespace gastrel {

// One axis at a design value, normalised to 16.16 in -1.0 ..= 1.0.
std::int32_t normalize_axis_16_16(const FvarAxis& axis, std::int32_t v);

std::vector<std::int32_t> design_variation_coords_for_design_coords(const FvarTable* fvar,
                                                                    std::span<const std::int32_t> coords);
std::vector<std::int16_t> normalized_variation_coords_for_design_coords(const FvarTable* fvar, const AvarTable* avar,
                                                                        std::span<const std::int32_t> design);
std::vector<std::int32_t> design_variation_coords_for_named_instance(const FvarTable* fvar, std::size_t instance);
std::vector<std::int16_t> normalized_variation_coords_for_named_instance(const FvarTable* fvar,
                                                                         const AvarTable* avar, std::size_t instance);
std::vector<std::int32_t> normalized_variation_coords_16_16_for_design_coords(const FvarTable* fvar,
                                                                              const AvarTable* avar,
                                                                              std::span<const std::int32_t> design);

// Instance numbers count from 1; nullopt for 0, an unknown instance or no fvar.
std::optional<std::string> named_instance_postscript_name(const std::vector<tt::NameRecord>& records,
                                                          const FvarTable* fvar, std::size_t instance);

}  // namespace gastrel

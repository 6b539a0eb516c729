#include "gastrel/variations.h"

#include <algorithm>

namespace gastrel {

namespace {

std::int16_t to_2_14(std::int32_t v) { return static_cast<std::int16_t>(v >> 2); }

bool is_ascii_alnum(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string alnum_only(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (is_ascii_alnum(static_cast<std::uint8_t>(c))) out.push_back(c);
  }
  return out;
}

}  // namespace

std::int32_t normalize_axis_16_16(const FvarAxis& a, std::int32_t v) {
  const std::int64_t def = a.default_value;
  std::int64_t r = 0;
  if (v < def) {
    const std::int64_t span = def - a.min_value;
    r = v <= a.min_value ? -0x10000 : -(((def - v) * 65536 + span / 2) / span);
  } else if (v > def) {
    const std::int64_t span = std::int64_t{a.max_value} - def;
    r = v >= a.max_value ? 0x10000 : ((v - def) * 65536 + span / 2) / span;
  }
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, -0x10000, 0x10000));
}

std::vector<std::int32_t> design_variation_coords_for_design_coords(const FvarTable* fvar,
                                                                    std::span<const std::int32_t> coords) {
  std::vector<std::int32_t> out;
  if (!fvar) return out;
  out.reserve(fvar->axes.size());
  for (std::size_t i = 0; i < fvar->axes.size(); ++i) {
    out.push_back(i < coords.size() ? coords[i] : fvar->axes[i].default_value);
  }
  return out;
}

std::vector<std::int16_t> normalized_variation_coords_for_design_coords(const FvarTable* fvar, const AvarTable* avar,
                                                                        std::span<const std::int32_t> design) {
  std::vector<std::int16_t> out;
  if (!fvar) return out;
  out.resize(fvar->axes.size());
  for (std::size_t i = 0; i < out.size() && i < design.size(); ++i) {
    out[i] = to_2_14(normalize_axis_16_16(fvar->axes[i], design[i]));
  }
  if (avar) avar->map_normalized(out);
  return out;
}

std::vector<std::int32_t> normalized_variation_coords_16_16_for_design_coords(const FvarTable* fvar,
                                                                              const AvarTable* avar,
                                                                              std::span<const std::int32_t> design) {
  std::vector<std::int32_t> out;
  if (!fvar) return out;
  out.resize(fvar->axes.size());
  for (std::size_t i = 0; i < out.size() && i < design.size(); ++i) {
    out[i] = normalize_axis_16_16(fvar->axes[i], design[i]);
  }
  if (avar) {
    for (std::size_t i = 0; i < out.size() && i < avar->maps.size(); ++i) {
      const auto r = tt::segment_map_lookup(avar->maps[i], out[i]);
      out[i] = std::clamp<std::int32_t>(r.value_or(out[i]), -0x10000, 0x10000);
    }
  }
  return out;
}

std::vector<std::int32_t> design_variation_coords_for_named_instance(const FvarTable* fvar, std::size_t n) {
  std::vector<std::int32_t> out;
  if (!fvar) return out;
  const bool named = n >= 1 && n <= fvar->instances.size();
  for (std::size_t i = 0; i < fvar->axes.size(); ++i) {
    const auto& a = fvar->axes[i];
    if (!named) {
      out.push_back(a.default_value);
      continue;
    }
    const auto& c = fvar->instances[n - 1].coordinates;
    const std::int32_t v = i < c.size() ? c[i] : a.default_value;
    // An axis whose minimum exceeds its maximum clamps to its maximum:
    // the upper bound is applied last.
    out.push_back(std::min(std::max(v, a.min_value), a.max_value));
  }
  return out;
}

std::vector<std::int16_t> normalized_variation_coords_for_named_instance(const FvarTable* fvar,
                                                                         const AvarTable* avar, std::size_t n) {
  std::vector<std::int16_t> out;
  if (!fvar || n == 0 || n > fvar->instances.size()) return out;
  const auto& c = fvar->instances[n - 1].coordinates;
  const std::size_t count = std::min(c.size(), fvar->axes.size());
  for (std::size_t i = 0; i < count; ++i) out.push_back(to_2_14(normalize_axis_16_16(fvar->axes[i], c[i])));
  if (avar) avar->map_normalized(out);
  return out;
}

std::optional<std::string> named_instance_postscript_name(const std::vector<tt::NameRecord>& records,
                                                          const FvarTable* fvar, std::size_t n) {
  if (!fvar || n == 0 || n > fvar->instances.size()) return std::nullopt;
  std::optional<std::string> prefix;
  for (std::uint16_t id : {25, 16, 1}) {
    if ((prefix = tt::filtered_name_from_records(records, id, is_ascii_alnum))) break;
  }
  if (!prefix) return std::nullopt;
  if (prefix->size() > 91) prefix->resize(91);
  const auto& inst = fvar->instances[n - 1];
  if (inst.postscript_name_id) {
    if (auto ps = tt::name_string_from_records(records, *inst.postscript_name_id)) {
      return tt::limit_variation_postscript_name(*prefix, *ps);
    }
  }
  if (auto sub = tt::name_string_from_records(records, inst.subfamily_name_id)) {
    return tt::limit_variation_postscript_name(*prefix, *prefix + "-" + alnum_only(*sub));
  }
  std::string candidate = *prefix;
  const std::size_t axes = std::min(inst.coordinates.size(), fvar->axes.size());
  for (std::size_t i = 0; i < axes; ++i) {
    const auto& a = fvar->axes[i];
    if (inst.coordinates[i] == a.default_value) continue;
    candidate += "_" + tt::variation_coordinate_text(inst.coordinates[i]);
    for (int b = 24; b >= 0; b -= 8) {
      const auto c = static_cast<std::uint8_t>(a.tag >> b);
      if (is_ascii_alnum(c)) candidate.push_back(static_cast<char>(c));
    }
  }
  return tt::limit_variation_postscript_name(*prefix, candidate);
}

std::shared_ptr<FontData> FontData::make_shared(FontData data) {
  auto shared = std::make_shared<FontData>(std::move(data));
  shared->self_handle = shared;
  return shared;
}

std::shared_ptr<FontData> FontData::clone_with_variation_coordinates(
    const FontData& data, std::uint64_t face_index, std::vector<std::int32_t> design,
    std::vector<std::int16_t> normalized, std::vector<std::int32_t> fixed, bool is_variation_instance) {
  FontData copy = data;
  copy.face_index = face_index;
  copy.design_coords = std::move(design);
  copy.normalized_coords = std::move(normalized);
  copy.normalized_coords_fixed_copy = fixed;
  copy.normalized_coords_fixed = std::move(fixed);
  copy.is_variation_instance = is_variation_instance;
  copy.outline_cache.clear();
  return make_shared(std::move(copy));
}

std::shared_ptr<FontData> FontData::clone_for_independent_face(const FontData& data) {
  FontData copy = data;
  copy.initial_size = 0;
  copy.active_size = ActiveSize{};
  copy.outline_cache.clear();
  return make_shared(std::move(copy));
}

}  // namespace gastrel

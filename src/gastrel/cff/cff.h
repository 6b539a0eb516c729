// CFF and CFF2 outline tables: INDEX and DICT reading, the Top DICT values
// the engine uses, CID mapping, Private DICT subroutines and seed, font
// DICT selection, and the Type 2 charstring decoder that turns one glyph
// into an outline in font units.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gastrel/bytes.h"
#include "gastrel/error.h"
#include "gastrel/tt/glyf.h"
#include "gastrel/tt/varstore.h"
#include "gastrel/type1/metadata.h"

namespace gastrel {

namespace cff {

extern const std::array<std::string_view, 391> STANDARD_STRINGS;

// The glyph name a predefined PostScript encoding gives each code, empty
// where the code is unassigned.
using EncodingVector = std::array<std::string_view, 256>;
extern const EncodingVector STANDARD_ENCODING;
extern const EncodingVector ISO_LATIN1_ENCODING;
extern const EncodingVector EXPERT_ENCODING;

// One object of an INDEX, as a range of the table bytes.
struct Span {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

struct Index {
  std::vector<Span> objects;
  std::size_t end = 0;
};
FontResult<Index> read_index(Bytes table, std::size_t pos);
FontResult<Index> read_cff2_index(Bytes table, std::size_t pos);

struct DictNumber {
  std::int32_t integer = 0;
  std::int32_t fixed = 0;  // 16.16
  std::size_t next = 0;
};
FontResult<DictNumber> read_dict_number(Bytes dict, std::size_t pos);

struct TopDict {
  std::optional<std::uint32_t> charstrings_offset;
  std::optional<std::pair<std::int32_t, std::int32_t>> private_dict;  // size, offset
  std::optional<std::uint32_t> charset_offset;
  std::optional<std::uint32_t> fd_array_offset;
  std::optional<std::uint32_t> fd_select_offset;
  std::optional<std::uint32_t> vstore_offset;  // CFF2 only
  bool is_cid = false;
  std::int32_t ros_supplement = 0;
  std::optional<std::uint16_t> version, notice, full_name, family_name, weight, registry, ordering;
  std::int32_t italic_angle = 0;
  std::int16_t underline_position = -100;
  std::uint16_t underline_thickness = 50;
  bool has_entries = false;
  bool is_fixed_pitch = false;

  Type1FontInfo font_info(Bytes table, std::span<const Span> strings) const;
};
// `cff2` makes 22 to 24 operators, as CFF2 DICTs have them.
FontResult<TopDict> parse_top_dict(Bytes dict, bool cff2 = false);

std::optional<std::string> sid_string(std::uint32_t sid, Bytes table, std::span<const Span> strings);

struct CffCidInfo {
  std::vector<std::uint16_t> cids;
  std::optional<std::string> registry;
  std::optional<std::string> ordering;
  std::int32_t supplement = 0;
  bool operator==(const CffCidInfo&) const = default;
};
FontResult<std::optional<CffCidInfo>> cid_info(const TopDict& top, Bytes table, std::span<const Span> strings,
                                               std::size_t glyph_count);

FontResult<std::uint32_t> parse_cff_private_random_seed(Bytes table, const TopDict& top);

// The random operator's state; shared by every copy of a face, so updates
// from clones on different threads stay defined.
class RandomState {
 public:
  explicit RandomState(std::uint32_t v = 0) : value_(v) {}
  RandomState(const RandomState& o) : value_(o.load()) {}
  RandomState& operator=(const RandomState& o) {
    value_.store(o.load(), std::memory_order_relaxed);
    return *this;
  }
  std::uint32_t load() const { return value_.load(std::memory_order_relaxed); }
  // Returns the state before the step and advances it.
  std::uint32_t next();

 private:
  std::atomic<std::uint32_t> value_;
};

// Charstrings, subroutines and font DICT choice of one table.
struct Programs {
  std::vector<Span> charstrings;
  std::vector<Span> global_subrs;
  std::vector<std::vector<Span>> local_subrs;  // one list per font DICT
  std::vector<std::uint16_t> fd_select;        // font DICT by glyph; empty: font DICT 0
};

}  // namespace cff

struct CffTable {
  cff::Programs programs;
  std::vector<cff::Span> strings;
  cff::TopDict top;
  Type1FontInfo font_info;
  std::optional<cff::CffCidInfo> cid_info;
  std::uint32_t initial_random_seed = 0;
  mutable cff::RandomState random_state;
  std::uint64_t table_offset = 0;  // where the table lies in the face's bytes

  // `table` is the bytes the table was parsed from.
  FontResult<GlyphOutline> load_glyph(Bytes table, std::uint16_t glyph) const;
};

struct Cff2Table {
  cff::Programs programs;
  std::optional<tt::ItemVariationStore> vstore;
  std::vector<std::uint16_t> font_dict_vsindex;  // default vsindex of each font DICT
  mutable cff::RandomState random_state;
  std::uint64_t table_offset = 0;

  // coords: the face's normalised coordinates (2.14).
  FontResult<GlyphOutline> load_glyph(Bytes table, std::uint16_t glyph, std::span<const std::int16_t> coords) const;
};

FontResult<CffTable> parse_cff(Bytes table);
FontResult<Cff2Table> parse_cff2(Bytes table, std::uint64_t axis_count);

}  // namespace gastrel

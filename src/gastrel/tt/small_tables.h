// The small sfnt tables the face builder reads itself: head, gasp, vmtx,
// hdmx, kern, HVAR, MVAR, SVG and cvt. Optional tables come back absent
// (nullopt) when malformed; only head reports an error.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "gastrel/bytes.h"
#include "gastrel/error.h"
#include "gastrel/tt/varstore.h"

namespace gastrel::tt {

struct HeadTable {
  std::uint16_t units_per_em = 0;
  std::int16_t x_min = 0;
  std::int16_t y_min = 0;
  std::int16_t x_max = 0;
  std::int16_t y_max = 0;
  std::int16_t index_to_loc_format = 0;
  std::uint16_t flags = 0;
  std::uint16_t mac_style = 0;
  std::uint16_t lowest_rec_ppem = 0;
};

struct GaspRange {
  std::uint16_t max_ppem;
  std::uint16_t behavior;
  bool operator==(const GaspRange&) const = default;
};

struct GaspTable {
  std::uint16_t version = 0;
  std::vector<GaspRange> ranges;
};

struct LongVerMetric {
  std::uint16_t advance_height;
  std::int16_t tsb;
};

struct VmtxTable {
  std::vector<LongVerMetric> long_metrics;
  std::vector<std::int16_t> top_side_bearings;

  // The glyph's advance height (past the long metrics the last one's; 0
  // without any) and top side bearing (0 past both arrays).
  LongVerMetric get(std::size_t glyph) const;
};

struct HdmxRecord {
  std::uint8_t ppem;
  std::vector<std::uint8_t> widths;
};

struct HdmxTable {
  std::vector<HdmxRecord> records;
};

struct KernPair {
  std::uint16_t left;
  std::uint16_t right;
  std::int16_t value;
  bool operator==(const KernPair&) const = default;
};

struct DeltaSetEntry {
  std::uint16_t outer;
  std::uint16_t inner;
};

struct HvarTable {
  ItemVariationStore store;
  std::optional<std::vector<DeltaSetEntry>> advance_map;
};

struct MvarValueRecord {
  std::uint32_t tag;
  std::uint16_t outer;
  std::uint16_t inner;
};

struct MvarTable {
  ItemVariationStore store;
  std::vector<MvarValueRecord> records;
};

struct SvgDocumentRecord {
  Bytes document;  // a view into the table's one copy
  std::uint16_t start_glyph;
  std::uint16_t end_glyph;
};

struct SvgTable {
  std::uint16_t version = 0;
  std::vector<SvgDocumentRecord> documents;
  std::shared_ptr<const std::vector<std::uint8_t>> storage;
};

FontResult<HeadTable> parse_head(Bytes table);

// The head fields the face builder keeps, from a table of at least 54 bytes;
// the public head record reads these and the rest.
template <class Head>
void read_head_fields(Bytes t, Head& h) {
  h.flags = be16_at(t, 16);
  h.units_per_em = be16_at(t, 18);
  h.x_min = be16s_at(t, 36);
  h.y_min = be16s_at(t, 38);
  h.x_max = be16s_at(t, 40);
  h.y_max = be16s_at(t, 42);
  h.mac_style = be16_at(t, 44);
  h.lowest_rec_ppem = be16_at(t, 46);
  h.index_to_loc_format = be16s_at(t, 50);
}

// gasp is read from its offset to the end of the data.
std::optional<GaspTable> parse_gasp(Bytes from_offset);
VmtxTable parse_vmtx(Bytes table, std::uint16_t num_long, std::uint16_t num_glyphs);
std::optional<HdmxTable> parse_hdmx(Bytes table, std::uint16_t num_glyphs);
std::optional<std::vector<KernPair>> parse_kern(Bytes table);
std::optional<HvarTable> parse_hvar(Bytes table, std::uint64_t axis_count);
std::optional<MvarTable> parse_mvar(Bytes table, std::uint64_t axis_count);
std::optional<SvgTable> parse_svg(Bytes table);
std::optional<std::vector<std::int16_t>> parse_cvt(Bytes table);

}  // namespace gastrel::tt

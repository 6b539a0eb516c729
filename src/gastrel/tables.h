// FontData: the parsed tables of one face in sfnt shape, shared between a
// face, its copies, its glyph-loading state and its autohinter globals.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "gastrel/error.h"
#include "gastrel/tt/cmap.h"
#include "gastrel/tt/directory.h"
#include "gastrel/tt/metrics.h"
#include "gastrel/tt/name.h"
#include "gastrel/tt/os2.h"
#include "gastrel/tt/post.h"

namespace gastrel {

using tt::CmapTable;
using tt::HheaTable;
using tt::HmtxTable;
using tt::MaxpTable;
using tt::NameTable;
using tt::Os2Table;
using tt::PostTable;
using tt::VheaTable;

// Tables whose readers are not built yet: faces hold them absent.
struct FvarTable {};
struct AvarTable {};
struct GvarTable {};
struct GaspTable {};
struct HvarTable {};
struct MvarTable {};
struct VmtxTable {};
struct HdmxTable {};
struct SbitTable {};
struct SbixTable {};
struct SvgTable {};
struct CffTable {};
struct Cff2Table {};
struct GlyphOutline {};
// The active size as the interpreter and the glyph loaders see it.
struct ActiveSize {};

struct KernPair {
  std::uint16_t left;
  std::uint16_t right;
  std::int16_t value;
};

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

struct FontData {
  std::vector<std::uint8_t> font_bytes;
  std::vector<tt::TableRecord> table_records;
  CmapTable cmap;
  std::optional<FvarTable> fvar;
  std::optional<AvarTable> avar;
  std::optional<GvarTable> gvar;
  std::optional<FontError> gvar_error;
  std::vector<std::int32_t> design_coords;
  std::vector<std::int16_t> normalized_coords;
  std::vector<std::int32_t> normalized_coords_fixed;
  std::vector<std::int32_t> normalized_coords_fixed_copy;
  std::optional<GaspTable> gasp;
  std::optional<HvarTable> hvar;
  std::optional<MvarTable> mvar;
  HmtxTable hmtx;
  NameTable name;
  std::optional<PostTable> post;
  std::optional<VmtxTable> vmtx;
  std::optional<HdmxTable> hdmx;
  std::optional<std::vector<KernPair>> kern_pairs;
  std::optional<SbitTable> sbit;
  std::optional<SbixTable> sbix;
  std::optional<SvgTable> svg;
  std::optional<CffTable> cff;
  std::optional<Cff2Table> cff2;
  std::vector<std::uint8_t> loca_bytes;
  std::vector<std::uint8_t> glyf_bytes;
  std::optional<std::vector<std::uint8_t>> fpgm;
  std::optional<std::vector<std::uint8_t>> prep;
  std::optional<std::vector<std::int16_t>> cvt;
  // Unscaled outlines by glyph index; a face is used from one thread at a time.
  std::unordered_map<std::uint16_t, std::shared_ptr<const GlyphOutline>> outline_cache;
  // Set once, right after the data is made shared; weak so the data can be freed.
  std::weak_ptr<FontData> self_handle;
  std::optional<Os2Table> os2;
  std::uint64_t face_offset = 0;
  std::uint64_t face_index = 0;
  std::uint64_t face_count = 1;
  std::uint32_t interpreter_version = 40;
  float initial_size = 0;
  ActiveSize active_size;
  std::optional<VheaTable> vhea;
  HeadTable head;
  HheaTable hhea;
  MaxpTable maxp;
  bool is_variation_instance = false;
};

}  // namespace gastrel

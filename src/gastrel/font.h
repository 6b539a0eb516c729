// Font: one opened face over shared parsed data, with the records only some
// formats have, its names, its active size and its hinting state.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gastrel/bytes.h"
#include "gastrel/error.h"
#include "gastrel/tables.h"

namespace gastrel {

// Records of formats and subsystems whose readers are not built yet.
struct WinFntHeader {};
struct Type1FontInfo {};
struct Type1MmInfo {};
struct Type1PrivateDict {};
struct FaceGlobals {};
struct BdfPropertyEntry {};
struct SfntBdfTable {};
struct CidType1Info {};
struct PfrFont {};
struct BytecodeContextCache {};
struct RasterScratch {};
struct SizeMetrics {};

struct FaceKind {
  enum Variant : std::uint8_t { Sfnt, Bdf, Pcf, Pfr, CidType1, Type1, Type42, WinFnt };
  FaceKind(Variant variant = Sfnt, std::uint8_t is_fixed_pitch = 0)
      : variant(variant), is_fixed_pitch(is_fixed_pitch) {}
  Variant variant = Sfnt;
  std::uint8_t is_fixed_pitch = 0;  // CidType1, Type1 and Type42
  WinFntHeader winfnt;              // WinFnt
};

struct Type1EncodingInfo {
  enum Kind : std::uint8_t { Other = 0, Custom = 1, Standard = 2, IsoLatin1 = 3, Expert = 4 };
  Kind kind = Other;
  std::vector<std::optional<std::string>> codes;  // Custom: 256 glyph names by code
};

struct CharmapEntry {
  std::uint64_t index;
  std::uint32_t language;
  std::uint16_t platformID;
  std::uint16_t encodingID;
  std::uint16_t format;
  bool operator==(const CharmapEntry&) const = default;
};

class Font {
 public:
  Font(std::shared_ptr<FontData> data, FaceKind kind) : data(std::move(data)), kind(kind) {}

  // Opens one face from font bytes held in memory, detecting the format by content.
  static FontResult<Font> memory_face(Bytes bytes, std::uint64_t face_index, float initial_size);

  // An independent face over the same shared data.
  Font clone() const { return *this; }

  // A copy of one sfnt table's bytes, by tag.
  FontResult<std::vector<std::uint8_t>> load_sfnt_table(std::uint32_t tag) const;

  // The face's character maps as callers see them.
  std::vector<CharmapEntry> charmaps() const;

  std::shared_ptr<FontData> data;
  std::optional<Type1FontInfo> type1_info;
  std::optional<Type1EncodingInfo> type1_encoding;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> type1_glyphs;
  std::shared_ptr<const Type1MmInfo> mm;
  std::optional<std::vector<std::int32_t>> mm_weights;
  FaceGlobals autohint_globals;
  std::string family_name;
  std::string style_name;
  std::vector<BdfPropertyEntry> properties;
  std::optional<SfntBdfTable> sfnt_bdf;
  std::optional<CidType1Info> cid_info;
  std::optional<PfrFont> pfr_info;
  BytecodeContextCache bytecode_contexts;
  RasterScratch raster_scratch;
  FaceKind kind;
  std::optional<Type1PrivateDict> type1_private;
  std::int64_t default_charmap = 0;
  float initial_size = 0;
  SizeMetrics size_metrics;
  bool sbix_disabled = false;
  bool variation_active = false;
  bool italic = false;
  std::uint8_t load_mode = 0;
};

}  // namespace gastrel

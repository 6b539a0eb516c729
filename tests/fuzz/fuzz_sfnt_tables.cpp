// Runs format detection, the sfnt directory and collection reader, and every
// table parser on the same bytes: once on the tables the directory names,
// and once on the whole input taken as each table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz_util.h"
#include "gastrel/font.h"
#include "gastrel/tt/cmap.h"
#include "gastrel/tt/directory.h"
#include "gastrel/tt/metrics.h"
#include "gastrel/tt/name.h"
#include "gastrel/tt/os2.h"
#include "gastrel/tt/post.h"

using namespace gastrel;

namespace {

constexpr std::uint32_t SAMPLE_CODES[] = {0, 0x20, 0x41, 0x7F, 0xFF, 0x3000, 0xD7FF, 0xFFFE, 0xFFFF,
                                          0x10000, 0x1F600, 0x10FFFF, 0xFFFFFFFF};

void check_cmap(Bytes t) {
  auto cmap = tt::parse_cmap(t);
  if (!cmap) return;
  for (const auto& r : cmap->records) {
    switch (r.format) {
      case 4: FUZZ_CHECK(r.position < cmap->format4.size()); break;
      case 6: FUZZ_CHECK(r.position < cmap->format6.size()); break;
      case 12: FUZZ_CHECK(r.position < cmap->format12.size()); break;
      case 13: FUZZ_CHECK(r.position < cmap->format13.size()); break;
      default: FUZZ_CHECK(r.format == 14 && r.position < cmap->format14.size());
    }
  }
  for (const auto& f : cmap->format4) FUZZ_CHECK(!f.endCode.empty() && f.endCode.back() == 0xFFFF);
  for (std::uint32_t c : SAMPLE_CODES) {
    (void)cmap->char_index(c);
    for (const auto& f : cmap->format4) (void)f.char_index_in_segment(f.find_segment(c), c);
    for (const auto& f : cmap->format6) (void)f.char_index(c);
    for (const auto& f : cmap->format13) (void)f.char_index(c);
  }
  (void)tt::default_unicode_charmap_index(cmap->records);
}

void check_name(Bytes t) {
  auto name = tt::parse_name(t);
  if (!name) return;
  for (const auto& r : name->records) {
    FUZZ_CHECK(!r.bytes.empty());
    FUZZ_CHECK(r.bytes.data() >= name->storage->data() &&
               r.bytes.data() + r.bytes.size() <= name->storage->data() + name->storage->size());
  }
  (void)tt::family_name(name->records, true);
  (void)tt::subfamily_name(name->records, false);
}

void check_metrics(Bytes hhea_bytes, Bytes hmtx_bytes, Bytes maxp_bytes) {
  auto maxp = tt::parse_maxp(maxp_bytes);
  auto hhea = tt::parse_hhea(hhea_bytes);
  (void)tt::parse_vhea(hhea_bytes);
  if (!maxp || !hhea) return;
  auto hmtx = tt::parse_hmtx(hmtx_bytes, hhea->numberOfHMetrics, maxp->numGlyphs);
  if (!hmtx) return;
  FUZZ_CHECK(hmtx->long_metrics.size() + hmtx->left_side_bearings.size() == maxp->numGlyphs);
  (void)hmtx->get(0);
  (void)hmtx->get(0xFFFF);
}

void check_post(Bytes t) {
  auto post = tt::parse_post(t);
  if (!post) return;
  for (auto i : post->glyph_name_index) {
    if (i >= 258 && post->version == 0x00020000) FUZZ_CHECK(i - 258u < post->glyph_names.size());
  }
}

// Every property of a 'BDF ' table points at a NUL-terminated text.
void check_sfnt_bdf(Bytes t) {
  auto bdf = parse_sfnt_bdf_table(t);
  if (!bdf) return;
  for (const auto& strike : bdf->strikes) {
    for (const auto& p : strike.properties) {
      FUZZ_CHECK(std::strlen(p.name.c_str()) == p.name.view().size());
      if (p.text()) FUZZ_CHECK(p.c_string() && std::strlen(p.c_string()) == p.text()->view().size());
    }
  }
}

Bytes table(Bytes data, const std::vector<tt::TableRecord>& dir, const char (&tag)[5], bool to_end = false) {
  const auto* r = tt::find_table(dir, tt::make_tag(tag));
  if (!r || !fits(data, r->offset, r->length)) return {};
  return to_end ? data.subspan(r->offset) : data.subspan(r->offset, r->length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const Bytes data(bytes, size);
  auto face = Font::memory_face(data, 0, 12.0f);
  if (!face) (void)face.error().display();
  for (std::size_t index : {0, 1}) {
    auto at = tt::resolve_face_index(data, index);
    if (!at) continue;
    if (*at > data.size()) continue;
    auto dir = tt::parse_table_directory_at(data, static_cast<std::size_t>(*at));
    if (!dir) continue;
    FUZZ_CHECK(!dir->empty());
    check_cmap(table(data, *dir, "cmap"));
    check_name(table(data, *dir, "name"));
    check_post(table(data, *dir, "post"));
    (void)tt::parse_os2(table(data, *dir, "OS/2"));
    check_sfnt_bdf(table(data, *dir, "BDF "));
    check_metrics(table(data, *dir, "hhea"), table(data, *dir, "hmtx"), table(data, *dir, "maxp", true));
  }
  check_cmap(data);
  check_name(data);
  check_post(data);
  (void)tt::parse_os2(data);
  check_sfnt_bdf(data);
  check_metrics(data, data, data);
  return 0;
}

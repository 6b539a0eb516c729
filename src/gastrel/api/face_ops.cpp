// Operations on an open face: the active size and its snapshot, charmap
// choice, character size, text colour and the multiple-master axis count.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>

#include "gastrel/api/convert.h"
#include "gastrel/api/face.h"

namespace gastrel::api {

namespace {

// Applies caller changes to an open face and answers queries about it, reporting status as numbers
// with 0 for success. A charmap or size change goes to the shared `Font` first, then
// `render_fonts` is cleared, and the values mirrored in `GT_Face` are refreshed last. The size
// list's active handle decides whether a character size is accepted and which entry receives the
// new snapshot. Running out of memory during these two changes is caught and returned as a code.
constexpr std::array<std::string_view, 13> CHARMAP_TAGS = {"unic", "symb", "ADOB", "ADBE", "ADBC", "armn", "sjis",
                                                           "gb  ", "big5", "wans", "joha", "lat1", "lat2"};

// Packs big-endian, so "unic" becomes 0x756E6963. The cast to an unsigned byte keeps characters
// above 0x7F from sign-extending over the earlier ones.
std::uint32_t tag_of(std::string_view text) {
  std::uint32_t t = 0;
  for (char ch : text) t = (t << 8) | static_cast<std::uint8_t>(ch);
  return t;
}

// Null both when no handle is active and when the active handle matches no entry. Otherwise the
// pointer refers into `list.entries`.
GT_SizeEntry* active_entry(GT_SizeList& list) {
  if (!list.active) return nullptr;
  for (auto& e : list.entries) {
    if (e.handle() == *list.active) return &e;
  }
  return nullptr;
}

std::int32_t size_error_number(SizeRequestError e) {
  switch (e) {
    case SizeRequestError::ZeroExtent: return DIVISION_BY_ZERO;
    case SizeRequestError::OutOfRange: return INVALID_PIXEL_SIZE;
    case SizeRequestError::ZeroPpem: return INVALID_PPEM;
    case SizeRequestError::UnsupportedRequest: return UNIMPLEMENTED_FEATURE;
  }
  return UNIMPLEMENTED_FEATURE;
}

}  // namespace

void sync_active_size_state(GT_Face& face) {
  GT_SizeSnapshot snapshot = active_size_state(*face.face);
  // Copied before the move below, which may leave `snapshot` emptied.
  face.size_metrics = snapshot.metrics;
  GT_SizeEntry* entry = active_entry(*face.sizes);
  if (entry) entry->snapshot = std::move(snapshot);
  face.size_handle = entry ? entry->handle() : 0;
}

std::int32_t GT_Choose_Charmap(GT_Face& face, std::optional<std::string_view> encoding) try {
  if (!encoding || encoding->size() != 4) return 0;
  Font& font = face.face->font;
  std::int64_t index = 0;
  if (*encoding == "unic") {
    // For "unic" a Type 1 font keeps index 0 without a search of the cmap records.
    if (font.kind.variant != FaceKind::Type1) {
      const auto found = tt::default_unicode_charmap_index(font.data->cmap.records);
      if (!found) return INVALID_CHARMAP_HANDLE;
      index = static_cast<std::int64_t>(*found);
    }
  } else {
    // An unlisted tag is ignored and reported as success, while a listed tag that the face lacks
    // is an error.
    if (std::find(CHARMAP_TAGS.begin(), CHARMAP_TAGS.end(), *encoding) == CHARMAP_TAGS.end()) return 0;
    const std::uint32_t tag = tag_of(*encoding);
    const auto it = std::find_if(face.charmaps.begin(), face.charmaps.end(),
                                 [&](const GT_CharmapEntry& c) { return c.encoding == tag; });
    if (it == face.charmaps.end()) return INVALID_ARGUMENT;
    index = it - face.charmaps.begin();
    if (static_cast<std::size_t>(index) >= font.charmaps().size()) return INVALID_ARGUMENT;
  }
  font.default_charmap = index;
  face.face->render_fonts.clear();
  const std::size_t count = font.charmaps().size();
  // Index 0 with an empty charmap list, possible for Type 1, is reported as -1.
  face.charmap_index = static_cast<std::size_t>(index) < count && index < (std::int64_t{1} << 31)
                           ? static_cast<std::int32_t>(index)
                           : -1;
  return 0;
} catch (const std::bad_alloc&) {
  return OUT_OF_MEMORY;
}

std::int32_t GT_Apply_Char_Size(GT_Face& face, float points) try {
  std::int64_t size = 0;
  // Converts to 26.6 units, so 12.5 points become 800.
  const double scaled = static_cast<double>(points) * 64.0;
  if (std::isnan(scaled)) {
    size = 0;
  } else if (scaled >= 9.2233715e18) {
    size = std::numeric_limits<std::int64_t>::max();
  } else if (scaled <= -9.2233715e18) {
    size = std::numeric_limits<std::int64_t>::min();
  } else {
    size = static_cast<std::int64_t>(scaled);
  }
  if (!active_entry(*face.sizes)) return INVALID_SIZE_HANDLE;
  // Tested after truncation toward zero, so -0.001 points counts as 0 and passes.
  if (size < 0) return INVALID_ARGUMENT;
  const SizeRequest request{SizeRequestType::Nominal, size, size, 0, 0};
  if (auto done = face.face->font.request_size(request); !done) return size_error_number(done.error());
  face.face->render_fonts.clear();
  sync_active_size_state(face);
  return 0;
} catch (const std::bad_alloc&) {
  return OUT_OF_MEMORY;
}

void GT_Set_Foreground_Colour(GT_Face& face, std::uint32_t packed_rgb) {
  if (face.face->font.kind.variant != FaceKind::Sfnt) return;
  // Red comes from the lowest byte: 0x332211 is stored as the opaque 0xFF112233.
  const std::uint32_t red = packed_rgb & 0xFF, green = (packed_rgb >> 8) & 0xFF, blue = (packed_rgb >> 16) & 0xFF;
  *face.foreground_colour = 0xFF000000u | red << 16 | green << 8 | blue;
  *face.foreground_set = true;
}

std::optional<std::uint32_t> GT_Count_MM_Axes(const GT_Face& face) {
  const Font& font = face.face->font;
  if (std::string_view(font.font_format()) != "Type 1" || !font.mm) return std::nullopt;
  const std::size_t axes = font.mm->axes.size();
  // Guarantees that a returned count is covered by `mm_axis_names`.
  if (axes > 4 || font.mm->master_count > 16 || face.mm_axis_names.size() < axes) return std::nullopt;
  return static_cast<std::uint32_t>(axes);
}

const char* GT_Face_Format_Name(const GT_Face& face) { return face.face->font.font_format(); }

}  // namespace gastrel::api

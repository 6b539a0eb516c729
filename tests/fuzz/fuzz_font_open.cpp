// Opens a face with the named-instance bits taken from the input, then asks
// it for its summary, flags, charmaps and every kind of size request.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "gastrel/font.h"

using namespace gastrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  // The last byte (padding in a real font file) picks the named instance
  // (high nibble) and the face of a collection (low bits).
  const std::uint8_t pick = bytes[size - 1];
  const std::uint64_t index = (std::uint64_t(pick >> 4) << 16) | (pick & 0x03u);
  const Bytes data(bytes, size - 1);
  auto face = Font::memory_face(data, index, 12.0f);
  if (!face) {
    (void)face.error().display();
    return 0;
  }
  const FaceInfo info = face->face_info();
  FUZZ_CHECK(info.face_flags == face->face_flags());
  FUZZ_CHECK(info.face_index == index);
  FUZZ_CHECK(face->data->self_handle.lock() == face->data);
  // Type 1 faces list charmaps of their own, not cmap records.
  if (face->kind.variant != FaceKind::Type1) {
    for (const auto& c : face->charmaps()) FUZZ_CHECK(c.index < face->data->cmap.records.size());
  }
  // Faces of formats without character maps (Type 1, CID, FNT, PFR) keep 0.
  const bool sfnt_shaped = face->kind.variant == FaceKind::Sfnt || face->kind.variant == FaceKind::Type42;
  if (sfnt_shaped || !face->data->cmap.records.empty()) {
    FUZZ_CHECK(face->default_charmap < std::int64_t(face->data->cmap.records.size()));
  } else {
    FUZZ_CHECK(face->default_charmap == 0);
  }
  const std::int64_t sizes[] = {0, 19, 640, 1 << 20, -640, std::int64_t{1} << 40};
  for (std::uint8_t type = 0; type <= 4; ++type) {
    for (std::int64_t s : sizes) {
      const SizeMetrics before = face->size_metrics;
      const SizeRequest req{SizeRequestType(type), s, s / 2, type == 0 ? 96u : 0u, 72};
      if (!face->request_size(req)) FUZZ_CHECK(face->size_metrics == before);
    }
  }
  face->reset_size_to_undefined();
  FUZZ_CHECK(face->data->active_size == ActiveSize{});
  if (face->data->hvar) {
    const auto& coords = face->data->normalized_coords;
    for (std::uint16_t g = 0; g < 4; ++g) (void)face->data->hvar->store.item_delta(0, g, coords);
  }
  return 0;
}

#include "kestrine/codecs/ico/inspect.h"

#include "kestrine/codecs/bmp/inspect.h"
#include "kestrine/codecs/ico/dib.h"
#include "kestrine/codecs/png/inspect.h"

namespace kestrine::codecs::ico::inspect {

CodecResult<ImageInfo> inspect_icon_dib(Span p) {
  if (p.size() < DIB_HEADER_LEN)
    return std::unexpected(CodecError::need_more_data("truncated ICO DIB header", DIB_HEADER_LEN));
  auto g = icon_geometry(p);
  if (!g) return std::unexpected(std::move(g.error()));
  if (g->needed > p.size())
    return std::unexpected(CodecError::need_more_data("truncated ICO bitmap payload", g->needed));
  if (auto ok = check_icon_indices(p, *g); !ok) return std::unexpected(ok.error());
  ImageInfo info;
  info.format = ImageFormat::Ico;
  info.width = g->width;
  info.height = g->height;
  info.mode = ImageMode::Rgba8;
  info.bit_depth = static_cast<std::uint8_t>(g->bits);
  return info;
}

CodecResult<ImageInfo> inspect_cursor_dib(Span p) {
  auto file = cursor_bmp_file(p, true);
  if (!file) return std::unexpected(std::move(file.error()));
  auto info = bmp::inspect::inspect(*file);
  if (!info) return std::unexpected(terminalize(std::move(info.error())));
  return info;
}

CodecResult<ImageInfo> inspect(Span in) {
  auto entry = choose_entry(in, INSPECT_MESSAGES, nullptr);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto payload = entry_payload(in, entry->at);
  if (!payload) return std::unexpected(std::move(payload.error()));
  CodecResult<ImageInfo> info;
  std::string_view label = "ico_dib";
  if (png_payload(payload->bytes, true)) {
    info = png::inspect::inspect(payload->bytes);
    label = "ico_png";
  } else if (entry->cursor) {
    info = inspect_cursor_dib(payload->bytes);
    label = "ico_cur_dib";
  } else {
    info = inspect_icon_dib(payload->bytes);
  }
  if (!info)
    return std::unexpected(
        CodecError::at(terminalize(std::move(info.error())), payload->offset, label));
  info->format = ImageFormat::Ico;
  info->frame_count = 1;
  info->animated = false;
  info->hotspot = entry->cursor ? std::optional<Hotspot>(entry->hotspot) : std::nullopt;
  return info;
}

}  // namespace kestrine::codecs::ico::inspect

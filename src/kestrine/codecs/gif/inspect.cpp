#include <algorithm>
#include <cstring>

#include "common/checked.h"
#include "kestrine/codecs/gif/decode.h"
#include "kestrine/codecs/gif/inspect.h"

namespace kestrine::codecs::gif {

namespace {

template <class T>
std::unexpected<CodecError> fail_at(CodecResult<T>& r, std::uint64_t offset, std::string_view label) {
  return std::unexpected(CodecError::at(std::move(r.error()), offset, label));
}

ImagePalette palette_with_alpha(std::span<const std::uint8_t> table, bool transparent,
                                std::uint8_t index) {
  ImagePalette p;
  p.rgb.assign(table.begin(), table.end());
  if (transparent && index < table.size() / 3) {
    p.alpha.assign(table.size() / 3, 255);
    p.alpha[index] = 0;
  }
  return p;
}

// The first image's mode, depth and palette under the decoder's rules: a
// grey-ramp table without pending transparency decodes as grey.
void describe_first_image(ImageInfo& info, std::optional<std::span<const std::uint8_t>> table,
                          std::uint8_t depth, bool transparent, std::uint8_t index) {
  info.bit_depth = depth;
  if (!table || (!transparent && is_grey_ramp(*table))) {
    info.mode = ImageMode::L8;
    return;
  }
  info.mode = ImageMode::P8;
  info.palette = palette_with_alpha(*table, transparent, index);
  if (!info.palette->alpha.empty()) info.source.alpha_mode = AlphaMode::Keyed;
}

}  // namespace

namespace inspect {

CodecResult<ImageInfo> inspect(std::span<const std::uint8_t> data) {
  Input in(data, 6);
  auto screen_w = in.read_u16();
  if (!screen_w) return fail(screen_w);
  auto screen_h = in.read_u16();
  if (!screen_h) return fail(screen_h);
  auto flags = in.read_u8();
  if (!flags) return fail(flags);
  if (auto ok = in.skip(2); !ok) return fail(ok);
  auto global_table = read_color_table(in, *flags);
  if (!global_table) return fail(global_table);
  const auto global = *global_table;
  const std::uint8_t global_depth = global ? (*flags & 7) + 1 : 8;

  ImageInfo info;
  info.format = ImageFormat::Gif;
  info.source.byte_order = ByteOrder::NotApplicable;
  std::uint32_t frames = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
  std::uint8_t pending_packed = 0;
  std::uint8_t pending_index = 0;
  bool resync = false;
  bool complete = false;
  while (true) {
    if (in.at_end()) {
      if (frames == 0)
        return std::unexpected(
            CodecError::need_more_data("GIF contains no image frame", in.position() + 1));
      break;
    }
    const std::uint8_t marker = *in.read_u8();
    if (marker == EXTENSION) {
      auto label = in.read_u8();
      if (!label) return fail(label);
      if (*label == GRAPHIC_CONTROL) {
        auto g = read_graphic_control(in);
        if (!g) return fail(g);
        pending_packed = g->transparent ? 1 : 0;
        pending_index = g->transparent_index;
        // Unlike the decoder, a regular block does not switch tolerance off.
        if (g->had_extra_sub_blocks) resync = true;
      } else if (auto ok = in.skip_sub_blocks(); !ok) {
        return fail(ok);
      }
    } else if (marker == IMAGE) {
      auto rect = read_rectangle(in);
      if (!rect) return fail(rect);
      const auto [left, top, width, height] = *rect;
      auto packed = in.read_u8();
      if (!packed) return fail(packed);
      auto table = read_color_table(in, *packed);
      if (!table) return fail(table);
      const auto local = *table;
      if (frames == 0)
        describe_first_image(info, local ? local : global,
                             local ? static_cast<std::uint8_t>((*packed & 7) + 1) : global_depth,
                             (pending_packed & 1) != 0, pending_index);
      right = std::max<std::uint32_t>(right, std::uint32_t{left} + width);
      bottom = std::max<std::uint32_t>(bottom, std::uint32_t{top} + height);
      info.width = std::max<std::uint32_t>(*screen_w, right);
      info.height = std::max<std::uint32_t>(*screen_h, bottom);
      if (std::uint64_t{info.width} * info.height > MAX_PIXELS)
        return std::unexpected(CodecError::dimensions(BOMB_MESSAGE));
      if (auto ok = in.skip(1); !ok) return fail(ok);
      ++frames;
      pending_packed = 0;
      pending_index = 0;
      resync = false;
      // Image data cut short still counts the image; the walk is incomplete.
      if (!in.skip_sub_blocks()) break;
    } else if (marker == TRAILER) {
      complete = true;
      break;
    } else if (!resync) {
      return std::unexpected(CodecError::malformed("unknown GIF block marker"));
    }
  }
  if (frames == 0) return std::unexpected(CodecError::malformed("GIF contains no image frame"));
  info.frame_count = frames;
  info.frame_count_complete = complete;
  info.container_complete = complete;
  info.animated = frames >= 2;
  return info;
}

CodecResult<std::uint64_t> measure(std::span<const std::uint8_t> data) {
  if (auto ok = check_signature(data); !ok) return fail(ok);
  Input in(data, 6);
  if (auto screen = read_screen_descriptor(in); !screen) return fail(screen);

  std::uint64_t image_bytes = 0;
  while (true) {
    const std::uint64_t at = in.position();
    auto marker = in.read_u8();
    if (!marker) return fail_at(marker, at, "gif_block");
    const std::uint64_t after = in.position();
    if (*marker == EXTENSION) {
      auto label = in.read_u8();
      if (!label) return fail_at(label, after, "gif_extension");
      if (auto ok = in.skip_sub_blocks(); !ok) return fail_at(ok, after, "gif_extension");
    } else if (*marker == IMAGE) {
      if (auto ok = in.skip(8); !ok) return fail_at(ok, after, "gif_image");
      auto packed = in.read_u8();
      if (!packed) return fail_at(packed, after, "gif_image");
      if (auto t = read_color_table(in, *packed); !t) return fail_at(t, after, "gif_image");
      const std::uint64_t code_size_at = in.position();
      if (auto s = in.read_u8(); !s) return fail_at(s, code_size_at, "gif_image_data");
      auto payload = in.skip_sub_blocks();
      if (!payload) return fail_at(payload, code_size_at, "gif_image_data");
      image_bytes = common::saturating_add<std::uint64_t>(image_bytes, *payload);
    } else if (*marker == TRAILER) {
      return in.position() - std::min(image_bytes, in.position());
    } else {
      return std::unexpected(CodecError::malformed("unknown GIF block marker"));
    }
  }
}

}  // namespace inspect

}  // namespace kestrine::codecs::gif

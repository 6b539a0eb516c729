#include <algorithm>
#include <cstring>

#include "common/alloc.h"
#include "kestrine/codecs/gif/decode.h"

namespace kestrine::codecs::gif {

namespace {

constexpr std::uint8_t DISPOSAL_MAP[8] = {0, 1, 2, 3, 4, 4, 4, 4};
constexpr std::uint8_t NETSCAPE[11] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};

Bytes copy(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

}  // namespace

bool is_grey_ramp(std::span<const std::uint8_t> table) {
  if (table.size() % 3 != 0) return false;
  const std::size_t entries = std::min<std::size_t>(table.size() / 3, 256);
  for (std::size_t i = 0; i < entries; ++i)
    if (table[3 * i] != i || table[3 * i + 1] != i || table[3 * i + 2] != i) return false;
  return true;
}

CodecResult<GraphicControl> read_graphic_control(Input& input) {
  auto size = input.read_u8();
  if (!size) return fail(size);
  auto packed = input.read_u8();
  if (!packed) return fail(packed);
  auto delay = input.read_u16();
  if (!delay) return fail(delay);
  auto index = input.read_u8();
  if (!index) return fail(index);
  auto t = input.read_u8();
  if (!t) return fail(t);
  if (*t != 0) {
    if (auto ok = input.skip(*t); !ok) return fail(ok);
    if (auto ok = input.skip_sub_blocks(); !ok) return fail(ok);
  }
  GraphicControl g;
  g.transparent = (*packed & 1) != 0;
  g.transparent_index = *index;
  g.disposal_raw = (*packed >> 2) & 7;
  g.disposal = DISPOSAL_MAP[g.disposal_raw];
  g.delay = *delay;
  g.had_extra_sub_blocks = *t != 0;
  g.block_size_not_four = *size != 4;
  return g;
}

CodecResult<DecodedGifImage> decode_image(Input& input,
                                          std::optional<std::span<const std::uint8_t>> global_table,
                                          bool transparent, std::uint8_t transparent_index,
                                          SequenceDecodeBudget* budget, const WorkToken* token) {
  auto rect = read_rectangle(input);
  if (!rect) return fail(rect);
  const auto [left, top, width, height] = *rect;
  if (width == 0 || height == 0)
    return std::unexpected(CodecError::dimensions("GIF frame dimensions must be nonzero"));
  const std::uint64_t pixel_count = std::uint64_t{width} * height;
  if (pixel_count > MAX_PIXELS) return std::unexpected(CodecError::dimensions(BOMB_MESSAGE));
  auto packed = input.read_u8();
  if (!packed) return fail(packed);
  auto local = read_color_table(input, *packed);
  if (!local) return fail(local);
  const auto table = *local ? *local : global_table;
  const bool grey = !table || (!transparent && is_grey_ramp(*table));
  if (budget)
    if (auto ok = budget->reserve_later_frame(width, height); !ok)
      return std::unexpected(CodecError::from_image_error(std::move(ok.error())));
  auto min_code_size = input.read_u8();
  if (!min_code_size) return fail(min_code_size);
  auto payload = input.read_sub_blocks();
  if (!payload) return fail(payload);
  auto indices = decode_lzw(*payload, *min_code_size, static_cast<std::size_t>(pixel_count), token);
  if (!indices) return fail(indices);
  payload->clear();
  payload->shrink_to_fit();
  const bool interlaced = (*packed & 0x40) != 0;
  if (interlaced) {
    auto rows = deinterlace(*indices, width, height);
    if (!rows) return fail(rows);
    indices = std::move(rows);
  }

  DecodedGifImage out;
  out.left = left;
  out.top = top;
  out.interlaced = interlaced;
  DecodedImage& img = out.image;
  img.width = width;
  img.height = height;
  img.color_type = ColorType::L8;
  img.source.byte_order = ByteOrder::NotApplicable;
  if (transparent) img.source.alpha_mode = AlphaMode::Keyed;
  if (grey) {
    img.mode = ImageMode::L8;
  } else {
    img.mode = ImageMode::P8;
    const std::size_t largest = *std::max_element(indices->begin(), indices->end());
    const std::size_t entries = std::max(table->size() / 3, largest + 1);
    ImagePalette palette;
    palette.rgb.assign(table->begin(), table->begin() + static_cast<std::ptrdiff_t>(
                                                            std::min(table->size(), 3 * entries)));
    palette.rgb.resize(3 * entries, 0);
    if (transparent && transparent_index < entries) {
      palette.alpha.assign(entries, 255);
      palette.alpha[transparent_index] = 0;
    }
    img.palette = std::move(palette);
  }
  img.pixels = std::move(*indices);
  return out;
}

namespace {

// Puts the first image at its offset on a canvas of the size inspection
// reports, so an opened file's size and pixels agree. The rest of the canvas
// takes the image's transparent entry, else the screen's background entry,
// else entry 0.
CodecResult<void> place_on_canvas(DecodedImage& img, std::uint32_t left, std::uint32_t top,
                                  std::uint32_t canvas_w, std::uint32_t canvas_h,
                                  std::uint8_t background) {
  if (canvas_w == img.width && canvas_h == img.height) return {};
  const std::uint64_t count = std::uint64_t{canvas_w} * canvas_h;
  if (count > MAX_PIXELS) return std::unexpected(CodecError::dimensions(BOMB_MESSAGE));
  std::uint8_t fill = 0;
  const std::size_t entries = img.palette ? img.palette->rgb.size() / 3 : 256;
  if (img.palette && !img.palette->alpha.empty()) {
    const auto& a = img.palette->alpha;
    fill = static_cast<std::uint8_t>(std::find(a.begin(), a.end(), 0) - a.begin());
  } else if (background < entries) {
    fill = background;
  }
  auto canvas = common::try_zeroed<std::uint8_t>(static_cast<std::size_t>(count));
  if (!canvas) return std::unexpected(CodecError::dimensions("GIF canvas does not fit in memory"));
  if (fill != 0) std::fill(canvas->begin(), canvas->end(), fill);
  for (std::uint32_t y = 0; y < img.height; ++y)
    std::memcpy(canvas->data() + (std::size_t{top} + y) * canvas_w + left,
                img.pixels.data() + std::size_t{y} * img.width, img.width);
  img.pixels = std::move(*canvas);
  img.width = canvas_w;
  img.height = canvas_h;
  return {};
}

}  // namespace

namespace decode {

CodecResult<GifDecoded> decode(std::span<const std::uint8_t> data, const WorkToken* token) {
  if (auto ok = check_cancelled(token); !ok) return fail(ok);
  if (auto ok = check_signature(data); !ok) return fail(ok);
  Input in(data, 6);
  auto screen = read_screen_descriptor(in);
  if (!screen) return fail(screen);
  const auto global = screen->global_table;

  // Later images are decoded to check them and dropped at once; the screen
  // size, offsets, delays and loop count do not reach a still image.
  std::optional<DecodedImage> first;
  std::uint32_t first_left = 0, first_top = 0;
  std::uint32_t canvas_w = screen->width, canvas_h = screen->height;
  std::vector<MetadataEntry> metadata;
  std::vector<OpaqueBlock> opaque;
  std::vector<Diagnostic> diagnostics;
  GraphicControl pending;
  bool resync = false;
  SequenceDecodeBudget budget;
  budget.format = ImageFormat::Gif;

  while (true) {
    if (auto ok = check_cancelled(token); !ok) return fail(ok);
    const std::uint64_t marker_at = in.position();
    auto marker = in.read_u8();
    if (!marker) return std::unexpected(CodecError::at(std::move(marker.error()), marker_at, "gif_block"));
    if (*marker == IMAGE) {
      auto image = decode_image(in, global, pending.transparent, pending.transparent_index,
                                first ? &budget : nullptr, token);
      if (!image) return std::unexpected(CodecError::at(std::move(image.error()), marker_at + 1, "gif_image"));
      canvas_w = std::max(canvas_w, image->left + image->image.width);
      canvas_h = std::max(canvas_h, image->top + image->image.height);
      if (!first) {
        first = std::move(image->image);
        first_left = image->left;
        first_top = image->top;
      }
      pending = GraphicControl{};
      resync = false;
    } else if (*marker == EXTENSION) {
      auto label = in.read_u8();
      if (!label) return fail(label);
      const std::uint64_t body = in.position();
      if (*label == GRAPHIC_CONTROL) {
        auto g = read_graphic_control(in);
        if (!g) return fail(g);
        pending = *g;
        resync = g->had_extra_sub_blocks;
        if (g->block_size_not_four) {
          Diagnostic d;
          d.offset = marker_at;
          d.code = "gif_graphic_control";
          d.diagnostic_class = DiagnosticClass::Container;
          d.format = ImageFormat::Gif;
          diagnostics.push_back(d);
        }
        continue;
      }
      bool keep = true;
      if (*label == APPLICATION) {
        auto n = in.read_u8();
        if (!n) return fail(n);
        auto id = in.read_bytes(*n);
        if (!id) return fail(id);
        auto app = in.read_sub_blocks();
        if (!app) return fail(app);
        // The looping extension only drives playback, which a still decode drops.
        keep = !(*n == 11 && std::memcmp(id->data(), NETSCAPE, 11) == 0);
      } else if (auto ok = in.skip_sub_blocks(); !ok) {
        return fail(ok);
      }
      if (!keep) continue;
      Bytes raw = copy(data.subspan(body, in.position() - body));
      if (*label == APPLICATION || *label == 0xFE || *label == 0x01)
        metadata.push_back(MetadataEntry{Bytes{*label}, std::move(raw)});
      else
        opaque.push_back(OpaqueBlock{Bytes{*label}, std::move(raw), 1});
    } else if (*marker == TRAILER) {
      break;
    } else if (!resync) {
      return std::unexpected(CodecError::malformed("unknown GIF block marker"));
    }
  }
  if (!first) return std::unexpected(CodecError::malformed("GIF contains no image frame"));
  if (auto ok = place_on_canvas(*first, first_left, first_top, canvas_w, canvas_h,
                                screen->background);
      !ok)
    return fail(ok);
  GifDecoded out;
  out.image = std::move(*first).with_metadata(std::move(metadata)).with_opaque_blocks(std::move(opaque));
  out.consumed = in.position();
  out.diagnostics = std::move(diagnostics);
  return out;
}

}  // namespace decode

}  // namespace kestrine::codecs::gif

#include "kestrine/codecs/bmp/decode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "common/alloc.h"
#include "common/checked.h"
#include "common/format.h"
#include "kestrine/codecs/bmp/swizzle.h"
#include "kestrine/codecs/byte_order.h"

namespace kestrine::codecs::bmp {

namespace {

constexpr std::size_t COPY_PIECE = 1'024;

CodecError in_context(CodecError e, std::uint64_t at, std::string_view label) {
  return CodecError::at(std::move(e), at, label);
}

CodecError no_memory() { return CodecError::dimensions("BMP image does not fit in memory"); }

struct Header {
  std::uint32_t data_offset = 0;
  std::uint32_t size = 0;  // DIB header size
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint16_t bits = 0;
  std::uint32_t compression = 0;
  std::uint32_t colours = 0;
  std::size_t entry_size = 3;
  std::size_t cursor = 0;  // just past the last field read
};

// A 2-byte unsigned, 4-byte unsigned (4) or 4-byte signed (-4) field as its bits.
CodecResult<std::uint32_t> read_field(Span in, std::size_t at, int kind) {
  if (kind == 2) {
    auto v = le_u16(in, at);
    if (!v) return std::unexpected(std::move(v.error()));
    return *v;
  }
  if (kind == 4) return le_u32(in, at);
  auto v = le_i32(in, at);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint32_t>(*v);
}

// The file header and the DIB header up to the colour count, every field
// read before any is tested.
CodecResult<Header> read_header(Span in) {
  if (auto ok = check_signature(in); !ok) return std::unexpected(ok.error());
  Header hd;
  for (std::size_t at : {std::size_t{2}, std::size_t{10}, std::size_t{14}}) {
    auto v = le_u32(in, at);
    if (!v) return std::unexpected(std::move(v.error()));
    if (at == 10) hd.data_offset = *v;
    if (at == 14) hd.size = *v;
  }
  if (hd.size == 12) {
    std::array<std::uint16_t, 4> v{};  // width, height, planes, bits
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto f = le_u16(in, 18 + 2 * i);
      if (!f) return std::unexpected(std::move(f.error()));
      v[i] = *f;
    }
    hd.width = v[0];
    hd.height = v[1];
    hd.bits = v[3];
    hd.cursor = 26;
    return hd;
  }
  if (hd.size < 40)
    return std::unexpected(in_context(
        CodecError::unsupported(common::format("unsupported BMP DIB header size {}", hd.size)), 14,
        "bmp_dib_header"));
  // width, height, planes, bits, compression, image size, two resolutions,
  // colours used, important colours: 2 unsigned 16-bit, 4 unsigned 32-bit,
  // -4 signed 32-bit
  constexpr std::array<int, 10> FIELDS = {-4, -4, 2, 2, 4, 4, -4, -4, 4, 4};
  std::size_t at = 18;
  for (std::size_t i = 0; i < FIELDS.size(); ++i) {
    CodecResult<std::uint32_t> f = read_field(in, at, FIELDS[i]);
    if (!f) return std::unexpected(std::move(f.error()));
    const std::uint32_t v = *f;
    if (i == 0) hd.width = static_cast<std::int32_t>(v);
    if (i == 1) hd.height = static_cast<std::int32_t>(v);
    if (i == 3) hd.bits = static_cast<std::uint16_t>(v);
    if (i == 4) hd.compression = v;
    if (i == 8) hd.colours = v;
    at += FIELDS[i] == 2 ? 2 : 4;
  }
  hd.entry_size = 4;
  hd.cursor = at;
  return hd;
}

struct Masks {
  std::uint32_t red = 0, green = 0, blue = 0, alpha = 0;
};

CodecResult<Masks> read_masks(Span in, Header& hd) {
  if (hd.compression != 3) {
    if (hd.bits == 16) return Masks{0x7C00, 0x03E0, 0x001F, 0};
    return Masks{};
  }
  hd.cursor = MASKS_AT;
  std::array<std::uint32_t, 4> m{};
  const std::size_t count = hd.size >= 56 && hd.bits == 32 ? 4 : 3;
  for (std::size_t i = 0; i < count; ++i) {
    auto v = le_u32(in, hd.cursor);
    if (!v) return std::unexpected(std::move(v.error()));
    m[i] = *v;
    hd.cursor += 4;
  }
  if (m[0] == 0 || m[1] == 0 || m[2] == 0)
    return std::unexpected(in_context(CodecError::unsupported("unsupported BMP bitfields layout"),
                                      MASKS_AT, "bmp_bitfields"));
  return Masks{m[0], m[1], m[2], m[3]};
}

// Exactly `count` entries from `at` on.
CodecResult<PaletteView> read_palette(Span in, std::uint64_t at, std::uint64_t count,
                                      std::size_t entry_size) {
  const std::uint64_t fit = at > in.size() ? 0 : (in.size() - at) / entry_size;
  if (fit < count) {
    const std::uint64_t entry_at = at + fit * entry_size;
    return std::unexpected(in_context(
        CodecError::need_more_data("truncated BMP palette", entry_at + entry_size), entry_at,
        "bmp_palette"));
  }
  return PaletteView{in.subspan(at, count * entry_size), entry_size};
}

// One channel's shift and width, and for narrow channels the scale table.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  std::array<std::uint8_t, 128> scale{};

  explicit Channel(std::uint32_t m) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    bits = std::popcount(m);
    if (bits < 8)
      for (std::uint32_t x = 0; x < (1u << bits); ++x)
        scale[x] = static_cast<std::uint8_t>(x * 255 / ((1u << bits) - 1));
  }
  std::uint8_t operator()(std::uint32_t v) const {
    const std::uint32_t x = (v & mask) >> shift;
    if (bits >= 8) return static_cast<std::uint8_t>(x >> (bits - 8));
    // A mask with gaps can spread its bits wider than their count.
    if (x < (1u << bits)) return scale[x];
    return static_cast<std::uint8_t>(std::uint64_t{x} * 255 / ((1u << bits) - 1));
  }
};

using RowConverter = void (*)(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w,
                              const Channel* ch);

void copy_row(const std::uint8_t* s, std::uint8_t* d, std::uint32_t n, const Channel*) {
  std::memcpy(d, s, n);
}
void unpack_1bit(const std::uint8_t* s, std::uint8_t* d, std::uint32_t w, const Channel*) {
  for (std::uint32_t x = 0; x < w; ++x) d[x] = (s[x / 8] >> (7 - x % 8)) & 1;
}
void unpack_4bit(const std::uint8_t* s, std::uint8_t* d, std::uint32_t w, const Channel*) {
  for (std::uint32_t x = 0; x < w; ++x) d[x] = x % 2 == 0 ? s[x / 2] >> 4 : s[x / 2] & 0x0F;
}
void bgr_row(const std::uint8_t* s, std::uint8_t* d, std::uint32_t w, const Channel*) {
  swap_red_blue3(s, d, w);
}
void bgrx_row(const std::uint8_t* s, std::uint8_t* d, std::uint32_t w, const Channel*) {
  bgrx_to_rgb(s, d, w);
}
void fields16_row(const std::uint8_t* s, std::uint8_t* d, std::uint32_t w, const Channel* ch) {
  for (std::uint32_t x = 0; x < w; ++x, s += 2, d += 3) {
    const std::uint32_t v = le16(s);
    d[0] = ch[0](v);
    d[1] = ch[1](v);
    d[2] = ch[2](v);
  }
}
void fields32_row(const std::uint8_t* s, std::uint8_t* d, std::uint32_t w, const Channel* ch) {
  for (std::uint32_t x = 0; x < w; ++x, s += 4, d += 3) {
    const std::uint32_t v = le32(s);
    d[0] = ch[0](v);
    d[1] = ch[1](v);
    d[2] = ch[2](v);
  }
}
void fields32_alpha_row(const std::uint8_t* s, std::uint8_t* d, std::uint32_t w,
                        const Channel* ch) {
  for (std::uint32_t x = 0; x < w; ++x, s += 4, d += 4) {
    const std::uint32_t v = le32(s);
    d[0] = ch[0](v);
    d[1] = ch[1](v);
    d[2] = ch[2](v);
    d[3] = ch[3](v);
  }
}

struct RawLayout {
  RowConverter convert;
  std::size_t out_row;
};

RawLayout raw_layout(const Header& hd, ImageMode mode, std::uint32_t w) {
  switch (hd.bits) {
    case 1:
      if (mode == ImageMode::L1) return {copy_row, (std::size_t{w} + 7) / 8};
      return {unpack_1bit, w};
    case 4: return {unpack_4bit, w};
    case 8: return {copy_row, w};
    case 16: return {fields16_row, std::size_t{w} * 3};
    case 24: return {bgr_row, std::size_t{w} * 3};
    default: break;
  }
  if (hd.compression != 3) return {bgrx_row, std::size_t{w} * 3};
  if (mode == ImageMode::Rgba8) return {fields32_alpha_row, std::size_t{w} * 4};
  return {fields32_row, std::size_t{w} * 3};
}

// Raw rows, read in place once their whole extent is known to be present.
CodecResult<Bytes> decode_raw(Span in, const Header& hd, ImageMode mode, const Masks& masks,
                              std::uint32_t w, std::uint32_t h, const WorkToken* token) {
  const std::uint64_t stride = row_stride(hd.bits, w);
  const std::uint64_t size = stride * h;
  const std::uint64_t off = hd.data_offset;
  if (off > in.size() || in.size() - off < size)
    return std::unexpected(in_context(
        CodecError::need_more_data("truncated BMP pixel data", off + size), off, "bmp_pixels"));
  // The rows are read in place; the work checks follow the pieces a copy would take.
  if (token)
    for (std::uint64_t done = 0; done < size; done += COPY_PIECE)
      if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  const RawLayout layout = raw_layout(hd, mode, w);
  auto out = common::try_zeroed(layout.out_row * h);
  if (!out) return std::unexpected(no_memory());
  const std::array<Channel, 4> ch = {Channel(masks.red), Channel(masks.green), Channel(masks.blue),
                                     Channel(masks.alpha)};
  const std::uint8_t* rows = in.data() + off;
  const std::uint32_t row_arg =
      layout.convert == copy_row ? static_cast<std::uint32_t>(layout.out_row) : w;
  for (std::uint32_t k = 0; k < h; ++k) {
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
    const std::uint32_t src = hd.height < 0 ? k : h - 1 - k;
    layout.convert(rows + src * stride, out->data() + k * layout.out_row, row_arg, ch.data());
  }
  return std::move(*out);
}

}  // namespace

std::uint8_t extract_channel(std::uint32_t value, std::uint32_t mask) { return Channel(mask)(value); }

CodecResult<DecodedImage> decode::decode(Span in, const WorkToken* token) {
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  auto header = read_header(in);
  if (!header) return std::unexpected(std::move(header.error()));
  Header& hd = *header;
  if (hd.width <= 0)
    return std::unexpected(
        in_context(CodecError::malformed("BMP width must be positive"), 18, "bmp_dib_header"));
  const std::uint32_t w = static_cast<std::uint32_t>(hd.width);
  const std::uint32_t h = hd.height < 0 ? 0u - static_cast<std::uint32_t>(hd.height)
                                        : static_cast<std::uint32_t>(hd.height);
  if (h == 0)
    return std::unexpected(in_context(
        CodecError::malformed("BMP dimensions are empty or exceed the supported bounds"), 18,
        "bmp_dib_header"));
  // Such files are valid (other readers take them, and ours writes them):
  // the refusal names the limit, so the caller learns why.
  if (w > MAX_SIDE || h > MAX_SIDE)
    return std::unexpected(in_context(
        CodecError::unsupported(common::format(
            "BMP images wider or taller than {} pixels are unsupported; this one is {}x{}", MAX_SIDE, w, h)),
        18, "bmp_dib_header"));
  if (auto depth = bit_depth::from_raw(hd.bits); !depth)
    return std::unexpected(
        in_context(std::move(depth.error()), hd.size == 12 ? 24 : 28, "bmp_dib_header"));
  if (auto ok = validate_compression(in.size(), hd.size, hd.bits, hd.compression); !ok)
    return std::unexpected(std::move(ok.error()));
  const bool rle = hd.compression == 1 || hd.compression == 2;
  if (rle && hd.bits >= 16)
    return std::unexpected(in_context(
        CodecError::malformed("BMP RLE compression requires indexed pixels"), 30, "bmp_dib_header"));
  auto masks = read_masks(in, hd);
  if (!masks) return std::unexpected(std::move(masks.error()));

  const bool indexed = hd.bits <= 8;
  const std::uint64_t palette_at = std::max<std::uint64_t>(hd.cursor, std::uint64_t{hd.size} + 14);
  const std::uint64_t count =
      hd.colours != 0 ? hd.colours : indexed ? std::uint64_t{1} << hd.bits : 0;
  auto palette = read_palette(in, palette_at, count, hd.entry_size);
  if (!palette) return std::unexpected(std::move(palette.error()));
  ImageMode mode = ImageMode::Rgb8;
  if (indexed) mode = indexed_mode(hd.bits, *palette, rle);
  else if (hd.bits == 32 && hd.compression == 3 && masks->alpha != 0) mode = ImageMode::Rgba8;
  if (hd.bits == 4 && mode == ImageMode::L8)
    return std::unexpected(
        in_context(CodecError::malformed("Quarne rejects four-bit BMP grayscale palettes"),
                   palette_at, "bmp_palette"));

  CodecResult<Bytes> pixels;
  if (rle) {
    const std::size_t from = std::min<std::size_t>(in.size(), hd.data_offset);
    pixels = decode_rle(in.subspan(from), w, h, hd.compression == 2, hd.data_offset, token);
    if (!pixels)
      return std::unexpected(in_context(std::move(pixels.error()), hd.data_offset, "bmp_rle"));
    orient_index_rows(*pixels, w, hd.height < 0);
  } else {
    pixels = decode_raw(in, hd, mode, *masks, w, h, token);
    if (!pixels) return std::unexpected(std::move(pixels.error()));
  }

  DecodedImage image;
  image.pixels = std::move(*pixels);
  image.width = w;
  image.height = h;
  image.mode = mode;
  image.color_type = expected_color_type(mode);
  if (mode == ImageMode::P8) {
    auto built = ImagePalette::create(palette->rgb(), {});
    if (!built)
      return std::unexpected(
          in_context(CodecError::malformed("BMP indexed palette contains more than 256 entries"),
                     palette_at, "bmp_palette"));
    image = std::move(image).with_palette(std::move(*built));
  }
  return image;
}

}  // namespace kestrine::codecs::bmp

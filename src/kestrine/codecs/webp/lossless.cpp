#include "kestrine/codecs/webp/lossless.h"

#include <algorithm>
#include <hwy/highway.h>

#include "common/alloc.h"
#include "common/checked.h"

namespace kestrine::codecs::webp {

namespace {

constexpr std::uint32_t NUM_LITERALS = 256;
constexpr std::uint32_t NUM_LENGTH_CODES = 24;
constexpr std::uint32_t NUM_DISTANCE_CODES = 40;
constexpr std::uint32_t CACHE_HIT_BASE = NUM_LITERALS + NUM_LENGTH_CODES;
constexpr std::size_t MAX_ALPHABET = CACHE_HIT_BASE + (1u << 11);

constexpr std::array<std::uint8_t, 19> CODE_LENGTH_ORDER = {17, 18, 0, 1,  2,  3,  4,  5,  16, 6,
                                                            7,  8,  9, 10, 11, 12, 13, 14, 15};

// The hash takes the pixel as ARGB; ours hold red in the low byte.
inline std::uint32_t cache_key(std::uint32_t rgba, unsigned shift) {
  const std::uint32_t argb = (rgba & 0xFF00FF00u) | ((rgba >> 16) & 0xFFu) | ((rgba & 0xFFu) << 16);
  return (0x1E35A7BDu * argb) >> shift;
}

// Length and distance values: short codes stand for themselves, longer ones
// take extra bits from what the buffer holds.
inline DecodeResult<std::uint32_t> prefix_value(std::uint32_t code, LosslessBitReader& br) {
  if (code < 4) return code + 1;
  const std::uint32_t extra = (code - 2) >> 1;
  auto bits = br.take_held(extra);
  if (!bits) return std::unexpected(bits.error());
  return ((2 + (code & 1)) << extra) + *bits + 1;
}

struct Code {
  const std::uint32_t* table;
  std::uint32_t mask;
  bool two_level;
};

}  // namespace

DecodeResult<bool> LosslessDecoder::read_frame_header(std::uint32_t width, std::uint32_t height) {
  auto signature = br_.read_bits(8);
  if (!signature) return std::unexpected(signature.error());
  auto w = br_.read_bits(14);
  if (!w) return std::unexpected(w.error());
  auto h = br_.read_bits(14);
  if (!h) return std::unexpected(h.error());
  auto alpha = br_.read_bits(1);
  if (!alpha) return std::unexpected(alpha.error());
  auto version = br_.read_bits(3);
  if (!version) return std::unexpected(version.error());
  width_ = *w + 1;
  height_ = *h + 1;
  if (width_ != width || height_ != height)
    return std::unexpected(DecodingError::InconsistentImageSizes);
  return *alpha != 0;
}

DecodeResult<void> LosslessDecoder::decode_frame(std::uint32_t width, std::uint32_t height,
                                                 std::span<std::uint8_t> out) {
  if (auto hint = read_frame_header(width, height); !hint) return std::unexpected(hint.error());
  auto xsize = read_transforms();
  if (!xsize) return std::unexpected(xsize.error());
  const std::size_t need = std::size_t{*xsize} * 4 * height_;
  if (auto ok = decode_image_stream(*xsize, height_, true, out.first(need)); !ok) return ok;
  apply_transforms(out, *xsize);
  return {};
}

DecodeResult<void> LosslessDecoder::decode_frame_rgb(std::uint32_t width, std::uint32_t height,
                                                     std::span<std::uint8_t> out) {
  // Decoding the four-channel form keeps every pixel's own alpha in the
  // colour cache, so later cache hits give the colours the stream meant.
  if (auto ok = decode_frame(width, height, out); !ok) return ok;
  const std::size_t n = std::size_t{width} * height;
  std::uint8_t* p = out.data();
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::Full128<std::uint8_t> d;
  std::size_t i = 0;
  // Sixteen pixels at a time, packed in place: each store ends before the
  // bytes the next load reads.
  for (; i + 16 <= n; i += 16) {
    hn::Vec128<std::uint8_t> r, g, b, a;
    hn::LoadInterleaved4(d, p + 4 * i, r, g, b, a);
    hn::StoreInterleaved3(r, g, b, d, p + 3 * i);
  }
  for (; i < n; ++i) {
    p[3 * i] = p[4 * i];
    p[3 * i + 1] = p[4 * i + 1];
    p[3 * i + 2] = p[4 * i + 2];
  }
  return {};
}

DecodeResult<std::uint32_t> LosslessDecoder::read_color_cache() {
  auto present = br_.read_bits(1);
  if (!present) return std::unexpected(present.error());
  if (*present == 0) return 0;
  auto bits = br_.read_bits(4);
  if (!bits) return std::unexpected(bits.error());
  if (*bits == 0 || *bits > 11) return std::unexpected(DecodingError::InvalidColorCacheBits);
  return *bits;
}

DecodeResult<HuffmanTree> LosslessDecoder::read_prefix_code(std::uint32_t alphabet_size) {
  auto simple = br_.read_bits(1);
  if (!simple) return std::unexpected(simple.error());
  if (*simple) {
    auto count = br_.read_bits(1);
    if (!count) return std::unexpected(count.error());
    auto first_8bits = br_.read_bits(1);
    if (!first_8bits) return std::unexpected(first_8bits.error());
    auto s0 = br_.read_bits(*first_8bits ? 8 : 1);
    if (!s0) return std::unexpected(s0.error());
    if (*s0 >= alphabet_size) return std::unexpected(DecodingError::BitStreamError);
    if (*count == 0) return HuffmanTree::single(static_cast<std::uint16_t>(*s0));
    auto s1 = br_.read_bits(8);
    if (!s1) return std::unexpected(s1.error());
    if (*s1 >= alphabet_size) return std::unexpected(DecodingError::BitStreamError);
    return HuffmanTree::pair(static_cast<std::uint16_t>(*s0), static_cast<std::uint16_t>(*s1));
  }
  auto num = br_.read_bits(4);
  if (!num) return std::unexpected(num.error());
  std::array<std::uint16_t, 19> clc{};
  for (std::uint32_t i = 0; i < *num + 4; ++i) {
    auto len = br_.read_bits(3);
    if (!len) return std::unexpected(len.error());
    clc[CODE_LENGTH_ORDER[i]] = static_cast<std::uint16_t>(*len);
  }
  std::array<std::uint16_t, MAX_ALPHABET> lengths{};
  std::span<std::uint16_t> used(lengths.data(), alphabet_size);
  if (auto ok = read_huffman_code_lengths(clc, alphabet_size, used); !ok)
    return std::unexpected(ok.error());
  return HuffmanTree::build_implicit(used);
}

DecodeResult<void> LosslessDecoder::read_huffman_code_lengths(
    std::span<const std::uint16_t, 19> code_length_lengths, std::uint32_t num_symbols,
    std::span<std::uint16_t> code_lengths) {
  auto clc = HuffmanTree::build_implicit(code_length_lengths);
  if (!clc) return std::unexpected(clc.error());
  std::uint32_t max_symbol = num_symbols;
  auto explicit_max = br_.read_bits(1);
  if (!explicit_max) return std::unexpected(explicit_max.error());
  if (*explicit_max) {
    auto nbits = br_.read_bits(3);
    if (!nbits) return std::unexpected(nbits.error());
    auto m = br_.read_bits(2 + 2 * *nbits);
    if (!m) return std::unexpected(m.error());
    max_symbol = 2 + *m;
    if (max_symbol > num_symbols) return std::unexpected(DecodingError::BitStreamError);
  }
  std::uint32_t symbol = 0;
  std::uint16_t prev = 8;
  while (symbol < num_symbols) {
    br_.fill();
    auto code = clc->read_symbol(br_);
    if (!code) return std::unexpected(code.error());
    if (*code < 16) {
      code_lengths[symbol++] = *code;
      if (*code != 0) prev = *code;
    } else {
      static constexpr std::array<std::uint8_t, 3> EXTRA = {2, 3, 7};
      static constexpr std::array<std::uint8_t, 3> BASE = {3, 3, 11};
      auto extra = br_.read_bits(EXTRA[*code - 16]);
      if (!extra) return std::unexpected(extra.error());
      const std::uint32_t repeat = BASE[*code - 16] + *extra;
      if (symbol + repeat > num_symbols) return std::unexpected(DecodingError::BitStreamError);
      const std::uint16_t value = *code == 16 ? prev : 0;
      std::fill_n(code_lengths.begin() + symbol, repeat, value);
      symbol += repeat;
    }
    if (symbol >= num_symbols) break;
    if (--max_symbol == 0) break;
  }
  return {};
}

DecodeResult<std::vector<std::uint8_t>> LosslessDecoder::decode_sub_image(std::uint32_t xsize,
                                                                          std::uint32_t ysize) {
  auto buf = common::try_zeroed<std::uint8_t>(std::size_t{xsize} * ysize * 4);
  if (!buf) return std::unexpected(DecodingError::ImageTooLarge);
  if (auto ok = decode_image_stream(xsize, ysize, false, *buf); !ok)
    return std::unexpected(ok.error());
  return std::move(*buf);
}

DecodeResult<HuffmanInfo> LosslessDecoder::read_huffman_codes(bool read_meta, std::uint32_t xsize,
                                                              std::uint32_t ysize,
                                                              std::uint32_t cache_bits) {
  HuffmanInfo info;
  std::uint32_t num_groups = 1;
  if (read_meta) {
    auto meta = br_.read_bits(1);
    if (!meta) return std::unexpected(meta.error());
    if (*meta) {
      auto bits = br_.read_bits(3);
      if (!bits) return std::unexpected(bits.error());
      info.bits = *bits + 2;
      info.mask = (1u << info.bits) - 1;
      info.huffman_xsize = (xsize + info.mask) >> info.bits;
      info.huffman_ysize = (ysize + info.mask) >> info.bits;
      auto image = decode_sub_image(info.huffman_xsize, info.huffman_ysize);
      if (!image) return std::unexpected(image.error());
      const std::size_t n = image->size() / 4;
      if (!common::try_reserve(info.meta_image, n))
        return std::unexpected(DecodingError::ImageTooLarge);
      std::uint32_t largest = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const auto index = static_cast<std::uint16_t>(((*image)[4 * i] << 8) | (*image)[4 * i + 1]);
        info.meta_image.push_back(index);
        largest = std::max<std::uint32_t>(largest, index);
      }
      num_groups = largest + 1;
    }
  }
  if (!common::try_reserve(info.groups, num_groups))
    return std::unexpected(DecodingError::ImageTooLarge);
  const std::uint32_t cache_size = cache_bits ? 1u << cache_bits : 0;
  const std::array<std::uint32_t, 5> alphabet = {CACHE_HIT_BASE + cache_size, NUM_LITERALS,
                                                 NUM_LITERALS, NUM_LITERALS, NUM_DISTANCE_CODES};
  for (std::uint32_t g = 0; g < num_groups; ++g) {
    HuffmanGroup group;
    for (std::size_t c = 0; c < 5; ++c) {
      auto tree = read_prefix_code(alphabet[c]);
      if (!tree) return std::unexpected(tree.error());
      group[c] = std::move(*tree);
    }
    info.groups.push_back(std::move(group));
  }
  return info;
}

DecodeResult<void> LosslessDecoder::decode_image_stream(std::uint32_t xsize, std::uint32_t ysize,
                                                        bool is_argb_img,
                                                        std::span<std::uint8_t> out) {
  if (out.size() / 4 / xsize < ysize) return std::unexpected(DecodingError::ImageTooLarge);
  auto cache_bits = read_color_cache();
  if (!cache_bits) return std::unexpected(cache_bits.error());
  auto info = read_huffman_codes(is_argb_img, xsize, ysize, *cache_bits);
  if (!info) return std::unexpected(info.error());
  return decode_pixels(*info, xsize, ysize, *cache_bits, out);
}

DecodeResult<void> LosslessDecoder::decode_pixels(const HuffmanInfo& info, std::uint32_t xsize,
                                                  std::uint32_t ysize, std::uint32_t cache_bits,
                                                  std::span<std::uint8_t> out) {
  std::array<std::uint32_t, 1u << 11> cache{};
  const unsigned shift = 32 - cache_bits;
  const std::uint64_t total = std::uint64_t{xsize} * ysize;
  std::uint8_t* px = out.data();
  // A local copy lets the compiler keep the bit state in registers while
  // pixels are written through byte pointers.
  LosslessBitReader br = br_;
  std::array<Code, 5> codes{};
  bool uniform = false;
  std::uint32_t uniform_px = 0;
  std::uint64_t p = 0;
  std::uint64_t next_block_start = 0;
  auto read = [&](std::size_t i) {
    return HuffmanTree::read_from(codes[i].table, codes[i].mask, codes[i].two_level, br);
  };
  auto insert = [&](std::uint32_t v) {
    if (cache_bits) cache[cache_key(v, shift)] = v;
  };

  while (p < total) {
    br.fill();
    if (p >= next_block_start) {
      const auto x = static_cast<std::uint32_t>(p % xsize);
      const auto y = static_cast<std::uint32_t>(p / xsize);
      const std::size_t g =
          info.bits ? info.meta_image[std::size_t{y >> info.bits} * info.huffman_xsize +
                                      (x >> info.bits)]
                    : 0;
      const HuffmanGroup& group = info.groups[g];
      for (std::size_t i = 0; i < 5; ++i)
        codes[i] = {group[i].table(), group[i].mask(), group[i].tag() == HuffmanTree::Tag::TwoLevel};
      next_block_start = std::uint64_t{y} * xsize + std::min(x | info.mask, xsize - 1) + 1;
      uniform = group[0].is_single() && group[1].is_single() && group[2].is_single() &&
                group[3].is_single() && group[0].first_symbol() < NUM_LITERALS;
      if (uniform) {
        uniform_px = std::uint32_t{group[1].first_symbol()} |
                     std::uint32_t{group[0].first_symbol()} << 8 |
                     std::uint32_t{group[2].first_symbol()} << 16 |
                     std::uint32_t{group[3].first_symbol()} << 24;
        const std::uint64_t end = info.bits ? next_block_start : total;
        for (std::uint64_t i = p; i < end; ++i) store_px(px + 4 * i, uniform_px);
        insert(uniform_px);
        p = end;
        continue;
      }
    }
    auto green = read(0);
    if (!green) return std::unexpected(green.error());
    if (*green < NUM_LITERALS) {
      auto red = read(1);
      if (!red) return std::unexpected(red.error());
      auto blue = read(2);
      if (!blue) return std::unexpected(blue.error());
      if (br.count <= 14) br.fill();
      auto alpha = read(3);
      if (!alpha) return std::unexpected(alpha.error());
      const std::uint32_t v = std::uint32_t{*red} | std::uint32_t{*green} << 8 |
                              std::uint32_t{*blue} << 16 | std::uint32_t{*alpha} << 24;
      store_px(px + 4 * p, v);
      insert(v);
      ++p;
    } else if (*green < CACHE_HIT_BASE) {
      auto length = prefix_value(*green - NUM_LITERALS, br);
      if (!length) return std::unexpected(length.error());
      // A long length code, distance code and distance extra bits may
      // together need more bits than one refill guarantees.
      br.fill();
      auto dist_symbol = read(4);
      if (!dist_symbol) return std::unexpected(dist_symbol.error());
      auto dist_code = prefix_value(*dist_symbol, br);
      if (!dist_code) return std::unexpected(dist_code.error());
      std::int64_t distance;
      if (*dist_code > 120) {
        distance = *dist_code - 120;
      } else {
        const auto& d = DISTANCE_MAP[*dist_code - 1];
        distance = std::max<std::int64_t>(1, std::int64_t{d[1]} * xsize + d[0]);
      }
      if (*length > total - p || static_cast<std::uint64_t>(distance) > p)
        return std::unexpected(DecodingError::BitStreamError);
      std::uint8_t* dst = px + 4 * p;
      const std::uint8_t* src = dst - 4 * distance;
      if (static_cast<std::uint64_t>(distance) >= *length) {
        std::memcpy(dst, src, 4 * std::size_t{*length});
      } else if (distance == 1) {
        const std::uint32_t v = load_px(src);
        for (std::uint32_t i = 0; i < *length; ++i) store_px(dst + 4 * i, v);
      } else {
        for (std::uint32_t i = 0; i < 4 * *length; ++i) dst[i] = src[i];
      }
      if (cache_bits)
        for (std::uint32_t i = 0; i < *length; ++i) insert(load_px(dst + 4 * i));
      p += *length;
    } else {
      if (!cache_bits) return std::unexpected(DecodingError::BitStreamError);
      store_px(px + 4 * p, cache[*green - CACHE_HIT_BASE]);
      ++p;
    }
  }
  br_ = br;
  return {};
}

}  // namespace kestrine::codecs::webp

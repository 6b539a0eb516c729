#include <algorithm>
#include <cstring>

#include "common/alloc.h"
#include "kestrine/codecs/gif/decode.h"
#include "kestrine/codecs/gif/encode.h"

namespace kestrine::codecs::gif {

namespace {

constexpr std::uint64_t MAX_FIELD = 65'535;

CodecError dims(const char* m) { return CodecError::dimensions(m); }

void put16(Bytes& out, std::uint64_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Table of 2^k entries, k >= 2, holding e entries.
std::uint32_t table_bits(std::size_t entries) {
  std::uint32_t k = 2;
  while ((std::size_t{1} << k) < entries) ++k;
  return k;
}

void put_table(Bytes& out, std::span<const std::uint8_t> palette, std::uint32_t k) {
  out.insert(out.end(), palette.begin(), palette.end());
  out.insert(out.end(), 3 * (std::size_t{1} << k) - palette.size(), 0);
}

CodecResult<void> validate_sequence(const DecodedSequence& s) {
  auto err = [](const char* m) { return std::unexpected(CodecError::dimensions(m)); };
  if (s.canvas_width == 0 || s.canvas_height == 0 || s.frames.empty())
    return err("sequence canvas must be non-zero and contain a frame");
  for (const DecodedFrame& f : s.frames) {
    if (auto ok = f.image.validate(); !ok)
      return std::unexpected(CodecError::from_image_error(std::move(ok.error())));
    if (f.duration_denominator == 0)
      return std::unexpected(CodecError::parameter("frame duration denominator must be non-zero"));
    if (f.width == 0 || f.height == 0) return err("source frame rectangle must be non-zero");
    if (f.covers_canvas && (f.image.width != s.canvas_width || f.image.height != s.canvas_height))
      return err("rendered-frame pixels do not match the sequence canvas");
    if (!f.covers_canvas && (f.image.width != f.width || f.image.height != f.height))
      return err("source-rectangle pixels do not match the source rectangle");
    if (auto ok = check_frame_rectangle(f.left, f.top, f.width, f.height); !ok)
      return std::unexpected(CodecError::from_image_error(std::move(ok.error())));
    if (f.left + f.width > s.canvas_width || f.top + f.height > s.canvas_height)
      return err("frame rectangle extends outside the sequence canvas");
  }
  return {};
}

struct LoopPlan {
  std::optional<std::uint16_t> count;  // the looping extension to write
  bool plays_once = false;
};

CodecResult<LoopPlan> plan_loop(const DecodedSequence& s, const GifEncodeOptions& o) {
  if (o.loop == 0) return LoopPlan{0, false};
  if (o.loop == 1) return LoopPlan{o.loop_count, false};
  switch (s.loop_semantics.kind) {
    case LoopSemantics::Kind::Once: return LoopPlan{std::nullopt, true};
    case LoopSemantics::Kind::TotalPlays: {
      const std::uint32_t p = s.loop_semantics.count;
      if (p == 0) return std::unexpected(CodecError::unsupported("GIF cannot represent a zero total-play count"));
      if (p == 1) return LoopPlan{std::nullopt, true};
      if (p > 65'536) return std::unexpected(CodecError::parameter("GIF loop count exceeds format limits"));
      return LoopPlan{static_cast<std::uint16_t>(p - 1), false};
    }
    case LoopSemantics::Kind::Infinite: return LoopPlan{0, false};
    case LoopSemantics::Kind::Undetermined:
      return std::unexpected(CodecError::unsupported("GIF cannot encode unknown loop semantics"));
  }
  return LoopPlan{};
}

std::uint8_t background_index(const DecodedSequence& s, const DecodedFrame& first,
                              const PreparedImage& prepared, Bytes& global) {
  if (!s.background) return 0;
  if (s.background->kind == Background::Kind::Index) return s.background->index;
  const auto [r, g, b, a] = s.background->rgba;
  auto append = [&]() -> std::uint8_t {
    if (global.size() / 3 >= 256) return 0;
    global.insert(global.end(), {r, g, b});
    return static_cast<std::uint8_t>(global.size() / 3 - 1);
  };
  if (first.image.mode == ImageMode::Rgba8) {
    if (a == 0 && prepared.transparent_index) return *prepared.transparent_index;
    return append();
  }
  if (a != 255) return 0;
  for (std::size_t e = 0; e + 2 < global.size(); e += 3)
    if (global[e] == r && global[e + 1] == g && global[e + 2] == b) return static_cast<std::uint8_t>(e / 3);
  return append();
}

CodecResult<std::uint16_t> frame_delay(const DecodedFrame& f) {
  if (f.duration_denominator == 0)
    return std::unexpected(CodecError::parameter("GIF frame duration denominator must be non-zero"));
  std::uint64_t scaled;
  if (__builtin_mul_overflow(f.duration_numerator, std::uint64_t{100}, &scaled))
    return std::unexpected(CodecError::parameter("GIF frame duration overflows"));
  if (scaled % f.duration_denominator != 0)
    return std::unexpected(CodecError::unsupported("GIF cannot represent the exact frame duration"));
  const std::uint64_t delay = scaled / f.duration_denominator;
  if (delay > MAX_FIELD) return std::unexpected(CodecError::parameter("GIF frame duration exceeds format limits"));
  return static_cast<std::uint16_t>(delay);
}

}  // namespace

void mask_equal_indexed_pixels(std::span<const std::uint8_t> previous_indices,
                               std::span<const std::uint8_t> previous_palette,
                               std::span<std::uint8_t> current_indices,
                               std::span<const std::uint8_t> current_palette,
                               std::uint8_t transparent_index) {
  auto color = [](std::span<const std::uint8_t> pal, std::uint8_t i) {
    const std::size_t at = std::size_t{i} * 3;
    return at + 2 < pal.size() ? std::array{pal[at], pal[at + 1], pal[at + 2]}
                               : std::array<std::uint8_t, 3>{};
  };
  const std::size_t n = std::min(previous_indices.size(), current_indices.size());
  for (std::size_t i = 0; i < n; ++i)
    if (color(previous_palette, previous_indices[i]) == color(current_palette, current_indices[i]))
      current_indices[i] = transparent_index;
}

CodecResult<Bytes> encode_sequence_with_token(const DecodedSequence& sequence,
                                              const GifEncodeOptions& options, const WorkToken* token) {
  if (auto ok = check_cancelled(token); !ok) return fail(ok);
  if (auto ok = validate_sequence(sequence); !ok) return fail(ok);
  for (const DecodedFrame& f : sequence.frames) {
    if (f.reserved_flag) return std::unexpected(CodecError::unsupported("GIF cannot retain default-image metadata"));
    if (!f.covers_canvas && f.blend != 0)
      return std::unexpected(
          CodecError::unsupported("GIF cannot retain APNG/WebP blend metadata for source-rectangle pixels"));
  }
  const std::size_t all = sequence.frames.size();
  const std::size_t take = options.frames == 1 || (options.frames == 2 && all >= 2) ? all : 1;
  std::optional<std::uint8_t> imposed;
  if (options.disposal <= 3) imposed = options.disposal;
  if (options.disposal == 4) {
    if (options.disposal_value >= 8)
      return std::unexpected(CodecError::parameter("GIF disposal value exceeds its three-bit field"));
    imposed = options.disposal_value;
  }
  auto loop = plan_loop(sequence, options);
  if (!loop) return fail(loop);
  auto frames = coalesce_identical_frames_with_token(sequence, take, imposed.has_value(),
                                                     imposed.value_or(0), token);
  if (!frames) return fail(frames);
  for (int i = 0; i < 2; ++i)
    if (auto ok = check_cancelled(token); !ok) return fail(ok);
  if (sequence.canvas_width > MAX_FIELD) return std::unexpected(dims("GIF width exceeds format limits"));
  if (sequence.canvas_height > MAX_FIELD) return std::unexpected(dims("GIF height exceeds format limits"));
  if (frames->empty()) return std::unexpected(dims("GIF sequence has no frames"));

  std::vector<PreparedImage> prepared;
  for (const DecodedFrame& f : *frames) {
    if (auto ok = check_cancelled(token); !ok) return fail(ok);
    auto p = prepare_image_with_token(f.image, token);
    if (!p) return fail(p);
    prepared.push_back(std::move(*p));
  }

  Bytes global = prepared[0].palette;
  const std::uint8_t background = background_index(sequence, (*frames)[0], prepared[0], global);
  const bool any_transparent = std::any_of(prepared.begin(), prepared.end(),
                                           [](const PreparedImage& p) { return p.transparent_index.has_value(); });
  const bool gif87 = frames->size() == 1 && !any_transparent && options.transparency != 1 && loop->plays_once;

  Bytes out;
  out.insert(out.end(), {'G', 'I', 'F', '8', static_cast<std::uint8_t>(gif87 ? '7' : '9'), 'a'});
  put16(out, sequence.canvas_width);
  put16(out, sequence.canvas_height);
  const std::uint32_t global_bits = table_bits(global.size() / 3);
  out.push_back(static_cast<std::uint8_t>(0x80 | (global_bits - 1)));
  out.push_back(background);
  out.push_back(0);
  put_table(out, global, global_bits);
  if (loop->count) {
    static constexpr std::uint8_t HEAD[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03, 0x01};
    out.insert(out.end(), std::begin(HEAD), std::end(HEAD));
    put16(out, *loop->count);
    out.push_back(0);
  }

  std::optional<std::uint8_t> previous_disposal;
  for (std::size_t i = 0; i < frames->size(); ++i) {
    if (auto ok = check_cancelled(token); !ok) return fail(ok);
    const DecodedFrame& f = (*frames)[i];
    PreparedImage& p = prepared[i];
    Bytes indices = p.indices;
    if (i > 0 && previous_disposal != 2 && prepared[i - 1].indices.size() == indices.size() &&
        p.transparent_index)
      mask_equal_indexed_pixels(prepared[i - 1].indices, prepared[i - 1].palette, indices, p.palette,
                                *p.transparent_index);

    std::uint8_t disposal = 0;
    if (options.disposal == 5 || options.disposal > 5) {
      auto d = frame_disposal_method(f);
      if (!d) return fail(d);
      disposal = *d;
    } else {
      disposal = *imposed;
    }
    auto delay = frame_delay(f);
    if (!delay) return fail(delay);
    const bool flag = options.transparency == 2 ? p.transparent_index.has_value() : options.transparency == 1;
    const std::uint8_t index = flag && p.transparent_index ? *p.transparent_index : 0;
    if (flag || disposal != 0 || *delay != 0) {
      out.insert(out.end(), {0x21, 0xF9, 0x04, static_cast<std::uint8_t>(disposal * 4 + (flag ? 1 : 0))});
      put16(out, *delay);
      out.push_back(index);
      out.push_back(0);
    }
    previous_disposal = disposal;

    if (f.left > MAX_FIELD) return std::unexpected(dims("GIF frame left offset exceeds format limits"));
    if (f.top > MAX_FIELD) return std::unexpected(dims("GIF frame top offset exceeds format limits"));
    if (f.image.width > MAX_FIELD) return std::unexpected(dims("GIF frame width exceeds format limits"));
    if (f.image.height > MAX_FIELD) return std::unexpected(dims("GIF frame height exceeds format limits"));
    out.push_back(IMAGE);
    put16(out, f.left);
    put16(out, f.top);
    put16(out, f.image.width);
    put16(out, f.image.height);
    const bool local = (options.local_palettes & 1) != 0 || p.palette != global;
    const bool interlace = options.interlace == 2
                               ? (frames->size() == 1 && f.image.width >= 16 && f.image.height >= 16) || f.interlaced
                               : options.interlace == 1;
    const std::uint32_t local_bits = table_bits(p.palette.size() / 3);
    out.push_back(static_cast<std::uint8_t>((interlace ? 0x40 : 0) | (local ? 0x80 | (local_bits - 1) : 0)));
    if (local) put_table(out, p.palette, local_bits);
    if (interlace) {
      auto rows = common::try_zeroed<std::uint8_t>(indices.size());
      if (!rows) return std::unexpected(dims("GIF frame does not fit in memory"));
      const std::size_t w = f.image.width;
      std::size_t at = 0;
      for_each_interlaced_row(f.image.height, [&](std::uint32_t y) {
        std::memcpy(rows->data() + at, indices.data() + std::size_t{y} * w, w);
        at += w;
      });
      indices = std::move(*rows);
    }
    if (auto ok = write_lzw(indices, token, out); !ok) return fail(ok);
    if (auto ok = check_cancelled(token); !ok) return fail(ok);
  }
  out.push_back(TRAILER);
  return out;
}

namespace encode {

CodecResult<Bytes> encode(const DecodedImage& image, const GifEncodeOptions& options) {
  return encode_sequence_with_token(DecodedSequence::from_image(image), options, nullptr);
}

CodecResult<Bytes> encode_with_token(const DecodedImage& image, const GifEncodeOptions& options,
                                     const WorkToken& token) {
  return encode_sequence_with_token(DecodedSequence::from_image(image), options, &token);
}

}  // namespace encode

}  // namespace kestrine::codecs::gif

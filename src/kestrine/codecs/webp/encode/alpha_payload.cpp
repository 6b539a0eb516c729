#include "kestrine/codecs/webp/encode/alpha_payload.h"

#include <algorithm>
#include <array>
#include <vector>

#include "kestrine/codecs/webp/native/encoder/palette.h"

namespace kestrine::codecs::webp::encode {

using namespace native;

namespace {

unsigned circular_distance(std::uint8_t a, std::uint8_t b) {
  const unsigned d = static_cast<std::uint8_t>(a - b);
  return std::min(d, 256 - d);
}

}  // namespace

EncodeStep alpha_palette(std::span<const std::uint8_t> plane, std::vector<std::uint8_t>& palette,
                         const WorkToken* token) {
  std::array<bool, 256> present{};
  std::uint64_t done = 0;
  for (std::uint8_t a : plane) {
    present[a] = true;
    WEBP_ENC_TRY(check_every_1024(++done, token));
  }
  palette.clear();
  for (unsigned v = 0; v < 256; ++v)
    if (present[v]) palette.push_back(static_cast<std::uint8_t>(v));
  bool rises = false, falls = false;
  std::uint8_t previous = 0;
  for (std::size_t i = 0; i < palette.size(); ++i) {
    if (token != nullptr && i % 64 == 0) WEBP_ENC_TRY(check_cancelled(token));
    const std::uint8_t step = static_cast<std::uint8_t>(palette[i] - previous);
    if (step >= 1 && step <= 127) rises = true;
    if (step >= 128) falls = true;
    previous = palette[i];
  }
  if (!(rises && falls)) return {};
  std::size_t covered = palette.size();
  if (palette.size() >= 18 && palette[0] == 0) {
    std::swap(palette[0], palette.back());
    --covered;
  }
  std::uint8_t prediction = 0;
  std::uint64_t examined = 0;
  for (std::size_t i = 0; i < covered; ++i) {
    std::size_t best = i;
    for (std::size_t j = i; j < covered; ++j) {
      if (circular_distance(palette[j], prediction) < circular_distance(palette[best], prediction)) best = j;
      if (token != nullptr && ++examined % 64 == 0) WEBP_ENC_TRY(check_cancelled(token));
    }
    std::swap(palette[i], palette[best]);
    prediction = palette[i];
  }
  return {};
}

namespace {

EncodeStep write_payload(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                         WebPEncoder& encoder, const WorkToken* token, Bytes& payload) {
  WEBP_ENC_TRY(check_token(token));
  const std::size_t n = std::size_t{width} * height;
  Bytes& plane = encoder.buffer;
  plane.clear();
  plane.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    plane.push_back(rgba[4 * i + 3]);
    WEBP_ENC_TRY(check_every_1024(i + 1, token));
  }
  TokenStreamScratch& scratch = encoder.lossless_scratch();
  WEBP_ENC_TRY(check_token(token));

  std::vector<std::uint8_t> palette;
  WEBP_ENC_TRY(alpha_palette(plane, palette, token));
  std::array<std::uint8_t, 256> index_of{};
  std::vector<std::uint32_t> table(palette.size());
  for (std::size_t i = 0; i < palette.size(); ++i) {
    index_of[palette[i]] = static_cast<std::uint8_t>(i);
    // The colour table is stored as differences from the previous entry.
    const std::uint8_t delta = static_cast<std::uint8_t>(palette[i] - (i ? palette[i - 1] : 0));
    table[i] = std::uint32_t{delta} << 8;
  }
  const std::size_t colours = palette.size();
  const unsigned xbits = index_xbits(colours);
  const std::uint32_t packed_width = (width + (1u << xbits) - 1) >> xbits;
  std::vector<std::uint32_t> indices(std::size_t{packed_width} * height);
  std::uint64_t packed = 0;
  WEBP_ENC_TRY(pack_indices(
      indices.data(), width, height, xbits, [](std::uint32_t) -> EncodeStep { return {}; },
      [&](std::uint32_t x, std::uint32_t y, std::uint32_t& v) -> EncodeStep {
        v = index_of[plane[std::size_t{y} * width + x]];
        return check_every_1024(++packed, token);
      }));

  Bytes stream, trial;
  BitWriter w(stream, token);
  WEBP_ENC_TRY(w.write_bits(1, 1));  // a transform follows
  WEBP_ENC_TRY(w.write_bits(3, 2));  // colour indexing
  WEBP_ENC_TRY(w.write_bits(colours - 1, 8));
  WEBP_ENC_TRY(write_image_stream_configured_with_scratch(w, table, static_cast<std::uint32_t>(colours),
                                                          {0, 3, 20, 0}, trial, scratch, token));
  WEBP_ENC_TRY(w.write_bits(0, 1));  // no further transform
  WEBP_ENC_TRY(write_image_stream_configured_with_scratch(w, indices, packed_width, {1, 5, 32, 2}, trial,
                                                          scratch, token));
  WEBP_ENC_TRY(w.finish());

  const bool raw = stream.size() >= n;
  payload.clear();
  payload.push_back(raw ? 0x00 : 0x01);
  WEBP_ENC_TRY(extend_bytes_with_checkpoint(payload, raw ? std::span<const std::uint8_t>(plane) : stream, token));
  return check_token(token);
}

}  // namespace

CodecResult<Bytes> alpha_payload(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                 WebPEncoder& encoder, const WorkToken* token) {
  Bytes payload;
  auto ok = write_payload(rgba, width, height, encoder, token, payload);
  encoder.buffer.clear();
  if (!ok) return std::unexpected(encode_stop_error(std::move(ok.error())));
  return payload;
}

}  // namespace kestrine::codecs::webp::encode

/*
 * Decodes a PNG file to its default image in two stages. The chunk walk collects views of the
 * IDAT, palette and transparency payloads, copies of other chunks, and diagnostics; only after it
 * ends are the pixels inflated and the kept chunks attached to the image. Tolerable damage becomes
 * a diagnostic, while the rest ends decoding with an error. Where image data runs short, having
 * seen IEND makes the file malformed, and its absence asks for more input. The views point into
 * the caller's data, which must stay alive throughout.
 */
#include "kestrine/codecs/png/decode.h"

#include "common/checked.h"

namespace kestrine::codecs::png {

namespace {

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t depth = 0;
  std::uint8_t color_type = 0;
  std::uint8_t interlace = 0;
};

// Needed only from the first IDAT on, since Chunks turns an earlier mismatch into an error; hence
// the fallback code.
std::string_view crc_code(const ChunkType& t) {
  if (t == IDAT) return "png_IDAT_crc";
  if (t == IEND) return "png_IEND_crc";
  if (t == ACTL) return "png_acTL_crc";
  if (t == FCTL) return "png_fcTL_crc";
  if (t == FDAT) return "png_fdAT_crc";
  return "png_post_idat_crc";
}

bool is_color_chunk(const ChunkType& t) {
  return t == chunk_type("gAMA") || t == chunk_type("sRGB") || t == chunk_type("cHRM") ||
         t == chunk_type("iCCP");
}

bool is_text_like_chunk(const ChunkType& t) {
  static constexpr std::array<ChunkType, 9> KEPT = {
      chunk_type("tEXt"), chunk_type("zTXt"), chunk_type("iTXt"), chunk_type("tIME"), chunk_type("pHYs"),
      chunk_type("bKGD"), chunk_type("sBIT"), chunk_type("hIST"), chunk_type("eXIf")};
  for (const auto& k : KEPT)
    if (k == t) return true;
  return false;
}

// Gives the image its own bytes, so that kept chunks do not depend on the input buffer.
Bytes copy(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

}  // namespace

namespace decode {

CodecResult<PngDecoded> decode(std::span<const std::uint8_t> data, const WorkToken* token) {
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  if (!has_signature(data))
    return std::unexpected(CodecError::malformed("PNG signature is missing or invalid"));

  Chunks chunks(data, 8);
  auto first = chunks.next();
  // No chunk at all means the input ends right after the 8-byte signature; 16 adds the length and
  // type fields of the first chunk.
  if (!first) return std::unexpected(CodecError::need_more_data("PNG is missing its IHDR chunk", 16));
  if (!*first) return std::unexpected(first->error());
  const Chunk& ihdr = **first;
  if (ihdr.type != IHDR || ihdr.length != 13)
    return std::unexpected(CodecError::malformed("PNG IHDR chunk has an invalid type or length"));
  Header h;
  h.width = be32(ihdr.payload.data());
  h.height = be32(ihdr.payload.data() + 4);
  h.depth = ihdr.payload[8];
  h.color_type = ihdr.payload[9];
  h.interlace = ihdr.payload[12];
  if (h.interlace > 1 || ihdr.payload[11] != 0 || h.width == 0 || h.height == 0)
    return std::unexpected(CodecError::malformed("PNG IHDR fields are invalid"));
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and pass the limit.
  if (std::uint64_t{h.width} * h.height > MAX_PIXELS)
    return std::unexpected(
        CodecError::dimensions("PNG dimensions exceed Quarne's decompression-bomb limit"));
  // Refuses a bad pair before the walk. The final layout has to wait, because it depends on a
  // colour key that is not yet read.
  const auto layout = pixel_layout(h.color_type, h.depth);
  if (!layout)
    return std::unexpected(CodecError::malformed("PNG color type and bit depth are incompatible"));

  std::vector<Diagnostic> diags;
  // The IDAT payloads in file order; the inflater reads them in place.
  std::vector<std::span<const std::uint8_t>> idat;
  // Counts bytes, not chunks: a file whose IDAT chunks are all empty has idat_seen set but still
  // no image data.
  std::uint64_t idat_bytes = 0;
  std::optional<std::uint64_t> first_idat;
  bool idat_seen = false;
  bool actl_seen = false;
  bool post_idat_fctl = false;
  bool iend_seen = false;
  std::uint32_t expected_sequence = 0;
  std::optional<RetainedPayload> plte, trns;
  SourceColor color;
  std::vector<MetadataEntry> metadata;
  std::vector<OpaqueBlock> opaque;

  while (auto item = chunks.next()) {
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
    if (!*item) return std::unexpected(item->error());
    const Chunk& c = **item;
    const ChunkType& t = c.type;
    if (!c.crc_ok) diags.push_back(png_diagnostic(crc_code(t), c.offset));
    if (has_reserved_bit(t)) diags.push_back(png_diagnostic("png_reserved_bit", c.offset));
    // fcTL and fdAT normally follow the image data in an APNG, and a late acTL has its own
    // diagnostic below.
    if (idat_seen && is_ancillary(t) && t != ACTL && t != FCTL && t != FDAT)
      diags.push_back(png_diagnostic("png_ancillary_after_idat", c.offset));

    if (t == ACTL) {
      if (idat_seen) diags.push_back(png_diagnostic("png_actl_after_idat", c.offset));
      else if (actl_seen) diags.push_back(png_diagnostic("png_duplicate_actl", c.offset));
      // An overlong acTL still holds its fields and is only reported; a short one is an error.
      if (c.length > 8) diags.push_back(png_diagnostic("png_actl_overlong", c.offset));
      if (c.length < 8)
        return std::unexpected(CodecError::malformed("PNG acTL chunk has an invalid length"));
      const std::uint32_t frames = be32(c.payload.data());
      if (frames == 0) diags.push_back(png_diagnostic("png_apng_zero_frames", c.offset));
      else if (frames > 0x80000000u)
        diags.push_back(png_diagnostic("png_apng_frame_count_out_of_range", c.offset));
      actl_seen = true;
    } else if (t == IDAT) {
      if (!first_idat) first_idat = c.offset;
      idat.push_back(c.payload);
      idat_bytes += c.payload.size();
      idat_seen = true;
    } else if (t == IEND) {
      // Nothing after IEND is read, so the position stays just past its CRC and becomes the
      // consumed count.
      iend_seen = true;
      break;
    } else if (t == PLTE) {
      // The first palette wins; a later one is reported and ignored. tRNS follows the same rule.
      if (plte) diags.push_back(png_diagnostic("png_duplicate_plte", c.offset));
      else plte = RetainedPayload{c.payload, c.offset};
    } else if (t == TRNS) {
      if (trns) diags.push_back(png_diagnostic("png_duplicate_trns", c.offset));
      else trns = RetainedPayload{c.payload, c.offset};
    } else if (t == FCTL) {
      if (!idat_seen) {
        if (auto ok = parse_frame_control(c.payload, h.width, h.height, expected_sequence); !ok)
          return std::unexpected(ok.error());
      } else {
        // This frame control is not parsed and its sequence number is not counted, so
        // expected_sequence no longer follows the file. The flag therefore turns off the fdAT
        // check below.
        post_idat_fctl = true;
      }
    } else if (t == FDAT) {
      if (idat_seen && !post_idat_fctl) {
        if (c.length < 4)
          return std::unexpected(CodecError::malformed("APNG contains a truncated fdAT chunk"));
        const std::uint32_t seq = be32(c.payload.data());
        if (seq != expected_sequence)
          return std::unexpected(
              CodecError::malformed("APNG frame sequence numbers are not continuous"));
        // As in consume_sequence, the largest number is refused because adding 1 would wrap to 0.
        if (seq == 0xFFFFFFFFu)
          return std::unexpected(CodecError::malformed("APNG sequence number overflows"));
        expected_sequence = seq + 1;
      }
    } else if (!is_ancillary(t)) {
      // Unknown critical chunks, a repeated IHDR included, are skipped.
    } else if (is_color_chunk(t)) {
      auto keep = record_invalid_compressed_metadata(c, diags);
      if (!keep) return std::unexpected(keep.error());
      if (*keep == Retention::Keep) retain_color_chunk(t, c.payload, color, metadata);
    } else if (is_text_like_chunk(t)) {
      auto keep = record_invalid_compressed_metadata(c, diags);
      if (!keep) return std::unexpected(keep.error());
      if (*keep == Retention::Keep)
        metadata.push_back(MetadataEntry{Bytes(t.begin(), t.end()), copy(c.payload)});
    } else {
      opaque.push_back(OpaqueBlock{Bytes(t.begin(), t.end()), copy(c.payload),
                                   static_cast<std::uint8_t>(is_safe_to_copy(t) ? 1 : 0)});
    }
  }

  // Runs after the walk because it needs both payloads and the first IDAT offset, whatever order
  // the chunks came in.
  record_palette_shape_diagnostics(h.color_type, plte, trns, first_idat, diags);
  // Without IEND the walk ends at the end of the input, so this asks for at least one more chunk
  // header.
  const std::uint64_t needed = common::saturating_add<std::uint64_t>(chunks.position(), 8);
  if (idat_bytes == 0) {
    // Once IEND has been seen, more input cannot supply the missing data.
    if (iend_seen) return std::unexpected(CodecError::malformed("PNG contains no image data"));
    return std::unexpected(CodecError::need_more_data("PNG contains no image data", needed));
  }

  // A colour key counts where inspection sees it too: before the image data.
  std::optional<ColorKey> key;
  if (trns && (!first_idat || trns->offset < *first_idat))
    key = color_key(h.color_type, h.depth, trns->bytes);
  // Cannot be empty: the same pair passed the check before the walk, and a key only changes the
  // mode of an accepted pair.
  const PixelLayout out = *pixel_layout(h.color_type, h.depth, key.has_value());

  ImageDataParams params;
  params.width = h.width;
  params.height = h.height;
  params.color_type = h.color_type;
  params.bit_depth = h.depth;
  params.color = out.color;
  params.mode = out.mode;
  params.channels = out.channels;
  // decoded_color_key returns nothing for 16-bit RGB, the case in which the key must become alpha
  // while pixels are written. For other keyed images alpha_key stays empty.
  if (key && !decoded_color_key(h.color_type, h.depth, *key)) params.alpha_key = key;
  params.interlace = h.interlace;
  std::optional<std::span<const std::uint8_t>> plte_bytes, trns_bytes;
  if (plte) plte_bytes = plte->bytes;
  // The raw payload is passed on wherever the chunk stood; only the key above depends on its
  // position.
  if (trns) trns_bytes = trns->bytes;
  auto pixels = decode_image_data_with_status(params, idat, plte_bytes, trns_bytes, token);
  if (!pixels) {
    CodecError e = std::move(pixels.error());
    // The pixel stage sees only the joined IDAT data, so a shortage there is restated for the
    // whole file: malformed if IEND closed it, otherwise a request for needed bytes.
    if (e.kind == CodecError::Kind::NeedMoreData) {
      if (iend_seen) return std::unexpected(CodecError::malformed(std::move(e.message)));
      return std::unexpected(CodecError::need_more_data(std::move(e.message), needed));
    }
    return std::unexpected(std::move(e));
  }
  // Surplus data in the zlib stream does not fail the decode, since the image itself is complete.
  if (pixels->limit_reached) record_oversized_scanline_diagnostic(first_idat, diags);

  PngDecoded result;
  result.image = std::move(pixels->image)
                     .with_opaque_blocks(std::move(opaque))
                     .with_metadata(std::move(metadata))
                     .with_source_color(std::move(color));
  // Reached only when the pixels decoded, so a missing IEND is merely reported, at the offset
  // where the input ended.
  if (!iend_seen) diags.push_back(png_diagnostic("png_missing_iend", chunks.position()));
  result.consumed = chunks.position();
  result.diagnostics = std::move(diags);
  return result;
}

}  // namespace decode

}  // namespace kestrine::codecs::png

#include "quarne/image/open.h"

#include <atomic>
#include <memory>
#include <span>

#include "kestrine/decode_policy.h"
#include "kestrine/lib.h"
#include "quarne/format_names.h"
#include "quarne/image/decoded.h"

namespace quarne::image {

namespace {

using kestrine::ImageFormat;

ZudError unidentified() {
  return ZudError::make(ZudError::Kind::UnidentifiedImageError, "memory");
}

// A codec failure of the still decode as the image model reports it.
ZudError decode_failure(const kestrine::ImageError& e) {
  switch (e.kind) {
    case kestrine::ImageError::Kind::UnknownFormat: return unidentified();
    case kestrine::ImageError::Kind::Malformed:
      return ZudError::make(ZudError::Kind::IOError, "cannot load this image");
    default: return ZudError::image_error(e);
  }
}

std::atomic<std::uint64_t> g_codec_decodes{0};

// The image reported its mode and size from the header before it was
// decoded, and callers may have acted on them (a size check after open):
// pixels of another mode, size or length are refused as malformed data,
// never kept.
kestrine::ImageResult<void> matches_header(const kestrine::DecodedImage& d,
                                           const kestrine::ImageInfo& header) {
  if (d.mode == header.mode && d.width == header.width && d.height == header.height &&
      d.view().validate())
    return {};
  return std::unexpected(kestrine::ImageError::malformed(
      header.format, "decoded image does not match its header", kestrine::CodecStage::StillDecode));
}

Result<SharedPixels> to_storage(kestrine::DecodedImage&& decoded) {
  auto storage = decoded_to_dynamic(std::move(decoded));
  if (!storage) return fail(std::move(storage.error()));
  return std::make_shared<const raster::DynamicImage>(std::move(*storage));
}

}  // namespace

std::uint64_t codec_decode_count() { return g_codec_decodes.load(std::memory_order_relaxed); }

Result<std::optional<std::vector<std::string>>> validate_python_open_inputs(
    const OpenModeInput& mode, OpenFormatsInput formats) {
  if (const auto* s = std::get_if<OpenModeText>(&mode)) {
    if (s->text != "r") return fail(ZudError::value("bad mode '" + s->text + "'"));
  } else if (const auto* o = std::get_if<OpenModeOther>(&mode)) {
    return fail(ZudError::value("bad mode " + o->text));
  }
  if (std::holds_alternative<std::monostate>(formats)) return std::nullopt;
  if (auto* list = std::get_if<std::vector<std::string>>(&formats)) return std::move(*list);
  return fail(ZudError::type("formats must be a list or tuple"));
}

Result<Image> open_bytes_with_formats(std::vector<std::uint8_t> bytes,
                                      const std::optional<std::vector<std::string>>& formats) {
  std::optional<std::vector<ImageFormat>> allowed;
  if (formats) {
    allowed.emplace();
    allowed->reserve(formats->size());
    for (const auto& name : *formats) {
      auto f = format::parse_format_str(name);
      if (!f) return fail(std::move(f.error()));
      allowed->push_back(*f);
    }
  }
  // The vector becomes the shared buffer as it is: the file's one copy is
  // the read that produced it.
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  const std::span<const std::uint8_t> data(*shared);

  auto detected = kestrine::detect_format(data);
  if (!detected) return fail(unidentified());
  if (!kestrine::DecodePolicy::check_metadata_bytes(std::nullopt, data, *detected,
                                                    kestrine::CodecOperation::Inspection))
    return fail(unidentified());
  auto info = kestrine::inspect_format(data, *detected);
  if (!info) return fail(unidentified());

  if (allowed) {
    bool ok = false;
    for (ImageFormat f : *allowed) ok = ok || f == info->format;
    if (!ok) return fail(unidentified());
  }

  auto source = std::make_shared<EncodedSource>();
  source->info = *info;
  source->bytes = std::move(shared);

  EncodedData d;
  d.format = info->format;
  d.info = std::move(*info);
  d.source = std::move(source);
  d.pixels = pipeline_mode_cache();
  return Image(std::move(d));
}

Result<SharedPixels> decode_encoded_source(const EncodedSource& source) {
  const std::span<const std::uint8_t> data(*source.bytes);
  const ImageFormat format = source.info.format;
  if (auto ok = kestrine::DecodePolicy::check_metadata_bytes(
          std::nullopt, data, format, kestrine::CodecOperation::StillDecode);
      !ok)
    return fail(decode_failure(ok.error()));
  const auto& outcome = source.decoded.get_or_fill(
      [&]() -> kestrine::ImageResult<std::shared_ptr<const DecodedSource>> {
        g_codec_decodes.fetch_add(1, std::memory_order_relaxed);
        auto r = kestrine::decode_selected_after_policy_checks(data, format, std::nullopt);
        if (!r) return std::unexpected(std::move(r.error()));
        if (auto ok = matches_header(r->image, source.info); !ok)
          return std::unexpected(std::move(ok.error()));
        auto pixels = to_storage(std::move(r->image));
        return std::make_shared<const DecodedSource>(DecodedSource{std::move(*r), std::move(pixels)});
      });
  if (!outcome) return fail(decode_failure(outcome.error()));
  return (*outcome)->pixels;
}

Result<SharedPixels> decode_encoded_source_again(const EncodedSource& source) {
  g_codec_decodes.fetch_add(1, std::memory_order_relaxed);
  auto outcome = kestrine::decode(std::span<const std::uint8_t>(*source.bytes));
  if (!outcome) return fail(decode_failure(outcome.error()));
  if (auto ok = matches_header(outcome->image, source.info); !ok)
    return fail(decode_failure(ok.error()));
  return to_storage(std::move(outcome->image));
}

Result<void> verify_encoded_source(const EncodedSource& source) {
  const auto& verified = source.verified.get_or_fill([&] {
    return kestrine::verify_format(std::span<const std::uint8_t>(*source.bytes),
                                   source.info.format);
  });
  if (verified) return {};
  if (verified.error().kind == kestrine::ImageError::Kind::UnknownFormat)
    return fail(unidentified());
  return fail(ZudError::image_error(verified.error()));
}

const Image& pipeline_root(const Image& img) {
  const Image* cur = &img;
  while (const auto* p = cur->pipeline()) {
    if (!p->source) break;
    cur = p->source.get();
  }
  return *cur;
}

Bytes jpeg_exif_payload(std::span<const std::uint8_t> f) {
  if (f.size() < 6 || f[0] != 0xFF || f[1] != 0xD8) return {};
  std::size_t pos = 2;
  while (f.size() - pos >= 4) {
    if (f[pos] != 0xFF) {
      pos += 1;
      continue;
    }
    const std::uint8_t marker = f[pos + 1];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      pos += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return {};
    const std::size_t len = (std::size_t{f[pos + 2]} << 8) | f[pos + 3];
    if (len < 2 || pos + 2 + len > f.size()) return {};
    if (marker == 0xE1) {
      const auto payload = f.subspan(pos + 4, len - 2);
      static constexpr std::uint8_t EXIF[6] = {'E', 'x', 'i', 'f', 0, 0};
      if (payload.size() >= 7 && std::equal(EXIF, EXIF + 6, payload.begin()))
        return Bytes(payload.begin(), payload.end());
      return {};
    }
    pos += 2 + len;
  }
  return {};
}

Bytes getexif(const Image& img) {
  const Image& root = pipeline_root(img);
  if (const auto* d = root.loaded()) return d->exif.value_or(Bytes{});
  if (const auto* d = root.paletted()) return d->exif.value_or(Bytes{});
  if (const auto* d = root.encoded()) {
    if (!d->source || !d->source->bytes) return {};
    const auto& file = *d->source->bytes;
    switch (d->source->info.format) {
      case ImageFormat::Tiff: return file;
      case ImageFormat::Jpeg: return jpeg_exif_payload(file);
      default: return {};
    }
  }
  return {};
}

std::optional<Bytes> exif_metadata(const Image& img) {
  Bytes b = getexif(img);
  if (b.empty()) return std::nullopt;
  return b;
}

std::optional<kestrine::ImageInfo> image_info(const Image& img) {
  const Image& root = pipeline_root(img);
  if (const auto* d = root.loaded()) return d->info;
  if (const auto* d = root.paletted()) return d->info;
  if (const auto* d = root.encoded()) return d->info;
  return std::nullopt;
}

std::optional<std::string> format_name(const Image& img) {
  auto n = format::format_name(img.format());
  if (!n) return std::nullopt;
  return std::string(*n);
}

}  // namespace quarne::image

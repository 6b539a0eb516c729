// Writing value sequences (putdata) and single items at a pixel index.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/ops/pixel_writes.h"
#include "quarne/image/materialize.h"
#include "quarne/image/pixel_writes.h"
#include "quarne/image/writable.h"
#include "quarne/raster/buffer.h"

namespace quarne::image {

namespace {

using raster::DynamicImage;
namespace cpu_ops = compute::pool_cpu::ops::effects;

ZudError unsupported(Mode mode) {
  return ZudError::value(common::format("unsupported putdata mode: {}", mode_text(mode)));
}

ZudError too_many() { return ZudError::type("too many data entries"); }

// A mode that has no pixel mode ends here as the unsupported error, so callers that get a value
// can hand it straight to the per-pixel helpers.
Result<Mode> pixel_mode_of(Mode mode) {
  const std::optional<Mode> m = traits(mode).pixel_mode;
  if (!m) return fail(unsupported(mode));
  return *m;
}

// The first factor is widened to 64 bits before multiplying, so the product is formed in 64 bits
// even when the size is held in a narrower type.
Result<std::uint64_t> pixel_count(const Image& img) {
  auto size = img.size();
  if (!size) return fail(std::move(size.error()));
  return std::uint64_t{size->first} * size->second;
}

// x = f × scale + offset as a byte: NaN and 255 or more give 255, 0 or less 0.
std::uint8_t scaled_byte(double f, double scale, double offset) {
  const double x = f * scale + offset;
  // NaN has to be caught before the cast, which is undefined for it. The cast drops the fraction:
  // f = 5 with scale 0.5 and offset 0 gives 2.5 and is stored as 2.
  if (std::isnan(x) || x >= 255.0) return 255;
  if (x <= 0.0) return 0;
  return static_cast<std::uint8_t>(x);
}

// Saturates where a plain cast would wrap: 300 gives 255 and -5 gives 0.
std::uint8_t clamp_byte(__int128 v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The lowest byte goes first whatever the host's byte order: 0x01020304 is appended as 04 03 02
// 01.
void put_le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

bool is_single_value(Mode m) {
  return m == Mode::L || m == Mode::P || m == Mode::One || m == Mode::I ||
         m == Mode::F;
}

// One item's pixel appended to out.
Result<void> item_bytes(Mode mode, const PutDataValue& item, double scale, double offset,
                        Bytes& out) {
  // Scale and offset apply to double items only; the integer and tuple branches further down
  // ignore both.
  if (const auto* f = std::get_if<double>(&item)) {
    switch (mode) {
      case Mode::L:
      case Mode::P:
      case Mode::One: out.push_back(scaled_byte(*f, scale, offset)); return {};
      case Mode::I: {
        const double x = *f * scale + offset;
        std::int32_t v = 0;
        // An out-of-range double must be clamped before the cast, which would be undefined for it:
        // 3e9 becomes 2147483647. NaN skips the cast and leaves 0.
        if (!std::isnan(x)) v = static_cast<std::int32_t>(std::clamp(x, -2147483648.0, 2147483647.0));
        put_le32(out, static_cast<std::uint32_t>(v));
        return {};
      }
      case Mode::F: {
        // The sum is computed in double and narrowed once. The memcpy then takes the float's bit
        // pattern, so put_le32 can write it like an integer.
        const float v = static_cast<float>(*f * scale + offset);
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        put_le32(out, bits);
        return {};
      }
      default: return fail(ZudError::type("color must be int or tuple"));
    }
  }
  // Integers are refused here as well as tuples, which is why putdata_input turns its integers
  // into double when putdata_value_kind is empty.
  if (is_single_value(mode)) return fail(ZudError::type("sequence must be flattened"));
  const std::size_t bands = cpu_ops::put_data_bytes_per_pixel(mode);
  if (const auto* n = std::get_if<std::int64_t>(&item)) {
    // An integer is a packed pixel with the first channel in its lowest byte. Bytes are cut out,
    // not clamped, so -1 sets every channel to 255.
    const auto u = static_cast<std::uint64_t>(*n);
    const auto byte = [u](int i) { return static_cast<std::uint8_t>(u >> (8 * i)); };
    // Two-byte pixels take the lowest and the highest of the four low bytes: 0x80000040 gives 0x40
    // and then 0x80.
    if (bands == 2) {
      out.push_back(byte(0));
      out.push_back(byte(3));
    } else {
      for (std::size_t i = 0; i < bands; ++i) out.push_back(byte(static_cast<int>(i)));
    }
    return {};
  }
  // Tuple elements saturate one by one, unlike the bytes of a packed integer.
  const auto& s = std::get<std::vector<__int128>>(item);
  if (bands == 2) {
    if (s.size() != 2)
      return fail(ZudError::type("color must be int, or tuple of one or two elements"));
    out.push_back(clamp_byte(s[0]));
    out.push_back(clamp_byte(s[1]));
    return {};
  }
  if (s.size() != 3 && s.size() != 4)
    return fail(ZudError::type("color must be int, or tuple of one, three or four elements"));
  for (std::size_t i = 0; i < 3; ++i) out.push_back(clamp_byte(s[i]));
  // Three elements in a four-byte pixel get 255 as the last byte. In a three-byte pixel a fourth
  // element is accepted but dropped.
  if (bands == 4) out.push_back(s.size() == 4 ? clamp_byte(s[3]) : 255);
  return {};
}

// x = offset + scale × f limited to 0..65535, NaN 0, fraction dropped.
std::uint16_t scaled_l16(double f, double scale, double offset) {
  const double x = offset + scale * f;
  // std::clamp hands NaN back unchanged, so it has to be caught before the cast.
  if (std::isnan(x)) return 0;
  return static_cast<std::uint16_t>(std::clamp(x, 0.0, 65535.0));
}

// The item is checked and converted before load runs, so a refused item leaves the image as it
// was. The sample is then set in the storage itself, with no operation pushed.
Result<void> write_l16(Image& img, std::size_t index, const PutDataValue& item, double scale,
                       double offset) {
  const auto* f = std::get_if<double>(&item);
  if (!f) return fail(ZudError::type("sequence must be flattened"));
  const std::uint16_t v = scaled_l16(*f, scale, offset);
  if (auto l = load(img); !l) return l;
  auto storage = writable_storage(img);
  if (!storage) return fail(ZudError::internal("putdata I;16 did not materialize writable storage"));
  auto* buf = (*storage)->get_if_mut<raster::Luma16Buffer>();
  if (!buf) return fail(ZudError::internal("putdata I;16 storage mismatch"));
  auto samples = buf->inner_pixels_mut();
  if (index >= samples.size()) return fail(ZudError::internal("putdata I;16 offset out of bounds"));
  samples[index] = v;
  return {};
}

// Indexed by the number of the variant that put_data_variant returns, so the order must follow
// those numbers and a new variant needs its own entry.
constexpr std::string_view STORAGE_MISMATCH[] = {
    "putdata L storage mismatch", "putdata LA storage mismatch", "putdata RGB storage mismatch",
    "putdata RGBA storage mismatch"};

}  // namespace

// An empty result means that items are plain numbers, to be passed as double; otherwise it holds
// the byte count of a packed pixel. putdata_input only asks whether it is set.
Result<std::optional<std::uint8_t>> putdata_value_kind(const Image& img) {
  auto mode = img.mode();
  if (!mode) return fail(std::move(mode.error()));
  // Single-band modes take plain numbers.
  if (mode_bands(*mode) == 1) return std::optional<std::uint8_t>{};
  auto pm = pixel_mode_of(*mode);
  if (!pm) return fail(std::move(pm.error()));
  return std::optional<std::uint8_t>(
      static_cast<std::uint8_t>(cpu_ops::put_data_bytes_per_pixel(*pm)));
}

Result<void> putdata_input(Image& img, const PutDataInput& values, double scale, double offset) {
  std::vector<PutDataValue> items;
  if (const auto* d = std::get_if<std::vector<double>>(&values)) {
    items.reserve(d->size());
    for (double f : *d) items.emplace_back(f);
  } else {
    const auto& ints = std::get<std::vector<std::int64_t>>(values);
    auto kind = putdata_value_kind(img);
    if (!kind) return fail(std::move(kind.error()));
    items.reserve(ints.size());
    // The kind belongs to the image, so all integers go the same way: kept as packed pixels, or
    // made double so that scale and offset apply to them.
    for (std::int64_t n : ints) {
      if (*kind) items.emplace_back(n);
      else items.emplace_back(static_cast<double>(n));
    }
  }
  return putdata_values(img, items, scale, offset);
}

// Fewer items than pixels are fine, more are refused before anything is written. I;16 items are
// written one at a time, so those before a failing item stay written. In the other modes all items
// are encoded first and one operation is pushed, so a failing item leaves the image unchanged.
Result<void> putdata_values(Image& img, std::span<const PutDataValue> items, double scale,
                            double offset) {
  auto pixels = pixel_count(img);
  if (!pixels) return fail(std::move(pixels.error()));
  if (items.size() > *pixels) return fail(too_many());
  auto mode = img.mode();
  if (!mode) return fail(std::move(mode.error()));
  if (mode_i16(*mode)) {
    for (std::size_t i = 0; i < items.size(); ++i)
      if (auto r = putdata_value_at(img, i, items[i], scale, offset); !r) return r;
    return {};
  }
  auto pm = pixel_mode_of(*mode);
  if (!pm) return fail(std::move(pm.error()));
  auto bytes = putdata_bytes(*pm, items, scale, offset);
  if (!bytes) return fail(std::move(bytes.error()));
  return putdata(img, *bytes);
}

// Takes a pixel mode, as pixel_mode_of returns it, not the image's own mode. The first failing
// item ends the run and the bytes gathered so far are discarded.
Result<Bytes> putdata_bytes(Mode mode, std::span<const PutDataValue> items, double scale,
                            double offset) {
  Bytes out;
  out.reserve(items.size() * cpu_ops::put_data_bytes_per_pixel(mode));
  for (const auto& item : items)
    if (auto r = item_bytes(mode, item, scale, offset, out); !r) return fail(std::move(r.error()));
  return out;
}

// Pushes an operation instead of writing to storage. The limit is checked by dividing the byte
// count, which cannot overflow as a multiplied pixel count could.
Result<void> putdata(Image& img, std::span<const std::uint8_t> bytes) {
  auto mode = img.mode();
  if (!mode) return fail(std::move(mode.error()));
  auto pm = pixel_mode_of(*mode);
  if (!pm) return fail(std::move(pm.error()));
  auto pixels = pixel_count(img);
  if (!pixels) return fail(std::move(pixels.error()));
  // Longer data than the image holds is refused here as on every other path.
  if (bytes.size() / cpu_ops::put_data_bytes_per_pixel(*pm) > *pixels) return fail(too_many());
  // The operation gets its own copy, because the span's memory belongs to the caller and may be
  // gone when the operation is used.
  auto data = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
  img = img.push_op(op::PutData{.mode = *pm, .data = std::move(data)});
  return {};
}

// The index counts pixels row by row. One past the end is reported as too many entries, since
// putdata_values uses it as the position in the sequence.
Result<void> putdata_value_at(Image& img, std::size_t index, const PutDataValue& item,
                              double scale, double offset) {
  auto pixels = pixel_count(img);
  if (!pixels) return fail(std::move(pixels.error()));
  if (index >= *pixels) return fail(too_many());
  auto mode = img.mode();
  if (!mode) return fail(std::move(mode.error()));
  if (mode_i16(*mode)) return write_l16(img, index, item, scale, offset);
  auto pm = pixel_mode_of(*mode);
  if (!pm) return fail(std::move(pm.error()));
  // Encoding comes before load, so an unsuitable item fails while the image is still untouched.
  Bytes bytes;
  if (auto r = item_bytes(*pm, item, scale, offset, bytes); !r) return r;
  std::size_t at = 0, end = 0;
  // The pixel covers bytes at to end, with end excluded: index 5 at three bytes a pixel gives 15
  // to 18. Both steps are checked, because a wrapped offset could pass the bounds tests below.
  if (__builtin_mul_overflow(index, std::size_t{cpu_ops::put_data_bytes_per_pixel(*pm)}, &at) ||
      __builtin_add_overflow(at, bytes.size(), &end))
    return fail(ZudError::dimension("putdata byte offset overflow"));
  if (auto l = load(img); !l) return l;

  if (img.paletted()) {
    // A paletted image keeps its indices in a buffer of their own, so only a P item, which is
    // encoded as a single byte, can be stored there.
    if (*pm != Mode::P) return fail(ZudError::internal("putdata L storage mismatch"));
    auto indices = writable_indices(img);
    if (!indices) return fail(std::move(indices.error()));
    auto samples = (*indices)->inner_pixels_mut();
    if (end > samples.size()) return fail(ZudError::internal("putdata storage offset out of bounds"));
    samples[at] = bytes[0];
    return {};
  }
  auto storage = writable_storage(img);
  if (!storage) return fail(std::move(storage.error()));
  // The byte offset is only right for the layout the item was encoded for, so the variant must
  // match before raw bytes are copied.
  const auto want = cpu_ops::put_data_variant(*pm);
  if ((*storage)->variant() != want)
    return fail(ZudError::internal(std::string(STORAGE_MISMATCH[static_cast<int>(want)])));
  auto target = (*storage)->as_bytes_mut();
  if (!target || end > target->size())
    return fail(ZudError::internal("putdata storage offset out of bounds"));
  std::memcpy(target->data() + at, bytes.data(), bytes.size());
  return {};
}

// False means not handled and image unchanged, so the caller has to take another route. One, L and
// P qualify because an unscaled item there is exactly its byte.
Result<bool> putdata_shared_bytes_fast_path(Image& img, std::span<const std::uint8_t> bytes,
                                            std::size_t count, double scale, double offset) {
  if (scale != 1.0 || offset != 0.0 || count != bytes.size()) return false;
  auto mode = img.mode();
  if (!mode) return fail(std::move(mode.error()));
  if (!mode_in(*mode, {Mode::One, Mode::L, Mode::P})) return false;
  if (auto r = putdata(img, bytes); !r) return fail(std::move(r.error()));
  return true;
}

// Goes further than putdata_shared_bytes_fast_path: it also scales, accepts a count that differs
// from the byte length, and serves I;16. False again leaves the work to the caller.
Result<bool> putdata_bytes_fast_path(Image& img, std::span<const std::uint8_t> bytes,
                                     std::size_t count, double scale, double offset) {
  auto mode = img.mode();
  if (!mode) return fail(std::move(mode.error()));
  if (mode_in(*mode, {Mode::One, Mode::L, Mode::P})) {
    if (count == bytes.size() && scale == 1.0 && offset == 0.0) {
      if (auto r = putdata(img, bytes); !r) return fail(std::move(r.error()));
      return true;
    }
    std::vector<PutDataValue> items;
    items.reserve(count);
    // The count decides how many items there are: surplus bytes are ignored and missing ones
    // become 0 before scaling. Bytes 7 and 8 with count 4, scale 1 and offset 10 give 17, 18, 10,
    // 10.
    for (std::size_t i = 0; i < count; ++i)
      items.emplace_back(i < bytes.size() ? static_cast<double>(bytes[i]) : 0.0);
    if (auto r = putdata_values(img, items, scale, offset); !r) return fail(std::move(r.error()));
    return true;
  }
  if (!mode_i16(*mode)) return false;

  auto size = img.size();
  if (!size) return fail(std::move(size.error()));
  // Each byte fills one sample, so the byte count is compared with the pixel count directly. The
  // index 2 * i below relies on this limit.
  if (bytes.size() > std::uint64_t{size->first} * size->second) return fail(too_many());
  auto dims = CheckedDims::create(size->first, size->second, 2);
  if (!dims) return fail(std::move(dims.error()));
  auto staging = dims->alloc_buffer();
  if (!staging) return fail(std::move(staging.error()));
  // Byte i becomes sample i, as on the per-item road.
  const bool plain = scale == 1.0 && offset == 0.0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t v = plain ? bytes[i] : scaled_byte(bytes[i], scale, offset);
    (*staging)[2 * i] = v;
  }
  // Staging is complete before load runs, so a refused size or a failed allocation returns before
  // the pixels are touched.
  if (auto l = load(img); !l) return fail(std::move(l.error()));
  auto storage = writable_storage(img);
  if (!storage) return fail(ZudError::internal("putdata I;16 did not materialize writable storage"));
  auto* buf = (*storage)->get_if_mut<raster::Luma16Buffer>();
  if (!buf) return fail(ZudError::internal("putdata I;16 storage mismatch"));
  auto samples = buf->inner_pixels_mut();
  // The smaller of the two lengths bounds the loop, so neither buffer is overrun. Samples are
  // joined from a low byte at 2 * i and a high byte at 2 * i + 1, independent of the host's byte
  // order.
  const std::size_t n = std::min(samples.size(), staging->size() / 2);
  for (std::size_t i = 0; i < n; ++i)
    samples[i] = static_cast<std::uint16_t>((*staging)[2 * i] | (*staging)[2 * i + 1] << 8);
  return true;
}

}  // namespace quarne::image

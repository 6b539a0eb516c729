/*
 * Carries out Crop, CropBorder, Expand, Constant and Duplicate by copying or filling runs of
 * bytes, without arithmetic on pixel values. Each adapter checks the operation and the layout,
 * works out byte sizes with overflow checks, fills a zeroed buffer and wraps it as an image,
 * recording the path taken for the statistics. Both crops go through native_crop_bytes, where an
 * empty optional means "not taken" and an error means the work itself failed. The table at the end
 * ties each adapter to a rule on images and a rule on bare shapes, most rows also giving the shape
 * that results. Rules and adapters must agree on what is accepted, so a change to one side usually
 * needs the other.
 */
#include "quarne/compute/pool_simd/crop.h"

#include <cstring>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/geometry_admission.h"
#include "quarne/compute/pool_simd/geometry_frame.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

using pool_cpu::ops::expect_op;
using raster::DynamicImage;

namespace {

using Found = Result<std::optional<DynamicImage>>;

// a × b, or the ValueError that names the size.
Result<std::uint64_t> size_product(std::uint64_t a, std::uint64_t b, std::string_view what) {
  const auto r = mul64(a, b);
  if (!r) return fail(ZudError::value(std::string(what)));
  return *r;
}

// offset + n within a source of len bytes, with the crop's overflow texts.
Result<std::uint64_t> source_range(std::uint64_t row, std::uint64_t stride, std::uint64_t column,
                                   std::uint64_t n, std::uint64_t len) {
  // The row is an index, while stride, column, n and len are bytes. Row 2 of stride 12 at column 3
  // with n = 6 starts at 27 and ends at 33, which fits a 36-byte source.
  std::uint64_t at, end;
  if (__builtin_mul_overflow(row, stride, &at) || __builtin_add_overflow(at, column, &at))
    return fail(ZudError::value("SIMD crop source offset overflow"));
  if (__builtin_add_overflow(at, n, &end))
    return fail(ZudError::value("SIMD crop source range overflow"));
  // An end equal to len passes, as the last row of a crop may finish exactly at the end of the
  // buffer.
  if (end > len) return fail(ZudError::internal("SIMD crop buffer shape mismatch"));
  return at;
}

// The 16-bit grey crop: rows copied in 16-byte blocks with their counts.
Result<DynamicImage> crop_luma16(const DynamicImage& image, std::uint32_t left, std::uint32_t upper,
                                 std::uint32_t right, std::uint32_t lower, const ModeText& mode) {
  const std::uint32_t w = image.width(), h = image.height();
  // The order tests come before the subtractions below, which are unsigned and would wrap for a
  // reversed box. Equal edges are refused too, so this path makes no empty image.
  if (!has_valid_luma16_copy_bytes(image, mode) || right <= left || lower <= upper || right > w ||
      lower > h)
    return fail(refusal("Crop"));
  const std::uint32_t cw = right - left, ch = lower - upper;
  const std::uint64_t row = 2 * std::uint64_t{cw};
  // Only the check matters here, the product itself is dropped: once it fits in 64 bits, i * row
  // in the loop fits as well.
  if (auto n = size_product(row, ch, "SIMD crop output length overflow"); !n) return fail(n.error());
  auto out = luma16_output(cw, ch);
  if (!out) return fail(out.error());
  const auto src = image.as_bytes();
  BlockCounts c;
  for (std::uint32_t i = 0; i < ch; ++i) {
    // With w = 10, left = 2, right = 5 and upper = 1, the first run starts at 1 × 20 + 4 = 24 and
    // is 6 bytes long. The sum upper + i stays below lower, so it cannot wrap.
    auto at = source_range(upper + i, 2 * std::uint64_t{w}, 2 * std::uint64_t{left}, row, src.size());
    if (!at) return fail(at.error());
    c += copy_blocks(src.data() + *at, out->bytes() + i * row, row);
  }
  // Recorded after the loop, so a crop that fails on some row leaves no path or counts behind.
  record_pipeline_operation_path(PATH_NATIVE_COPY);
  record_block_counts(c);
  return luma16_image(std::move(*out));
}

}  // namespace

// Gives an image, an empty optional when the layout or the box is not one it takes, or an error
// for an overflow, a failed allocation or a short source. With allow_empty, a box of no width or
// no height gives an empty image, otherwise the empty optional.
Found native_crop_bytes(const DynamicImage& image, std::uint32_t left, std::uint32_t upper,
                        std::uint32_t right, std::uint32_t lower, const ModeText& mode,
                        bool allow_empty) {
  const auto b = native_copy_layout(image.variant(), mode);
  const std::uint32_t w = image.width(), h = image.height();
  // Unlike crop_luma16, equal edges pass here and are settled by allow_empty below. After this
  // test both subtractions are free of wrapping.
  if (!b || right < left || lower < upper || right > w || lower > h)
    return std::optional<DynamicImage>();
  const std::uint32_t cw = right - left, ch = lower - upper;
  if (cw == 0 || ch == 0) {
    if (!allow_empty) return std::optional<DynamicImage>();
    record_pipeline_operation_path(PATH_NATIVE_COPY);
    // No source range is read and no buffer is allocated for an empty result. The last argument is
    // true only in this call, the others in these functions all pass false.
    auto img = image_utils::raw_bytes_to_image_with_empty(cw, ch, {}, *b, true);
    if (!img) return fail(img.error());
    return std::optional(std::move(*img));
  }
  const auto stride = size_product(w, *b, "SIMD crop source stride overflow");
  if (!stride) return fail(stride.error());
  const auto row = size_product(cw, *b, "SIMD crop output stride overflow");
  if (!row) return fail(row.error());
  const auto total = size_product(*row, ch, "SIMD crop output length overflow");
  if (!total) return fail(total.error());
  const auto src = image.as_bytes();
  auto out = raster::zeroed_bytes(*total);
  if (!out) return fail(out.error());
  // At full width cw equals w, so row equals stride and one copy replaces the loop. With w = 4,
  // 3-byte pixels and rows 1 to 3, it takes 24 bytes from byte 12.
  if (left == 0 && right == w) {
    // Whole rows are one contiguous run.
    auto at = source_range(upper, *stride, 0, *total, src.size());
    if (!at) return fail(at.error());
    std::memcpy(out->data(), src.data() + *at, *total);
  } else {
    for (std::uint32_t i = 0; i < ch; ++i) {
      // A 10-pixel-wide source of 3-byte pixels cropped from left 2 to right 5 has stride 30,
      // column offset 6 and row 9, so source row 1 is read from byte 36 up to 45.
      auto at = source_range(upper + i, *stride, std::uint64_t{left} * *b, *row, src.size());
      if (!at) return fail(at.error());
      std::memcpy(out->data() + i * *row, src.data() + *at, *row);
    }
  }
  record_pipeline_operation_path(PATH_NATIVE_COPY);
  auto img = image_utils::raw_bytes_to_image_with_empty(cw, ch, std::move(*out), *b, false);
  if (!img) return fail(img.error());
  return std::optional(std::move(*img));
}

// Tries the byte layouts first and the 16-bit grey crop second.
Result<DynamicImage> simd_crop(const DynamicImage& image, const PipelineOp& op,
                               const ModeText& mode) {
  auto o = expect_op<op::Crop>(op);
  if (!o) return fail(o.error());
  const IntBox& box = (*o)->box;
  // A negative bound turns into a large unsigned number, -1 into 4294967295, so the unsigned
  // comparisons further on judge it without a separate sign test.
  const auto left = static_cast<std::uint32_t>(box.left), upper = static_cast<std::uint32_t>(box.upper);
  const auto right = static_cast<std::uint32_t>(box.right), lower = static_cast<std::uint32_t>(box.lower);
  auto r = native_crop_bytes(image, left, upper, right, lower, mode, false);
  if (!r) return fail(r.error());
  if (*r) return std::move(**r);
  // The empty optional does not say whether the layout or the box was at fault. crop_luma16 tests
  // both again, so a bad or empty box ends in its refusal.
  return crop_luma16(image, left, upper, right, lower, mode);
}

// The layout is tested before the border, so an unsupported image gets the refusal even when its
// border is also too large. Width is tested before height, which decides the message when both
// fail.
Result<DynamicImage> simd_crop_border(const DynamicImage& image, const PipelineOp& op,
                                      const ModeText& mode) {
  auto o = expect_op<op::CropBorder>(op);
  if (!o) return fail(o.error());
  if (!native_copy_layout(image.variant(), mode)) return fail(refusal("CropBorder"));
  const auto b = static_cast<std::uint32_t>((*o)->border);
  const std::uint32_t w = image.width(), h = image.height();
  // Comparing with w / 2 avoids doubling b, which could overflow. For w = 5 a border of 2 leaves
  // one column and 3 is an error; for w = 4 a border of 2 leaves an empty image, hence allow_empty
  // below. A negative border casts to at least 2147483648, above any w / 2, and ends here.
  if (b > w / 2) return fail(ZudError::value("Coordinate 'right' is less than 'left'"));
  if (b > h / 2) return fail(ZudError::value("Coordinate 'lower' is less than 'upper'"));
  return or_refusal(native_crop_bytes(image, b, b, w - b, h - b, mode, true), "CropBorder");
}

// Surrounds the source with a fill border. The loops rely on the contract's size being the
// source's plus the border on both sides, so that side + in_row + side is exactly out_row.
Result<DynamicImage> simd_expand(const DynamicImage& image, const PipelineOp& op,
                                 const ModeText& mode) {
  auto o = expect_op<op::Expand>(op);
  if (!o) return fail(o.error());
  const auto contract = native_expand_contract_for_image(image, (*o)->border, mode);
  if (!contract) return fail(refusal("Expand"));
  const std::uint8_t b = contract->bytes_per_pixel;
  const std::uint32_t W = contract->width, H = contract->height;
  // A border is the caller's number: the size it makes is checked before any memory is spent.
  if (auto limit = check_pixel_limit(W, H); !limit) return fail(limit.error());
  const std::uint32_t w = image.width(), h = image.height();
  const auto border = static_cast<std::uint32_t>((*o)->border);
  const auto in_row = size_product(w, b, "SIMD expand source stride overflow");
  if (!in_row) return fail(in_row.error());
  const auto out_row = size_product(W, b, "SIMD expand output stride overflow");
  if (!out_row) return fail(out_row.error());
  const auto total = size_product(*out_row, H, "SIMD expand output length overflow");
  if (!total) return fail(total.error());
  // Bytes in the left or right border of one row. For w = 2, border 1 and 3-byte pixels, in_row is
  // 6, side is 3 and out_row is 12.
  const auto side = size_product(border, b, "SIMD expand border stride overflow");
  if (!side) return fail(side.error());
  const auto src = image.as_bytes();
  // Needs no overflow check of its own: with W and H no smaller than w and h, this product cannot
  // exceed total, which was checked above. The row copies below depend on the length being exact.
  if (src.size() != *in_row * h) return fail(refusal("Expand"));

  auto out = raster::zeroed_bytes(*total);
  if (!out) return fail(out.error());
  std::uint8_t* dst = out->data();
  BlockCounts c;
  // Without a border the output has the source's row length, so the whole buffer is one run. The
  // last branch also counts on this case being gone, since it treats row 0 as a border row.
  if (border == 0) {
    c = copy_blocks(src.data(), dst, src.size());
  } else if (b == 2) {
    // Every run filled or copied on its own, each with its counts.
    for (std::uint32_t y = 0; y < H; ++y) {
      std::uint8_t* row = dst + y * *out_row;
      // Rows above and below the source are fill from end to end. With border 2 and h = 3 these
      // are rows 0, 1, 5 and 6 of 7, and row y of the rest reads source row y - 2.
      if (y < border || y >= border + h) {
        const auto f = native_fill_row(std::span(row, *out_row), (*o)->fill, b);
        if (!f) return fail(ZudError::internal("SIMD expand fill shape mismatch"));
        c += *f;
        continue;
      }
      const auto l = native_fill_row(std::span(row, *side), (*o)->fill, b);
      c += copy_blocks(src.data() + (y - border) * *in_row, row + *side, *in_row);
      const auto r = native_fill_row(std::span(row + *side + *in_row, *side), (*o)->fill, b);
      if (!l || !r) return fail(ZudError::internal("SIMD expand fill shape mismatch"));
      c += *l;
      c += *r;
    }
  } else {
    // One fill row, written first; the other fill rows and the side runs
    // (which start on a pixel) are copies of it.
    if (!native_fill_row(std::span(dst, *out_row), (*o)->fill, b))
      return fail(ZudError::internal("SIMD expand native row shape mismatch"));
    // Starts at 1 because row 0 is the fill row just written. It must stay unchanged during the
    // loop, as every later row copies from it.
    for (std::uint32_t y = 1; y < H; ++y) {
      std::uint8_t* row = dst + y * *out_row;
      if (y < border || y >= border + h) {
        std::memcpy(row, dst, *out_row);
      } else {
        std::memcpy(row, dst, *side);
        // A source of no width has no bytes to copy (and may have no buffer).
        if (*in_row != 0) std::memcpy(row + *side, src.data() + (y - border) * *in_row, *in_row);
        std::memcpy(row + *side + *in_row, dst, *side);
      }
    }
    // memcpy reports no counts, so for one-byte pixels they are worked out from the widths,
    // independent of the number of rows. W = 20 and border 2 give 4 + 2 = 6 as the second number.
    // Wider pixels in this branch leave c as it was initialised.
    if (b == 1) c = {ceil16(W) + ceil16(border), Counter{W % 16} + border % 16};
  }
  auto img = image_utils::raw_bytes_to_image_with_empty(W, H, std::move(*out), b, false);
  if (!img) return fail(img.error());
  record_pipeline_operation_path(PATH_NATIVE_COPY);
  record_block_counts(c);
  return std::move(*img);
}

// Takes only the size from the source. The result has one byte per pixel whatever the source's
// layout, which is why the mode goes unused.
Result<DynamicImage> simd_constant(const DynamicImage& image, const PipelineOp& op,
                                   const ModeText&) {
  auto o = expect_op<op::Constant>(op);
  if (!o) return fail(o.error());
  const std::uint32_t w = image.width(), h = image.height();
  if (w == 0 || h == 0) return fail(refusal("Constant"));
  // Two 32-bit factors always fit in 64 bits, so this product is left unchecked.
  const std::uint64_t n = std::uint64_t{w} * h;
  auto out = raster::zeroed_bytes(n);
  if (!out) return fail(out.error());
  // The buffer is already zeroed, so a value of 0 needs no fill. The counts below are recorded
  // either way and depend on the size alone.
  if ((*o)->value != 0) native_fill_row(std::span(out->data(), n), (*o)->value, 1);
  record_pipeline_operation_path(PATH_VECTOR);
  record_block_counts({ceil16(n), n % 16});
  return image_utils::raw_bytes_to_image_with_empty(w, h, std::move(*out), 1, false);
}

Result<DynamicImage> simd_duplicate(const DynamicImage& image, const PipelineOp& op,
                                    const ModeText& mode) {
  auto o = expect_op<op::Duplicate>(op);
  if (!o) return fail(o.error());
  const auto b = native_copy_layout(image.variant(), mode);
  const std::uint32_t w = image.width(), h = image.height();
  if (!b || w == 0 || h == 0) return fail(refusal("Duplicate"));
  // Only the multiplication by the pixel size can overflow, as w × h fits in 64 bits.
  const auto n = size_product(std::uint64_t{w} * h, *b, "SIMD duplicate image length overflow");
  if (!n) return fail(n.error());
  const auto src = image.as_bytes();
  if (src.size() != *n) return fail(refusal("Duplicate"));
  auto out = raster::zeroed_bytes(*n);
  if (!out) return fail(out.error());
  const BlockCounts c = copy_blocks(src.data(), out->data(), *n);
  auto img = image_utils::raw_bytes_to_image_with_empty(w, h, std::move(*out), *b, false);
  if (!img) return fail(img.error());
  record_block_counts(c);
  record_pipeline_operation_path(PATH_NATIVE_COPY);
  // The copy was built from its bytes and their number per pixel alone, so the source's variant is
  // handed on here to settle the result's type.
  return image::preserve_mode(image.variant(), std::move(*img));
}

namespace {

// The same condition as the refusal in simd_constant: a zero on either side is turned down.
bool constant_image_rule(const DynamicImage& image, const PipelineOp&, const ModeText&) {
  return image.width() != 0 && image.height() != 0;
}

bool constant_shape_rule(const SimdShape& s, const PipelineOp&, const ModeText&) {
  return !s.empty();
}

// The box's bounds as unsigned numbers: a negative one is out of every image.
struct CropBounds {
  std::uint32_t left, top, right, bottom;
  bool inside(std::uint32_t w, std::uint32_t h) const {
    // Right and bottom are exclusive and may equal the image's size. The strict left < right and
    // top < bottom shut out empty boxes, as simd_crop does by passing allow_empty as false.
    return left < right && right <= w && top < bottom && bottom <= h;
  }
};
CropBounds crop_bounds(const PipelineOp& op) {
  // The pointer is used without a test, so op must hold a Crop. The functions that call this serve
  // the Crop row of the table.
  const IntBox& b = op.get_if<op::Crop>()->box;
  return {std::uint32_t(b.left), std::uint32_t(b.upper), std::uint32_t(b.right),
          std::uint32_t(b.lower)};
}

// Accepts either layout that simd_crop can handle, then asks for a non-empty image and a box
// inside it.
bool crop_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const std::uint32_t w = image.width(), h = image.height();
  const bool layout = native_copy_layout(image.variant(), mode) ||
                      (w != 0 && h != 0 && has_valid_luma16_copy_bytes(image, mode));
  return layout && std::uint64_t{w} * h != 0 && crop_bounds(op).inside(w, h);
}

// The counterpart of crop_image_rule for a shape, which has a kind but no image to examine; kind 4
// counts only together with a 16-bit grey mode.
bool crop_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const bool layout = shape_native_copy_channels(s.kind, mode) ||
                      (s.kind == 4 && is_luma16_mode(mode) && !s.empty());
  return layout && s.pixels() != 0 && crop_bounds(op).inside(s.width, s.height);
}

std::optional<SimdShape> crop_after(const SimdShape& s, const PipelineOp& op) {
  const CropBounds b = crop_bounds(op);
  // Has to come before the subtractions, which would wrap for a reversed box. A box from (2, 1) to
  // (5, 4) gives a 3 × 3 shape with the other fields unchanged.
  if (!b.inside(s.width, s.height)) return std::nullopt;
  SimdShape n = s;
  n.width = b.right - b.left;
  n.height = b.bottom - b.top;
  return n;
}

// Looks at the layout only. A border that is too large passes this rule, and simd_crop_border then
// answers with its own ValueError.
bool crop_border_image_rule(const DynamicImage& image, const PipelineOp&, const ModeText& mode) {
  return native_copy_layout(image.variant(), mode).has_value();
}

bool crop_border_shape_rule(const SimdShape& s, const PipelineOp&, const ModeText& mode) {
  return shape_native_copy_channels(s.kind, mode).has_value();
}

std::optional<SimdShape> crop_border_after(const SimdShape& s, const PipelineOp& op) {
  const std::int32_t b = op.get_if<op::CropBorder>()->border;
  // The clamp keeps a negative border from becoming a huge unsigned number before the sign test
  // below, and 64 bits hold the doubled value. Width 4 with border 2 gives width 0, still a shape,
  // while border 3 gives none.
  const std::uint64_t twice = 2 * std::uint64_t(std::max(b, 0));
  if (b < 0 || twice > s.width || twice > s.height) return std::nullopt;
  SimdShape n = s;
  n.width = std::uint32_t(s.width - twice);
  n.height = std::uint32_t(s.height - twice);
  return n;
}

bool duplicate_image_rule(const DynamicImage& image, const PipelineOp&, const ModeText& mode) {
  const auto cl = native_copy_layout(image.variant(), mode);
  return cl && filled32(image, *cl);
}

// Besides a copyable layout, the shape must be non-empty and its pixels times channels must pass
// mul32; simd_duplicate itself multiplies in 64 bits.
bool duplicate_shape_rule(const SimdShape& s, const PipelineOp&, const ModeText& mode) {
  const auto cl = shape_native_copy_channels(s.kind, mode);
  return cl && !s.empty() && mul32(s.pixels(), *cl).has_value();
}

// Asks for the same contract as simd_expand, so both agree on layout and border. The pixel limit
// is not part of this rule and is tested only when the operation runs.
bool expand_image_rule(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  return native_expand_contract_for_image(image, op.get_if<op::Expand>()->border, mode)
      .has_value();
}

bool expand_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  return native_expand_supported_for_shape(s, op.get_if<op::Expand>()->border, mode);
}

std::optional<SimdShape> expand_after(const SimdShape& s, const PipelineOp& op) {
  const std::int32_t b = op.get_if<op::Expand>()->border;
  if (b < 0) return std::nullopt;
  // Summed in 64 bits so that an oversized result is seen rather than wrapped: width 100 with
  // border 2147483647 makes 4294967394, above the 32-bit maximum, and gives no shape.
  const std::uint64_t nw = std::uint64_t{s.width} + 2 * std::uint64_t(b);
  const std::uint64_t nh = std::uint64_t{s.height} + 2 * std::uint64_t(b);
  if (nw > UINT32_MAX || nh > UINT32_MAX) return std::nullopt;
  SimdShape n = s;
  n.width = std::uint32_t(nw);
  n.height = std::uint32_t(nh);
  return n;
}

// Designated initialisers must follow the order in which SimdOp declares its members. The
// Duplicate row names no after function and so keeps that member's default.
constexpr SimdOp ROWS[] = {
    {.kind = OpKind::Constant,
     .run = simd_constant,
     .image_rule = constant_image_rule,
     .shape_rule = constant_shape_rule,
     .after = to_grey_kind},
    {.kind = OpKind::Crop,
     .run = simd_crop,
     .image_rule = crop_image_rule,
     .shape_rule = crop_shape_rule,
     .after = crop_after},
    {.kind = OpKind::CropBorder,
     .run = simd_crop_border,
     .image_rule = crop_border_image_rule,
     .shape_rule = crop_border_shape_rule,
     .after = crop_border_after},
    {OpKind::Duplicate, simd_duplicate, duplicate_image_rule, duplicate_shape_rule},
    {.kind = OpKind::Expand,
     .run = simd_expand,
     .image_rule = expand_image_rule,
     .shape_rule = expand_shape_rule,
     .after = expand_after},
};

}  // namespace

// The span points into ROWS, which has static storage, so it stays valid for the whole run and the
// caller owns nothing.
std::span<const SimdOp> crop_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd

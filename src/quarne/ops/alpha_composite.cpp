/*
 * Composites one image with alpha over another, either whole over whole or as a cut box placed at
 * an offset. The offset form does its arithmetic in 64 bits, refuses values that a 32-bit box
 * cannot hold, then either passes a covering overlay to the plain form or composes over a cropped
 * background and pastes the block back. Both forms run ask_in_call_order before their size and
 * mode checks, so an error from an image itself is returned ahead of a mismatch between the two.
 */
#include "quarne/ops/alpha_composite.h"

#include <limits>
#include <memory>

#include "quarne/image/call_order.h"
#include "quarne/image/prediction.h"
#include "quarne/ops/crop.h"
#include "quarne/ops/paste.h"
#include "quarne/ops/paste_args.h"

namespace quarne::ops {

namespace {

// The limits are held as 64-bit values, so fits_i32 compares its argument without narrowing it
// first.
constexpr std::int64_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t I32_MAX = std::numeric_limits<std::int32_t>::max();

bool fits_i32(std::int64_t v) { return v >= I32_MIN && v <= I32_MAX; }

// Callers have checked that every value fits.
IntBox box32(std::int64_t l, std::int64_t u, std::int64_t r, std::int64_t d) {
  return {static_cast<std::int32_t>(l), static_cast<std::int32_t>(u),
          static_cast<std::int32_t>(r), static_cast<std::int32_t>(d)};
}

}  // namespace

Result<void> alpha_composite(Image& dest, const Image& overlay) {
  if (auto r = ask_in_call_order({{.image = &dest, .size = true, .mode = true},
                                  {.image = &overlay, .size = true, .mode = true}});
      !r)
    return r;
  auto mode = dest.mode();
  if (!mode) return fail(std::move(mode.error()));
  // The mode of dest is judged before the overlay's is compared with it, so "RGB" under "L"
  // reports a wrong mode and not a mismatch.
  if (!mode_in(*mode, {Mode::LA, Mode::RGBA})) return fail(ZudError::value("image has wrong mode"));
  auto other = overlay.mode();
  if (!other) return fail(std::move(other.error()));
  if (*other != *mode) return fail(ZudError::value("images do not match"));
  auto a = dest.size();
  if (!a) return fail(std::move(a.error()));
  auto b = overlay.size();
  if (!b) return fail(std::move(b.error()));
  if (*a != *b) return fail(ZudError::value("images do not match"));
  // The node shares ownership of a clone, so it does not depend on the caller's overlay object
  // staying alive.
  dest = dest.push_op(op::AlphaComposite{.source = std::make_shared<const Image>(overlay.clone()),
                                         .offsets = {0, 0, 0, 0}});
  return {};
}

Result<void> alpha_composite_public(Image& dest, const Image& im, const CoordList& dest_xy,
                                    const CoordList& source) {
  // The source list is judged before the destination list, so when both are malformed the source
  // error is returned.
  if (!source) return fail(ZudError::value("Source must be a list or tuple"));
  if (source->size() != 2 && source->size() != 4)
    return fail(ZudError::value("Source must be a sequence of length 2 or 4"));
  if (!dest_xy) return fail(ZudError::value("Destination must be a list or tuple"));
  if (dest_xy->size() != 2) return fail(ZudError::value("Destination must be a sequence of length 2"));
  // Negative values are refused for source alone; dest_xy may be negative as long as it fits 32
  // bits.
  for (std::int64_t v : *source)
    if (v < 0) return fail(ZudError::value("Source must be non-negative"));

  // The overlay's extent, where the arguments and `im`'s steps tell it.
  using Extent = std::pair<std::int64_t, std::int64_t>;
  // Four items give the extent without asking im: (2, 3, 10, 8) is 8 by 5. Two items need im's
  // size, and none then means unknown, not empty. The items are non-negative by now, so the
  // subtractions cannot overflow.
  const auto told_overlay = [&](std::optional<ImageSize> im_size) -> std::optional<Extent> {
    if (source->size() == 4)
      return Extent{(*source)[2] - (*source)[0], (*source)[3] - (*source)[1]};
    if (!im_size) return std::nullopt;
    return Extent{std::int64_t{im_size->first} - (*source)[0],
                  std::int64_t{im_size->second} - (*source)[1]};
  };
  // An unknown extent does not count as empty. A negative one does, and the reversed box behind it
  // is refused further down.
  const auto empty = [](const auto& overlay) {
    return overlay && (overlay->first <= 0 || overlay->second <= 0);
  };
  // Nothing is composed over an empty overlay: neither image is asked more
  // than `im`'s size. Otherwise the receiver gives its size and mode and is
  // cropped, so computed, unless the overlay covers it whole from (0, 0);
  // `im` gives its size and mode, the receiver being done.
  const auto ask_receiver = [&]() -> Result<void> {
    const auto overlay = told_overlay(size_without_pixels(im));
    if (empty(overlay)) return {};
    auto size = dest.size();
    if (!size) return fail(std::move(size.error()));
    if (auto mode = dest.mode(); !mode) return fail(std::move(mode.error()));
    // An unknown extent cannot count as whole, so the receiver's pixels are then computed.
    const bool whole = (*dest_xy)[0] == 0 && (*dest_xy)[1] == 0 && overlay &&
                       overlay->first == size->first && overlay->second == size->second;
    if (whole) return {};
    if (auto px = dest.materialized_shared(); !px) return fail(std::move(px.error()));
    return {};
  };
  const auto ask_image = [&]() -> Result<void> {
    auto size = im.size();
    if (!size) return fail(std::move(size.error()));
    if (empty(told_overlay(*size))) return {};
    if (auto mode = im.mode(); !mode) return fail(std::move(mode.error()));
    return {};
  };
  // No size or mode flag is set for dest, because ask_receiver may find that nothing has to be
  // asked of it.
  if (auto r = ask_in_call_order({{.image = &dest, .then = ask_receiver},
                                  {.image = &im, .size = true, .then = ask_image}});
      !r)
    return r;

  auto im_size = im.size();
  if (!im_size) return fail(std::move(im_size.error()));
  const auto [w, h] = *im_size;
  const std::int64_t left = (*source)[0], upper = (*source)[1];
  const std::int64_t right = source->size() == 4 ? (*source)[2] : std::int64_t{w};
  const std::int64_t lower = source->size() == 4 ? (*source)[3] : std::int64_t{h};
  // This also catches a two-item corner beyond the image: im 4 wide with left 6 gives right 4,
  // which is less than 6.
  if (right < left) return fail(ZudError::value("Coordinate 'right' is less than 'left'"));
  if (lower < upper) return fail(ZudError::value("Coordinate 'lower' is less than 'upper'"));
  if (auto r = check_crop_extent(right - left, lower - upper); !r) return fail(std::move(r.error()));
  for (std::int64_t v : {left, upper, right, lower})
    if (!fits_i32(v)) return fail(paste::coordinate_overflow());

  Result<Image> overlay = im.copy();
  // A box equal to the whole image keeps the plain copy. The check after this sees whichever of
  // the copy and the crop remains.
  if (!(left == 0 && upper == 0 && right == w && lower == h))
    overlay = crop(im, box32(left, upper, right, lower));
  if (!overlay) return fail(std::move(overlay.error()));

  const std::int64_t dx = (*dest_xy)[0], dy = (*dest_xy)[1];
  if (!fits_i32(dx) || !fits_i32(dy)) return fail(paste::coordinate_overflow());
  auto osize = overlay->size();
  if (!osize) return fail(std::move(osize.error()));
  const std::int64_t ow = osize->first, oh = osize->second;
  if (ow > I32_MAX || oh > I32_MAX) return fail(paste::coordinate_overflow());
  // Both terms are within 32-bit range, so the 64-bit sum is exact and can be tested afterwards:
  // 2147483647 + 1 is refused, not wrapped.
  const std::int64_t x1 = dx + ow, y1 = dy + oh;
  if (!fits_i32(x1) || !fits_i32(y1)) return fail(paste::coordinate_overflow());
  // An empty overlay succeeds and leaves dest as it was, but a destination out of range has
  // already failed above.
  if (ow == 0 || oh == 0) return {};

  auto ssize = dest.size();
  if (!ssize) return fail(std::move(ssize.error()));
  if (ssize->first > I32_MAX || ssize->second > I32_MAX) return fail(paste::coordinate_overflow());
  // With the corner at (0, 0), x1 and y1 are the overlay's own size, so this holds when the
  // overlay covers dest exactly and no crop or paste is needed.
  if (dx == 0 && dy == 0 && x1 == ssize->first && y1 == ssize->second)
    return alpha_composite(dest, *overlay);

  // The box spans the overlay's extent, which gives the equal sizes that alpha_composite demands.
  // A 4 by 3 overlay at (10, 20) cuts (10, 20, 14, 23).
  auto background = crop(dest, box32(dx, dy, x1, y1));
  if (!background) return fail(std::move(background.error()));
  Image composed = background->copy();
  // A mode mismatch surfaces here, on the separate composed image, while dest is still unchanged.
  if (auto r = alpha_composite(composed, *overlay); !r) return r;
  return paste_impl(dest, PasteSource{std::move(composed)},
                    PasteCorners{static_cast<std::int32_t>(dx), static_cast<std::int32_t>(dy),
                                 static_cast<std::int32_t>(x1), static_cast<std::int32_t>(y1)},
                    nullptr);
}

}  // namespace quarne::ops

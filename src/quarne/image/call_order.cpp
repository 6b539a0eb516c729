/*
 * Makes images compute what a call needs, finishing with one before starting the next and stopping
 * at the first error.
 */
#include "quarne/image/call_order.h"

namespace quarne {

Result<void> ask_in_call_order(std::span<const ImageAsks> images) {
  for (const ImageAsks& a : images) {
    // A null image skips its whole entry, so its `then` does not run either.
    if (a.image == nullptr) continue;
    if (a.size)
      if (auto s = a.image->size(); !s) return fail(std::move(s.error()));
    if (a.mode)
      if (auto m = a.image->mode(); !m) return fail(std::move(m.error()));
    if (a.pixels)
      if (auto p = a.image->materialized_shared(); !p) return fail(std::move(p.error()));
    if (a.then)
      if (auto r = a.then(); !r) return r;
  }
  return {};
}

Result<void> ask_in_call_order(std::initializer_list<ImageAsks> images) {
  return ask_in_call_order(std::span<const ImageAsks>(images.begin(), images.size()));
}

}  // namespace quarne

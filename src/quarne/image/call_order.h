// The order in which a call computes the images it is given. A call that
// asks several of them for a size, a mode or pixels that their steps do not
// tell asks each in turn, in the order the call names them (a method's
// receiver first), everything it asks of it before it asks the next: so the
// first image named that fails to compute gives the error, and the random
// images the call computes draw in the order a caller who made them in that
// order made them. The call judges the answers afterwards, when every image
// it asked tells them at once.
#pragma once
#include <functional>
#include <initializer_list>
#include <span>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne {

struct ImageAsks {
  const Image* image = nullptr;  // none: the call gives no image there
  bool size = false;
  bool mode = false;
  bool pixels = false;
  // What the call computes from the image once it is asked (a conversion, a
  // crop), before the next image is asked; its error stops the call.
  std::function<Result<void>()> then{};
};

Result<void> ask_in_call_order(std::span<const ImageAsks> images);
Result<void> ask_in_call_order(std::initializer_list<ImageAsks> images);

}  // namespace quarne

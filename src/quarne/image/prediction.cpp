#include "quarne/image/prediction.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "quarne/image/size_rules.h"
#include "quarne/mode.h"

namespace quarne {

namespace {

using SizeContent = Result<std::optional<ImageSize>>;
using ModeContent = Result<std::optional<Mode>>;

// Only modes the storage names by itself are known from the record alone.
std::optional<Mode> predicted_target_mode(Mode m) {
  if (traits(m).explicit_text) return std::nullopt;
  return m;
}

}  // namespace

std::optional<Mode> put_alpha_target(Mode recorded, std::optional<Mode> before) {
  switch (recorded) {
    case Mode::L:
    case Mode::LA: return Mode::LA;
    case Mode::RGBA:
      if (mode_in(before, {Mode::RGBX, Mode::RGBa})) return before;
      return Mode::RGBA;
    case Mode::RGB:
    case Mode::CMYK:
    case Mode::YCbCr:
    case Mode::HSV: return Mode::RGBA;
    case Mode::P:
    case Mode::PA: return Mode::PA;
    default: return std::nullopt;  // "1", I, F
  }
}

namespace {

// A node without an explicit mode over a palette source has had its indices
// expanded for some operation, so the source's "P" or "PA" no longer holds;
// only the computed pixels can tell what the mode-keeping chain gives.
bool palette_expanded(const Image& source, std::optional<Mode> explicit_mode) {
  return !explicit_mode && source.is_palette_source();
}

// How far a size is told without pixels. A node's prediction (what `.size`
// answers without computing the node) stops at every step whose size the
// pixels or a second image decide, and asks no other image. A plan (a back
// end sizing its steps, the GPU executor's admission) also takes what such
// a step's record and the sizes of the images it reads tell.
enum class Reach : std::uint8_t { Prediction, Plan };

std::optional<ImageSize> step_size(const PipelineOp& op, ImageSize before,
                                   std::optional<ImageSize> operand, Reach reach);

SizeContent walk_size(const Result<ImageSize>& base, const PipelineOps& ops) {
  if (!base) return fail(base.error());
  std::optional<ImageSize> size = *base;
  for (const PipelineOp& op : ops.as_slice()) {
    size = step_size(op, *size, std::nullopt, Reach::Prediction);
    if (!size) break;
  }
  return size;
}

ModeContent walk_mode(const Result<Mode>& base, const PipelineOps& ops, bool expanded) {
  if (!base) return fail(base.error());
  if (ops.keeps_mode()) {
    if (expanded) return std::optional<Mode>{};
    return std::optional<Mode>(*base);
  }
  std::optional<Mode> mode = *base;
  for (const PipelineOp& op : ops.as_slice()) {
    mode = known_op_mode(op, *mode);
    if (!mode) break;
  }
  return mode;
}

std::optional<Result<Mode>> cheap_mode(const Image& img) {
  if (const auto* p = img.pipeline()) {
    if (p->explicit_mode) return Result<Mode>(*p->explicit_mode);
    const ModeContent* c = p->mode_cache->peek();
    if (!c) return std::nullopt;
    if (!*c) return Result<Mode>(fail(c->error()));
    if (!**c) return std::nullopt;
    return Result<Mode>(***c);
  }
  if (const auto* e = img.encoded(); e && !e->info) return std::nullopt;
  return img.mode();
}

}  // namespace

std::optional<Mode> known_op_mode(const PipelineOp& op, Mode before) {
  using K = OpKind;
  switch (op.kind()) {
    case K::Convert: return predicted_target_mode(op.get_if<op::Convert>()->target);
    case K::Merge: return predicted_target_mode(op.get_if<op::Merge>()->mode);
    case K::ConvertLab: return Mode::LAB;
    case K::Equalize:
    case K::EqualizeMasked:
      if (mode_in(before, {Mode::P, Mode::PA})) return Mode::RGB;
      return before;
    case K::Grayscale:
    case K::Constant:
    case K::EffectNoise:
    case K::ExtractBand: return Mode::L;
    case K::Colorize: return Mode::RGB;
    case K::PutAlpha: return put_alpha_target(op.get_if<op::PutAlpha>()->mode, before);
    case K::PutAlphaData: return put_alpha_target(op.get_if<op::PutAlphaData>()->mode, before);
    case K::RemapPalette:
    case K::AlphaComposite:
    case K::BlendModule:
    case K::CompositeModule:
    case K::Color3DLut:
    case K::Transform: return std::nullopt;
    default: return before;
  }
}

namespace {

// The output size an operation carries in its own width and height.
template <class T>
ImageSize target_size(const PipelineOp& op) {
  const auto& o = *op.get_if<T>();
  return ImageSize{o.width, o.height};
}

// The image whose size a step's own depends on: the second image of a
// channel operation, a blend or a composite; null for every other step.
const Image* sized_operand(const PipelineOp& op) {
  if (!is_channel_operation(op.kind()) && !op.is<op::BlendModule>() &&
      !op.is<op::CompositeModule>())
    return nullptr;
  return op.visit([](const auto& o) -> const Image* {
    if constexpr (requires { o.image; }) return o.image.get();
    else return nullptr;
  });
}

// The size rule: the size after `op` over an image of size `before`, given
// the size of its sized_operand where known. None where only pixels tell,
// or where the step would fail on those sizes. The steps marked `plan` tell
// their size to a plan only: a node's prediction stops at them.
std::optional<ImageSize> step_size(const PipelineOp& op, ImageSize before,
                                   std::optional<ImageSize> operand, Reach reach) {
  using K = OpKind;
  const auto [w, h] = before;
  const auto plan = [reach](std::optional<ImageSize> size) {
    return reach == Reach::Plan ? size : std::nullopt;
  };
  // The region both images cover.
  if (is_channel_operation(op.kind())) {
    if (!operand) return std::nullopt;
    return plan(ImageSize{std::min(w, operand->first), std::min(h, operand->second)});
  }
  switch (op.kind()) {
    case K::Resize: return target_size<op::Resize>(op);
    case K::ResizeBox: return target_size<op::ResizeBox>(op);
    case K::Thumbnail: {
      // The front records a size within the image's; the run never leaves it.
      const auto [tw, th] = target_size<op::Thumbnail>(op);
      return ImageSize{std::min(w, tw), std::min(h, th)};
    }
    case K::Pad: return target_size<op::Pad>(op);
    case K::Fit: return plan(target_size<op::Fit>(op));
    case K::Transform: return target_size<op::Transform>(op);
    case K::Crop: {
      const auto& b = op.get_if<op::Crop>()->box;
      const auto l = static_cast<std::uint32_t>(b.left), u = static_cast<std::uint32_t>(b.upper),
                 r = static_cast<std::uint32_t>(b.right), lo = static_cast<std::uint32_t>(b.lower);
      if (r < l || lo < u) return std::nullopt;
      return ImageSize{r - l, lo - u};
    }
    case K::Rotate: {
      const auto& o = *op.get_if<op::Rotate>();
      size_rules::RotateArgs args{o.angle, o.expand, std::nullopt, std::nullopt};
      if (o.center) args.center = std::pair{o.center->x, o.center->y};
      if (o.translate) args.translate = std::pair{o.translate->x, o.translate->y};
      return size_rules::rotated(before, args);
    }
    case K::Transpose: {
      switch (op.get_if<op::Transpose>()->method) {
        case TransposeMethod::Rotate90:
        case TransposeMethod::Rotate270:
        case TransposeMethod::Transpose:
        case TransposeMethod::Transverse: return ImageSize{h, w};
        default: return before;
      }
    }
    case K::Reduce: {
      const auto& o = *op.get_if<op::Reduce>();
      const std::uint64_t fx = std::max<std::uint32_t>(o.factor_x, 1);
      const std::uint64_t fy = std::max<std::uint32_t>(o.factor_y, 1);
      return ImageSize{static_cast<std::uint32_t>((w + fx - 1) / fx),
                       static_cast<std::uint32_t>((h + fy - 1) / fy)};
    }
    case K::Contain: {
      const auto& o = *op.get_if<op::Contain>();
      return size_rules::fitted(before, o.width, o.height, size_rules::Fit::Contain);
    }
    case K::Cover: {
      const auto& o = *op.get_if<op::Cover>();
      return size_rules::fitted(before, o.width, o.height, size_rules::Fit::Cover);
    }
    case K::Scale: return size_rules::scaled(before, op.get_if<op::Scale>()->factor);
    case K::Expand: {
      const std::int64_t b = op.get_if<op::Expand>()->border;
      if (b < 0) return std::nullopt;
      const std::uint64_t nw = w + 2 * static_cast<std::uint64_t>(b);
      const std::uint64_t nh = h + 2 * static_cast<std::uint64_t>(b);
      if (nw > UINT32_MAX || nh > UINT32_MAX) return std::nullopt;
      return ImageSize{static_cast<std::uint32_t>(nw), static_cast<std::uint32_t>(nh)};
    }
    case K::CropBorder: {
      const std::int64_t b = op.get_if<op::CropBorder>()->border;
      if (b < 0) return std::nullopt;
      const std::int64_t nw = static_cast<std::int64_t>(w) - 2 * b;
      const std::int64_t nh = static_cast<std::int64_t>(h) - 2 * b;
      if (nw < 0 || nh < 0) return std::nullopt;
      return ImageSize{static_cast<std::uint32_t>(nw), static_cast<std::uint32_t>(nh)};
    }
    // Images of another size fail these.
    case K::BlendModule:
      if (operand != before) return std::nullopt;
      return plan(before);
    case K::PutAlphaData: {
      const auto& alpha = op.get_if<op::PutAlphaData>()->alpha;
      if (!alpha || alpha->dimensions() != before) return std::nullopt;
      return plan(before);
    }
    // The second image, with the first blended over it.
    case K::CompositeModule: return plan(operand);
    // These write within the image.
    case K::Paste:
    case K::AlphaComposite:
    case K::Merge:
    case K::PutAlpha: return plan(before);
    // PutPixel and PutData write within the image too, and are predicted:
    // a putpixel loop must not compute the chain at every write. Every
    // other step keeps the size.
    default: return before;
  }
}

// What an image's size is known to be without walking a chain: its computed
// pixels', its storage's or header's, or a node's filled prediction (an
// error there included). Empty: a pending node whose chain must tell.
std::optional<SizeContent> size_at_hand(const Image& img) {
  if (const auto* p = img.pipeline()) {
    if (const Result<SharedPixels>* px = p->pixels->peek(); px && *px)
      return std::optional<ImageSize>((**px)->dimensions());
    const SizeContent* c = p->size_cache->peek();
    if (c == nullptr || (*c && !**c)) return std::nullopt;
    return *c;
  }
  if (const auto* e = img.encoded(); e && !e->info) {
    const Result<SharedPixels>* px = e->pixels->peek();
    if (px && *px) return std::optional<ImageSize>((**px)->dimensions());
    return std::optional<ImageSize>{};
  }
  // Storage and headers answer without computing anything.
  auto size = img.size();
  if (!size) return SizeContent(fail(std::move(size.error())));
  return std::optional<ImageSize>(*size);
}

std::optional<ImageSize> known(const SizeContent& content) {
  return content ? *content : std::nullopt;
}

}  // namespace

std::optional<ImageSize> op_output_size(const PipelineOp& op, ImageSize before) {
  const Image* operand = sized_operand(op);
  return step_size(op, before, operand ? size_without_pixels(*operand) : std::nullopt, Reach::Plan);
}

std::optional<ImageSize> size_without_pixels(const Image& image) {
  if (auto at_hand = size_at_hand(image)) return known(*at_hand);
  // The pending nodes met, each walked once, without recursion: sources and
  // operands may nest far deeper than the call stack allows.
  struct Walk {
    const Image* image = nullptr;
    std::vector<const PipelineOp*> ops{};  // in application order
    std::size_t next = 0;
    std::optional<ImageSize> size{};
    bool started = false;
  };
  std::unordered_map<const MaterializedCell*, std::optional<ImageSize>> walked;
  std::vector<Walk> stack;
  // The size of `img` when known now; otherwise its walk goes on the stack.
  const auto size_of = [&](const Image& img) -> std::optional<std::optional<ImageSize>> {
    if (auto at_hand = size_at_hand(img)) return known(*at_hand);
    if (const auto w = walked.find(img.pipeline()->pixels.get()); w != walked.end()) return w->second;
    stack.push_back(Walk{&img});
    return std::nullopt;
  };
  stack.push_back(Walk{&image});
  for (;;) {
    const std::size_t top = stack.size() - 1;
    const PipelineData& d = *stack[top].image->pipeline();
    if (!stack[top].started) {
      const auto base = size_of(*d.source);
      if (!base) continue;
      Walk& w = stack[top];
      w.started = true;
      w.size = *base;
      for (const PipelineNode* c = d.ops.head.get(); c && c->op(); c = c->previous().get())
        w.ops.push_back(&*c->op());
      std::reverse(w.ops.begin(), w.ops.end());
    }
    bool waits = false;
    while (stack[top].size && stack[top].next < stack[top].ops.size()) {
      const PipelineOp& op = *stack[top].ops[stack[top].next];
      std::optional<ImageSize> operand;
      if (const Image* o = sized_operand(op)) {
        const auto s = size_of(*o);
        if (!s) {
          waits = true;
          break;
        }
        operand = *s;
      }
      Walk& w = stack[top];
      w.size = step_size(op, *w.size, operand, Reach::Plan);
      ++w.next;
    }
    if (waits) continue;
    const std::optional<ImageSize> size = stack[top].size;
    stack.pop_back();
    if (stack.empty()) return size;
    walked.emplace(d.pixels.get(), size);
  }
}

const SizeContent& predicted_size(const Image& node) {
  const PipelineData& d = *node.pipeline();
  if (const SizeContent* c = d.size_cache->peek()) return *c;
  // Walk down to the first source that answers without a prediction of its
  // own, then fill the caches upwards: no recursion however deep the nesting.
  std::vector<const Image*> pending{&node};
  const Image* base_image = d.source.get();
  while (const auto* p = base_image->pipeline()) {
    if (p->size_cache->is_filled()) break;
    pending.push_back(base_image);
    base_image = p->source.get();
  }
  Result<ImageSize> base = base_image->size();
  for (std::size_t i = pending.size(); i-- > 0;) {
    const PipelineData& n = *pending[i]->pipeline();
    n.size_cache->get_or_fill([&] { return walk_size(base, n.ops); });
    if (i > 0) base = pending[i]->size();
  }
  return *d.size_cache->peek();
}

const ModeContent& predicted_mode(const Image& node) {
  const PipelineData& d = *node.pipeline();
  if (const ModeContent* c = d.mode_cache->peek()) return *c;
  std::vector<const Image*> pending{&node};
  const Image* base_image = d.source.get();
  while (const auto* p = base_image->pipeline()) {
    if (p->explicit_mode || p->mode_cache->is_filled()) break;
    pending.push_back(base_image);
    base_image = p->source.get();
  }
  Result<Mode> base = base_image->mode();
  for (std::size_t i = pending.size(); i-- > 0;) {
    const PipelineData& n = *pending[i]->pipeline();
    n.mode_cache->get_or_fill([&] {
      return walk_mode(base, n.ops, palette_expanded(*n.source, n.explicit_mode));
    });
    if (i > 0) base = pending[i]->mode();
  }
  return *d.mode_cache->peek();
}

bool mode_told(const Image& image) {
  const auto computed = [](const SharedCell& cell) {
    const Result<SharedPixels>* px = cell->peek();
    return px && *px;
  };
  if (const auto* e = image.encoded()) return e->info || computed(e->pixels);
  const auto* p = image.pipeline();
  if (p == nullptr || p->explicit_mode || computed(p->pixels)) return true;
  const ModeContent& predicted = predicted_mode(image);
  return predicted && *predicted;
}

void derive_predictions(const Image& pushed, const Image& node, bool extended) {
  const PipelineData& n = *node.pipeline();
  const PipelineOp& op = *n.ops.head->op();
  if (extended) {
    // The new chain is the pushed node's chain plus one operation over the
    // same source: its walk is the pushed node's walk taken one step on.
    const PipelineData& p = *pushed.pipeline();
    if (const SizeContent* c = p.size_cache->peek()) {
      if (!*c) n.size_cache->try_fill(fail(c->error()));
      else if (!**c) n.size_cache->try_fill(std::optional<ImageSize>{});
      else n.size_cache->try_fill(step_size(op, ***c, std::nullopt, Reach::Prediction));
    }
    if (const ModeContent* c = p.mode_cache->peek()) {
      if (!*c) {
        n.mode_cache->try_fill(fail(c->error()));
      } else if (*c && **c) {
        n.mode_cache->try_fill(n.ops.keeps_mode()
                                   ? palette_expanded(*n.source, n.explicit_mode)
                                         ? std::optional<Mode>{}
                                         : **c
                                   : known_op_mode(op, ***c));
      } else if (!p.ops.keeps_mode() || n.ops.keeps_mode()) {
        n.mode_cache->try_fill(std::optional<Mode>{});
      }
    }
    return;
  }
  // A new chain over a copy of the pushed image: one step from its answer.
  if (const auto base = size_at_hand(pushed)) {
    if (!*base) {
      n.size_cache->try_fill(fail(base->error()));
    } else if (**base) {
      n.size_cache->try_fill(step_size(op, ***base, std::nullopt, Reach::Prediction));
    }
  }
  if (auto base = cheap_mode(pushed))
    n.mode_cache->try_fill(walk_mode(*base, n.ops, palette_expanded(pushed, n.explicit_mode)));
}

}  // namespace quarne

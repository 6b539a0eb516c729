// Recording operations on lazy chains: extending a node's chain or starting
// a new one over a copy, palette safety and back-end locking.
#include <algorithm>
#include <unordered_map>

#include "quarne/image/image.h"
#include "quarne/image/prediction.h"

namespace quarne {

namespace {

using K = OpKind;

bool is_kind_in(K k, K first, K last) {
  return static_cast<std::uint8_t>(k) >= static_cast<std::uint8_t>(first) &&
         static_cast<std::uint8_t>(k) <= static_cast<std::uint8_t>(last);
}

bool is_palette_pixel_mode(Mode m) { return m == Mode::P || m == Mode::PA; }

// Safe on the index plane whatever the source.
bool safe_by_operation(const PipelineOp& op) {
  const K k = op.kind();
  if (is_kind_in(k, K::Add, K::SubtractModulo) || is_kind_in(k, K::DrawLine, K::DrawPoint))
    return true;
  switch (k) {
    case K::Crop:
    case K::Transpose:
    case K::Reduce:
    case K::RemapPalette:
    case K::Flip:
    case K::Mirror:
    case K::Pad:
    case K::Scale:
    case K::Expand:
    case K::CropBorder:
    case K::Offset:
    case K::Duplicate:
    case K::InvertChops:
    case K::EffectSpread:
    case K::Paste:
    case K::Merge:
    case K::Eval:
    case K::ExtractBand: return true;
    case K::Resize: return op.get_if<op::Resize>()->filter == ResampleFilter::Nearest;
    case K::ResizeBox: return op.get_if<op::ResizeBox>()->filter == ResampleFilter::Nearest;
    case K::Thumbnail: return op.get_if<op::Thumbnail>()->filter == ResampleFilter::Nearest;
    case K::Rotate: return !op.get_if<op::Rotate>()->fill.has_value();
    case K::CompositeModule: {
      const auto& second = op.get_if<op::CompositeModule>()->image;
      return second && (second->has_palette_mode() || second->explicit_mode() == Mode::PA);
    }
    case K::Transform: {
      const auto& t = *op.get_if<op::Transform>();
      return t.method == TransformMethod::Affine && t.filter == ResampleFilter::Nearest &&
             t.fill_index.has_value();
    }
    case K::PutPixel: return op.get_if<op::PutPixel>()->kind != 0;
    case K::PutData: return is_palette_pixel_mode(op.get_if<op::PutData>()->mode);
    case K::PutAlpha: return is_palette_pixel_mode(op.get_if<op::PutAlpha>()->mode);
    case K::PutAlphaData: return is_palette_pixel_mode(op.get_if<op::PutAlphaData>()->mode);
    default: return false;
  }
}

// A paletted image and a file of indices not yet decoded say "P".
bool explicit_is(const Image& img, Mode mode) { return img.explicit_mode() == mode; }

std::optional<Mode> put_alpha_pixel_mode(const PipelineOp& op) {
  if (const auto* a = op.get_if<op::PutAlpha>()) return a->mode;
  if (const auto* a = op.get_if<op::PutAlphaData>()) return a->mode;
  return std::nullopt;
}


// Whether a chain extended by op keeps the node's cell as its checkpoint.
bool chain_checkpoints(const PipelineData& self, const PipelineOp& op) {
  const auto& head = *self.ops.head;
  return head.len() > 0 && head.keeps_mode() && op_keeps_mode(op);
}

// A chain over a palette source runs on the indices only while every
// operation of it is safe there; one that is not would send the whole
// chain, a band taken from the indices included, through the expanded
// colours. Such an operation starts a chain of its own over the image.
bool leaves_index_chain(const PipelineData& self, const PipelineOp& op) {
  const Image& source = *self.source;
  if (!source.is_palette_source() || source.is_palette_safe_op_for_source(op)) return false;
  return std::ranges::all_of(self.ops.as_slice(), [&](const PipelineOp& o) {
    return source.is_palette_safe_op_for_source(o);
  });
}

}  // namespace

bool Image::is_palette_source() const { return mode_in(explicit_mode(), {Mode::P, Mode::PA}); }

Mode Image::palette_kind() const {
  return explicit_is(*this, Mode::PA) ? Mode::PA : Mode::P;
}

bool Image::is_palette_safe_op_for_source(const PipelineOp& op) const {
  if (safe_by_operation(op)) return true;
  const K k = op.kind();
  // Geometric operations are safe for both palette kinds.
  bool geometric = false;
  switch (k) {
    case K::Rotate:
    case K::Transform:
    case K::Fit:
    case K::Contain:
    case K::Cover: geometric = true; break;
    default: break;
  }
  if (explicit_is(*this, Mode::PA)) {
    switch (k) {
      case K::PutPixel:
      case K::Resize:
      case K::ResizeBox:
      case K::Filter3x3:
      case K::Filter5x5: return true;
      default: return geometric;
    }
  }
  if (explicit_is(*this, Mode::P)) return geometric;
  return false;
}

Image Image::push_op(PipelineOp op) const {
  const K k = op.kind();
  const bool palette_source = is_palette_source();
  const bool safe = palette_source && is_palette_safe_op_for_source(op);
  const bool chop_on_palette =
      palette_source && (is_kind_in(k, K::Add, K::SubtractModulo) || k == K::InvertChops);
  const bool explicit_pa = explicit_is(*this, Mode::PA);
  const auto put_alpha_mode = put_alpha_pixel_mode(op);
  const bool put_alpha_on_p = has_palette_mode() && put_alpha_mode == Mode::P;

  PipelineData node;
  // The mode carried over from the image.
  std::optional<Mode> carried;
  if (k == K::Merge || k == K::ExtractBand) {
  } else if (palette_source) {
    if (explicit_pa && k == K::PutPixel) carried = Mode::PA;
    else if (safe) carried = explicit_pa ? Mode::PA : Mode::P;
  } else if (k != K::Convert && k != K::ConvertLab && k != K::Grayscale && k != K::Constant &&
             k != K::Colorize) {
    carried = explicit_mode();
  }
  // A mode without an alpha band is not carried through a putalpha: the
  // result has one.
  if (put_alpha_mode && carried &&
      !mode_in(*carried, {Mode::LA, Mode::La, Mode::RGBA, Mode::RGBa, Mode::RGBX}))
    carried.reset();
  if (put_alpha_mode && is_palette_pixel_mode(*put_alpha_mode)) node.explicit_mode = Mode::PA;
  else if (put_alpha_mode != Mode::CMYK) node.explicit_mode = carried;

  if (chop_on_palette) {
    node.palette = Bytes{};
  } else if (safe && k != K::Merge && k != K::ExtractBand) {
    node.palette = extract_palette();
    node.palette_alpha = palette_alpha();
  }

  const PipelineData* self = pipeline();
  bool extended = false;
  // A node whose pixels are computed is a source like a loaded image: the new
  // operation starts from those pixels instead of rerunning the chain. (A
  // mode-keeping chain gets the same from its checkpoint below.)
  const bool computed = self && self->pixels->is_filled();
  const bool checkpoint_ok = self && chain_checkpoints(*self, op);
  // An operation that changes the mode ends the chain's checkpoint; where
  // that checkpoint holds pixels, the new operation starts over this node
  // (which continues from them) rather than run the computed prefix again.
  const bool checkpoint_lost = self && !palette_source && !checkpoint_ok &&
                               self->ops.checkpoint && self->ops.checkpoint->is_filled();
  if (!self || (computed && (palette_source || !checkpoint_ok)) || checkpoint_lost ||
      leaves_index_chain(*self, op)) {
    if (self) node.backend = self->backend;
    node.source = std::make_shared<Image>(*this);
    node.ops = PipelineOps::one(std::move(op));
  } else if (palette_source) {
    node.backend = self->backend;
    if (!safe || put_alpha_on_p || explicit_pa) {
      node.source = std::make_shared<Image>(*this);
      node.ops = PipelineOps::one(std::move(op));
    } else {
      node.source = self->source;
      node.ops = PipelineOps::append(self->ops, std::move(op), self->pixels);
      node.ops.checkpoint.reset();
      node.ops.checkpoint_len = 0;
      extended = true;
    }
  } else {
    node.backend = self->backend;
    node.source = self->source;
    const auto& head = *self->ops.head;
    // The pushed node's cell is remembered even while empty: when it has been
    // computed by the time this node is, evaluation may start from it.
    node.ops = PipelineOps::append(self->ops, std::move(op), self->pixels, checkpoint_ok);
    if (checkpoint_ok) {
      // A cell being filled right now counts as not filled.
      if (self->pixels->is_filled()) {
        node.ops.checkpoint = self->pixels;
        node.ops.checkpoint_len = head.len();
      }
    } else {
      node.ops.checkpoint.reset();
      node.ops.checkpoint_len = 0;
    }
    extended = true;
  }
  node.pixels = pipeline_mode_cache();
  node.size_cache = std::make_shared<SizeCache>();
  node.mode_cache = std::make_shared<ModeCache>();
  Image result(std::move(node));
  derive_predictions(*this, result, extended);
  return result;
}

void Image::lock_backend_recursive(Backend backend) {
  // A work list instead of recursion: sources may nest deeply.
  std::vector<Image*> work{this};
  // One private copy per shared image: a chain and its operands share their
  // sources (img = add(img, img) shares every earlier node), and copying each
  // occurrence anew would multiply the work with every level. The originals
  // are kept alive so that their addresses stay unique while the map is used.
  std::unordered_map<const Image*, std::pair<SharedImage, SharedImage>> copies;
  std::unordered_map<const std::vector<Image>*, std::pair<SharedImageList, SharedImageList>>
      band_copies;
  auto make_exclusive = [&](SharedImage& handle) {
    auto [it, fresh] = copies.try_emplace(handle.get());
    if (fresh) {
      auto copy = std::make_shared<Image>(*handle);
      work.push_back(copy.get());
      it->second = {handle, std::move(copy)};
    }
    handle = it->second.second;
  };
  while (!work.empty()) {
    Image* img = work.back();
    work.pop_back();
    PipelineData* d = img->pipeline_mut();
    if (!d) continue;
    make_exclusive(d->source);
    const auto slice = d->ops.as_slice();
    std::vector<PipelineOp> ops(slice.begin(), slice.end());
    auto lock_operand = [&](SharedImage& h) {
      if (h) make_exclusive(h);
    };
    for (PipelineOp& op : ops) {
      std::visit(
          [&](auto& rec) {
            using T = std::decay_t<decltype(rec)>;
            if constexpr (std::is_same_v<T, op::Autocontrast> ||
                          std::is_same_v<T, op::EqualizeMasked>) {
              lock_operand(rec.mask);
            } else if constexpr (std::is_same_v<T, op::CompositeModule>) {
              lock_operand(rec.image);
              lock_operand(rec.mask);
            } else if constexpr (std::is_same_v<T, op::Paste>) {
              lock_operand(rec.source);
              lock_operand(rec.mask);
            } else if constexpr (std::is_same_v<T, op::AlphaComposite>) {
              lock_operand(rec.source);
            } else if constexpr (std::is_same_v<T, op::Merge>) {
              if (rec.bands) {
                auto [it, fresh] = band_copies.try_emplace(rec.bands.get());
                if (fresh) {
                  auto bands = std::make_shared<std::vector<Image>>(*rec.bands);
                  for (Image& band : *bands) work.push_back(&band);
                  it->second = {rec.bands, std::move(bands)};
                }
                rec.bands = it->second.second;
              }
            } else if constexpr (requires { rec.image; }) {
              // Add, Subtract, Multiply to LogicalXor, BlendModule.
              lock_operand(rec.image);
            }
          },
          op.variant());
    }
    PipelineOps chain = PipelineOps::empty();
    for (PipelineOp& op : ops) chain = PipelineOps::append(chain, std::move(op));
    d->ops = std::move(chain);
    d->backend = backend;
    d->pixels = pipeline_mode_cache();
  }
}

}  // namespace quarne

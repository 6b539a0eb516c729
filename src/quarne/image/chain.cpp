#include "quarne/image/chain.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <new>
#include <vector>

#include "quarne/image/release_queue.h"

namespace quarne {

namespace detail {

// Whether the operation holds operand images, which may share nodes of the
// very chain the operation is recorded on.
bool holds_images(const PipelineOp& op) {
  return std::visit(
      [](const auto& rec) {
        bool any = false;
        if constexpr (requires { rec.image; }) any = any || rec.image;
        if constexpr (requires { rec.mask; }) any = any || rec.mask;
        if constexpr (requires { rec.source; }) any = any || rec.source;
        if constexpr (requires { rec.bands; }) any = any || rec.bands;
        return any;
      },
      op.variant());
}

// Fixed-capacity storage of operations that only grows at its end. A view
// covers a prefix; appending within the capacity never moves an element, so
// views handed out earlier stay valid while a longer chain extends the store.
class FlatStore {
 public:
  explicit FlatStore(std::size_t capacity)
      : capacity_(capacity), ops_(std::allocator<PipelineOp>().allocate(capacity)) {}
  FlatStore(const FlatStore&) = delete;
  FlatStore& operator=(const FlatStore&) = delete;
  ~FlatStore() {
    std::destroy_n(ops_, count_);
    std::allocator<PipelineOp>().deallocate(ops_, capacity_);
  }

  const PipelineOp* data() const { return ops_; }
  // One past the last operation that holds operand images (0: none). Set
  // while the store is filled, before anyone else can see it.
  std::size_t image_end() const { return image_end_; }

  // Appends `extra` after a view of `prefix_len` entries when that view ends
  // exactly where the store does and the room suffices; false otherwise.
  template <class It>
  bool try_extend(std::size_t prefix_len, It first, It last, std::size_t extra) {
    std::lock_guard lock(mutex_);
    if (count_ != prefix_len || capacity_ - count_ < extra) return false;
    append_locked(first, last);
    return true;
  }

  template <class It>
  void fill_fresh(const PipelineOp* prefix, std::size_t prefix_len, It first, It last) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < prefix_len; ++i) {
      new (ops_ + count_) PipelineOp(prefix[i]);
      ++count_;
      if (holds_images(prefix[i])) image_end_ = count_;
    }
    append_locked(first, last);
  }

 private:
  template <class It>
  void append_locked(It first, It last) {
    for (; first != last; ++first) {
      new (ops_ + count_) PipelineOp(*(*first)->op());
      ++count_;
      if (holds_images(ops_[count_ - 1])) image_end_ = count_;
    }
  }

  std::mutex mutex_;
  std::size_t capacity_;
  std::size_t count_ = 0;
  std::size_t image_end_ = 0;
  PipelineOp* ops_;
};

}  // namespace detail

namespace {

// Variants that change the image's mode.
constexpr auto CHANGES_MODE = [] {
  using K = OpKind;
  return op_kind_set({K::Convert, K::ConvertLab, K::RemapPalette, K::Equalize, K::EqualizeMasked,
                      K::Grayscale, K::Colorize, K::Constant, K::AlphaComposite, K::Merge,
                      K::BlendModule, K::CompositeModule, K::EffectNoise, K::Color3DLut,
                      K::Transform, K::PutAlpha, K::PutAlphaData, K::ExtractBand});
}();

}  // namespace

bool op_keeps_mode(const PipelineOp& op) { return !CHANGES_MODE[op.index()]; }

SharedCell pipeline_mode_cache() {
  // Not make_shared: later chain nodes keep weak handles to a node's cell,
  // and those should keep only the small control block, not the cell.
  return SharedCell(new MaterializedCell());
}

std::span<const PipelineOp> FlatOps::view() const {
  if (!store_) return {};
  return {store_->data(), len_};
}

PipelineNode::~PipelineNode() { detail::release_later(std::move(previous_)); }

std::span<const PipelineOp> PipelineNode::flat() const {
  if (const FlatOps* f = flat_.peek()) return f->view();
  return flat_
      .get_or_fill([this]() -> FlatOps {
        // Walk back to the nearest node whose list exists (or the start),
        // then extend that list by the nodes in between.
        std::vector<const PipelineNode*> pending;
        const PipelineNode* base = this;
        while (base && !base->flat_.is_filled()) {
          if (base->op_) pending.push_back(base);
          base = base->previous_.get();
        }
        std::reverse(pending.begin(), pending.end());
        FlatOps prefix = base ? *base->flat_.peek() : FlatOps{};
        const std::size_t total = prefix.len() + pending.size();
        std::shared_ptr<detail::FlatStore> store = prefix.store();
        // A node must not hold a store whose later operations hold operand
        // images: those images may hold the node, and the two would keep each
        // other alive. Such operations therefore always go to a fresh store.
        const bool plain = std::none_of(pending.begin(), pending.end(), [](const PipelineNode* n) {
          return detail::holds_images(*n->op_);
        });
        if (!store || !plain ||
            !store->try_extend(prefix.len(), pending.begin(), pending.end(), pending.size())) {
          // Room for the chain to keep growing without copying each time.
          store = std::make_shared<detail::FlatStore>(std::max<std::size_t>(16, total * 2));
          store->fill_fresh(prefix.view().data(), prefix.len(), pending.begin(), pending.end());
        }
        // The nodes in between get their prefix of the same store, those
        // before its last image-holding operation excepted.
        for (const PipelineNode* n = previous_.get(); n && n != base; n = n->previous_.get()) {
          if (n->len_ < store->image_end()) break;
          n->flat_.try_fill(FlatOps(store, n->len_));
        }
        return FlatOps(store, total);
      })
      .view();
}

PipelineOps PipelineOps::empty() {
  PipelineOps c;
  c.head = std::make_shared<PipelineNode>(std::nullopt, nullptr, 0, true);
  return c;
}

PipelineOps PipelineOps::one(PipelineOp op) {
  const bool keeps = op_keeps_mode(op);
  PipelineOps c;
  c.head = std::make_shared<PipelineNode>(std::move(op), nullptr, 1, keeps);
  return c;
}

PipelineOps PipelineOps::append(const PipelineOps& chain, PipelineOp op,
                                std::weak_ptr<MaterializedCell> extended, bool extended_in_mode) {
  const bool keeps = chain.head->keeps_mode() && op_keeps_mode(op);
  const std::size_t len = chain.head->len() + 1;
  PipelineOps c;
  c.head = std::make_shared<PipelineNode>(std::move(op), chain.head, len, keeps,
                                          std::move(extended), extended_in_mode);
  c.checkpoint = chain.checkpoint;
  c.checkpoint_len = chain.checkpoint_len;
  return c;
}

}  // namespace quarne

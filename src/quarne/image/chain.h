// Persistent operation chains: a linked list of shared, immutable nodes.
// Appending builds a new head and shares everything before it, so every
// earlier image stays valid and branches share their common start.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "quarne/image/once_cell.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"
#include "quarne/error.h"

namespace quarne {

using SharedPixels = std::shared_ptr<const raster::DynamicImage>;
// The once-only pixel cell of an image: its computed pixels or the error.
using MaterializedCell = OnceCell<Result<SharedPixels>>;
using SharedCell = std::shared_ptr<MaterializedCell>;

// A new, empty pixel cell.
SharedCell pipeline_mode_cache();

// Whether the operation leaves the image's mode as it is.
bool op_keeps_mode(const PipelineOp& op);

namespace detail {
class FlatStore;
}

// A chain's operations in application order: the first `len` entries of a
// store that later nodes of the same line may extend in place.
class FlatOps {
 public:
  FlatOps() = default;
  FlatOps(std::shared_ptr<detail::FlatStore> store, std::size_t len)
      : store_(std::move(store)), len_(len) {}
  std::span<const PipelineOp> view() const;
  const std::shared_ptr<detail::FlatStore>& store() const { return store_; }
  std::size_t len() const { return len_; }

 private:
  std::shared_ptr<detail::FlatStore> store_;
  std::size_t len_ = 0;
};

class PipelineNode {
 public:
  PipelineNode(std::optional<PipelineOp> op, std::shared_ptr<const PipelineNode> previous,
               std::size_t len, bool keeps_mode, std::weak_ptr<MaterializedCell> extended = {},
               bool extended_in_mode = false)
      : op_(std::move(op)),
        previous_(std::move(previous)),
        len_(len),
        keeps_mode_(keeps_mode),
        extended_in_mode_(extended_in_mode),
        extended_(std::move(extended)) {}
  PipelineNode(const PipelineNode&) = delete;
  PipelineNode& operator=(const PipelineNode&) = delete;
  // Hands the node before it to the release queue, so a long chain never recurses.
  ~PipelineNode();

  const std::optional<PipelineOp>& op() const { return op_; }
  const std::shared_ptr<const PipelineNode>& previous() const { return previous_; }
  std::size_t len() const { return len_; }
  bool keeps_mode() const { return keeps_mode_; }
  // The pixel cell of the image whose chain this node extended: the result of
  // the first len() - 1 operations. Weak: it never keeps an intermediate
  // result alive.
  const std::weak_ptr<MaterializedCell>& extended_cell() const { return extended_; }
  // Whether those pixels may stand in for the first len() - 1 operations
  // without their image at hand: a mode-keeping extension, whose pixels are
  // in the mode the chain started from.
  bool extended_in_mode() const { return extended_in_mode_; }
  // All operations up to this node, flattened once.
  std::span<const PipelineOp> flat() const;
  bool flat_is_filled() const { return flat_.is_filled(); }

 private:
  std::optional<PipelineOp> op_;
  std::shared_ptr<const PipelineNode> previous_;
  std::size_t len_;
  bool keeps_mode_;
  bool extended_in_mode_;
  std::weak_ptr<MaterializedCell> extended_;
  mutable OnceCell<FlatOps> flat_;
};

struct PipelineOps {
  std::shared_ptr<const PipelineNode> head;
  // Pixel cell of an earlier node of this chain and how many leading
  // operations its pixels include.
  SharedCell checkpoint;
  std::size_t checkpoint_len = 0;

  static PipelineOps empty();
  static PipelineOps one(PipelineOp op);
  // `extended`: the pixel cell of the image whose chain this is;
  // `extended_in_mode`: whether its pixels may later serve as a checkpoint
  // (see PipelineNode::extended_cell).
  static PipelineOps append(const PipelineOps& chain, PipelineOp op,
                            std::weak_ptr<MaterializedCell> extended = {},
                            bool extended_in_mode = false);

  std::span<const PipelineOp> as_slice() const { return head->flat(); }
  std::size_t len() const { return head->len(); }
  bool keeps_mode() const { return head->keeps_mode(); }
};

}  // namespace quarne

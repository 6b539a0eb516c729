// The image value every Python image object owns and every operation
// returns: computed pixels, an index plane with a palette, a file not yet
// decoded, or a lazy pipeline node. The heavy parts sit behind shared
// handles, so a copy is cheap and sees the same pixels and cached results.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrine/types/format.h"
#include "kestrine/types/image.h"
#include "kestrine/types/outcome.h"
#include "quarne/compute/backend.h"
#include "quarne/error.h"
#include "quarne/image/chain.h"
#include "quarne/image/encoded_source.h"
#include "quarne/image/once_cell.h"
#include "quarne/mode.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/buffer.h"
#include "quarne/raster/dynamic.h"

namespace quarne {

using Bytes = std::vector<std::uint8_t>;
using ImageSize = std::pair<std::uint32_t, std::uint32_t>;

// Once-only caches of a node's predicted size and mode; an empty optional
// inside means the operations alone cannot tell.
using SizeCache = OnceCell<Result<std::optional<ImageSize>>>;
using ModeCache = OnceCell<Result<std::optional<Mode>>>;

struct LoadedData {
  std::optional<Mode> explicit_mode;  // only where the storage does not name the mode
  std::optional<Bytes> palette;
  std::optional<Bytes> palette_alpha;
  std::optional<Bytes> exif;
  std::optional<kestrine::ImageInfo> info;
  SharedPixels pixels;
  std::optional<kestrine::ImageFormat> format;
  kestrine::ImageMode image_mode = kestrine::ImageMode::L8;
};

struct PalettedData {
  // Immutable once built; writers replace it with a private copy.
  std::shared_ptr<const raster::Luma8Buffer> indices;
  Bytes palette;
  Bytes palette_alpha;
  std::optional<Bytes> exif;
  std::optional<kestrine::ImageInfo> info;
  SharedCell index_pixels;
  std::optional<kestrine::ImageFormat> format;
};

struct EncodedData {
  std::optional<kestrine::ImageInfo> info;
  std::shared_ptr<const EncodedSource> source;
  SharedCell pixels;
  std::optional<kestrine::ImageFormat> format;
};

class Image;

struct PipelineData {
  std::optional<Mode> explicit_mode;
  std::optional<Bytes> palette;
  std::optional<Bytes> palette_alpha;
  std::shared_ptr<const Image> source;
  PipelineOps ops;
  SharedCell pixels;
  std::shared_ptr<SizeCache> size_cache;
  std::shared_ptr<ModeCache> mode_cache;
  std::optional<Backend> backend;
  std::optional<kestrine::ImageFormat> format;

  PipelineData() = default;
  PipelineData(const PipelineData&) = default;
  PipelineData(PipelineData&&) noexcept = default;
  PipelineData& operator=(const PipelineData&) = default;
  PipelineData& operator=(PipelineData&&) noexcept = default;
  // Sources and operand images nested thousands deep are released one level at a time.
  ~PipelineData();
};

class Image {
 public:
  enum class State : std::uint8_t { Loaded = 0, Paletted = 1, Encoded = 2, Pipeline = 3 };
  using Variant = std::variant<LoadedData, PalettedData, EncodedData, PipelineData>;

  explicit Image(Variant state) : state_(std::move(state)) {}
  // Copies share pixels, sources, chains and cells (clone).
  Image(const Image&) = default;
  Image(Image&&) noexcept = default;
  Image& operator=(const Image&) = default;
  Image& operator=(Image&&) noexcept = default;

  // ---- constructors ----
  // A new image of one colour; `fill` holds the pixel bytes b0..b3, lowest first.
  static Result<Image> new_image(Mode mode, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t fill);
  // The same for a caller's mode text; an unknown text is an error.
  static Result<Image> new_image(std::string_view mode, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t fill);
  static Image from_dynamic(raster::DynamicImage pixels,
                            std::optional<Mode> mode = std::nullopt);
  static Image from_shared_dynamic(SharedPixels pixels,
                                   std::optional<Mode> mode = std::nullopt);
  static Result<Image> from_generated_dynamic(raster::DynamicImage pixels, Mode mode);
  static Result<Image> from_luma_mask(std::uint32_t width, std::uint32_t height,
                                      raster::ByteSamples bytes);
  static Result<Image> new_palette_index(std::uint32_t width, std::uint32_t height,
                                         std::uint8_t index);

  Image clone() const { return *this; }
  // A clone that forgets the file format it came from.
  Image copy() const;

  // ---- state ----
  State state() const { return static_cast<State>(state_.index()); }
  bool is_pipeline() const { return state() == State::Pipeline; }
  const Variant& variant() const { return state_; }
  Variant& variant_mut() { return state_; }
  const LoadedData* loaded() const { return std::get_if<LoadedData>(&state_); }
  const PalettedData* paletted() const { return std::get_if<PalettedData>(&state_); }
  const EncodedData* encoded() const { return std::get_if<EncodedData>(&state_); }
  const PipelineData* pipeline() const { return std::get_if<PipelineData>(&state_); }
  PipelineData* pipeline_mut() { return std::get_if<PipelineData>(&state_); }

  // ---- accessors ----
  // The mode; callers that show it take mode_text of it.
  Result<Mode> mode() const;
  Mode mode_from_materialized(raster::DynamicVariant v) const;
  std::optional<Mode> explicit_mode() const;
  Result<ImageSize> size() const;
  std::optional<Bytes> palette() const;
  std::optional<Bytes> palette_alpha() const;
  std::optional<Bytes> extract_palette() const;
  bool has_palette_mode() const;
  const std::optional<kestrine::ImageFormat>& format() const;

  // ---- pixels ----
  // The state's pixels, computed once into its cell.
  Result<SharedPixels> materialized_shared() const;

  // ---- lazy chains ----
  Image push_op(PipelineOp op) const;
  bool is_palette_safe_op_for_source(const PipelineOp& op) const;
  // A palette image for chain building and evaluation ("P" or "PA").
  bool is_palette_source() const;
  // "PA" for a source of explicit mode "PA"; "P" for other palette sources.
  Mode palette_kind() const;
  void lock_backend_recursive(Backend backend);

  // ---- degenerate images of the enhancers (computed at once) ----
  // A solid image of the mean grey, with the source's alpha.
  Result<Image> contrast_degenerate() const;
  // The image without colour, in its own mode.
  Result<Image> color_degenerate() const;

 private:
  Variant state_;
};

// The palette of a paletted image as operations should see it: the header's
// palette when the stored one is only that palette padded with zeros.
Bytes operational_palette(const PalettedData& data);

// The palette and palette alpha the index plane of a file keeps once decoded:
// the header's entries, zero-filled to 256; none for a file of another mode.
std::optional<Bytes> loaded_palette(const kestrine::ImageInfo& info);
std::optional<Bytes> loaded_palette_alpha(const kestrine::ImageInfo& info);

// The codec layout a storage variant corresponds to.
kestrine::ImageMode storage_code(raster::DynamicVariant v);

}  // namespace quarne

// Admission of operations that combine the image with other images: the
// paste plan the vectorised paste kernels execute, the channel-changing
// pastes, merge, put-alpha and alpha composite, and the block copy the
// adapters use when an operation moves a whole buffer. The predicates read
// sizes and modes only; an operand whose mode or size cannot be read is a
// refusal.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quarne/compute/pool_simd/layouts.h"
#include "quarne/compute/pool_simd/paste_engine.h"
#include "quarne/ops/params.h"

namespace quarne::compute::pool_simd {

enum class PasteKind : std::uint8_t { Masked = 0, Bilevel = 1, Plain = 2, None = 3 };

struct NativePastePlan {
  NativePasteRegion region;  // all zero when the box lies outside the destination
  std::uint64_t src_width = 0, src_height = 0;
  PasteLayout layout;
  std::uint64_t mask_channels = 0;
  std::uint64_t mask_alpha_index = 0;
  bool mask_premultiplied = false;
  PasteKind kind = PasteKind::None;
  std::uint32_t byte_shift = 0;  // 8 for big-endian 16-bit samples
};

NativePastePlan native_paste_plan_for_image(const raster::DynamicImage& image,
                                            const SharedImage& source, std::int32_t x,
                                            std::int32_t y, std::int32_t box_width,
                                            std::int32_t box_height, const SharedImage& mask,
                                            std::uint8_t alpha_mask_flag, const ModeText& mode);
// The paste layout of a shape kind (the 16-bit grey kind is decided by the caller).
std::optional<PasteLayout> native_paste_shape_layout(std::uint8_t kind, const ModeText& mode);
NativePastePlan native_paste_plan_from_layout(std::uint32_t width, std::uint32_t height,
                                              const PasteLayout& layout, const SharedImage& source,
                                              std::int32_t x, std::int32_t y,
                                              std::int32_t box_width, std::int32_t box_height,
                                              const SharedImage& mask,
                                              std::uint8_t alpha_mask_flag, const ModeText& mode);

// Unmasked pastes that change the channel count, by storage kind (0 to 4).
bool native_paste_rgba_to_rgb_supported(raster::DynamicVariant v, const SharedImage& source,
                                        std::int32_t box_width, std::int32_t box_height,
                                        const SharedImage& mask, const ModeText& mode);
bool native_paste_rgb_to_rgba_supported(raster::DynamicVariant v, const SharedImage& source,
                                        std::int32_t box_width, std::int32_t box_height,
                                        const SharedImage& mask, const ModeText& mode);

struct NativeMergeContract {
  std::uint64_t bands = 0;
  std::uint64_t pixels = 0;
  friend bool operator==(const NativeMergeContract&, const NativeMergeContract&) = default;
};

std::optional<NativeMergeContract> native_merge_contract_for_image(
    const raster::DynamicImage& image, Mode target, const SharedImageList& bands,
    const ModeText& mode, std::string_view result_mode);
bool native_merge_band_contract(Mode target, const SharedImageList& bands,
                                const ModeText& mode);
// Bands of a merge record's target (0 for targets merge does not take).
std::uint64_t merge_band_count(Mode target);

enum class PutAlphaTag : std::uint8_t { Plain = 0, CmykInput = 1, None = 2 };

struct PutAlphaShape {
  std::uint8_t input_channels = 0;
  std::uint64_t output_channels = 0;
  std::uint64_t pixels_per_block = 0;
  PutAlphaTag tag = PutAlphaTag::None;
};

// kind: the pixel-mode code of the image that receives the alpha.
PutAlphaShape put_alpha_shape(raster::DynamicVariant v, Mode kind, const ModeText& mode);
PutAlphaShape put_alpha_data_shape(const raster::DynamicImage& image,
                                   const raster::DynamicImage& alpha, Mode kind,
                                   const ModeText& mode);

bool simd_alpha_composite_operands_supported(const raster::DynamicImage& image,
                                             const SharedImage& operand, const ModeText& mode);

struct CopyCounts {
  std::uint64_t vector_blocks = 0;  // 16-byte blocks, a partial one included
  std::uint64_t tail_bytes = 0;
  friend bool operator==(const CopyCounts&, const CopyCounts&) = default;
};

// Copies source into destination of the same length; none when they differ.
std::optional<CopyCounts> copy_native_bytes(std::span<const std::uint8_t> source,
                                            std::span<std::uint8_t> destination);
}  // namespace quarne::compute::pool_simd

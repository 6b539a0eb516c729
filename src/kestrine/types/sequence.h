// Animation frames and sequences.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "kestrine/types/image.h"

namespace kestrine {

struct Disposal {
  enum class Kind : std::uint8_t { Unspecified = 0, Keep, Background, Previous, Other };
  Kind kind = Kind::Unspecified;
  std::uint8_t raw = 0;  // the file's own value for Other
  bool operator==(const Disposal&) const = default;
};

struct DecodedFrame {
  DecodedImage image;
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t duration_numerator = 0;
  std::uint64_t duration_denominator = 1;
  Disposal disposal;
  std::uint8_t blend = 0;
  bool interlaced = false;
  bool reserved_flag = false;
  bool covers_canvas = false;
  bool operator==(const DecodedFrame&) const = default;
};

struct LoopSemantics {
  enum class Kind : std::uint8_t { Once = 0, TotalPlays, Infinite, Undetermined };
  Kind kind = Kind::Once;
  std::uint32_t count = 0;  // TotalPlays only
  bool operator==(const LoopSemantics&) const = default;
};

struct Background {
  enum class Kind : std::uint8_t { Index = 0, Rgba };
  Kind kind = Kind::Index;
  std::uint8_t index = 0;
  std::array<std::uint8_t, 4> rgba{};
  bool operator==(const Background&) const = default;
};

struct DecodedSequence {
  std::vector<DecodedFrame> frames;
  std::vector<OpaqueBlock> opaque_blocks;
  std::vector<MetadataEntry> metadata;
  SourceColor source_color;
  LoopSemantics loop_semantics;
  std::uint32_t canvas_width = 0;
  std::uint32_t canvas_height = 0;
  std::optional<Background> background;
  std::optional<bool> reserved_flag;

  // One frame covering the canvas, shown once.
  static DecodedSequence from_image(DecodedImage image);

  bool operator==(const DecodedSequence&) const = default;
};

// The rectangle checks a sequence reader or writer makes: left + width and
// top + height must fit in 32 bits.
ImageResult<void> check_frame_rectangle(std::uint32_t left, std::uint32_t top,
                                        std::uint32_t width, std::uint32_t height);

}  // namespace kestrine

// The GPU mode table: the codes modes travel under, and the shaders'
// copy of the table agreeing with the host's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/shaders.h"
#include "quarne/compute/pool_gpu/transport.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicVariant;

// What a pixel word of each mode holds, written out by hand, in the storage
// it comes with; no mode leaves the storage to speak.
struct Case {
  std::optional<Mode> mode;
  DynamicVariant storage;
  std::uint32_t bands;
  bool grey, alpha, byte3_band, wide;
};

constexpr Case CASES[] = {
    {Mode::L, DynamicVariant::ImageLuma8, 1, true, false, false, false},
    {Mode::One, DynamicVariant::ImageLuma8, 1, true, false, false, false},
    {Mode::P, DynamicVariant::ImageLuma8, 1, true, false, false, false},
    {std::nullopt, DynamicVariant::ImageLuma8, 1, true, false, false, false},
    {Mode::LA, DynamicVariant::ImageLumaA8, 2, true, true, true, false},
    {Mode::PA, DynamicVariant::ImageLumaA8, 2, true, true, true, false},
    {std::nullopt, DynamicVariant::ImageLumaA8, 2, true, true, true, false},
    {Mode::RGB, DynamicVariant::ImageRgb8, 3, false, false, false, false},
    {Mode::HSV, DynamicVariant::ImageRgb8, 3, false, false, false, false},
    {Mode::YCbCr, DynamicVariant::ImageRgb8, 3, false, false, false, false},
    {std::nullopt, DynamicVariant::ImageRgb8, 3, false, false, false, false},
    {Mode::RGBA, DynamicVariant::ImageRgba8, 4, false, true, true, false},
    {std::nullopt, DynamicVariant::ImageRgba8, 4, false, true, true, false},
    {Mode::CMYK, DynamicVariant::ImageRgba8, 4, false, false, true, false},
    {Mode::RGBX, DynamicVariant::ImageRgba8, 4, false, false, false, false},
    {Mode::I16, DynamicVariant::ImageLuma16, 1, false, false, false, true},
    {Mode::I16B, DynamicVariant::ImageLuma16, 1, false, false, false, true},
    {std::nullopt, DynamicVariant::ImageLuma16, 1, false, false, false, true},
    {Mode::I, DynamicVariant::ImageRgba8, 1, false, false, false, true},
    {Mode::F, DynamicVariant::ImageRgba8, 1, false, false, false, true},
};

TEST(GpuModes, ModesTravelUnderTheRowOfTheirWords) {
  for (const Case& c : CASES) {
    const GpuModeRow row = gpu_mode_row(execution_mode_code(c.storage, c.mode));
    SCOPED_TRACE(c.mode ? mode_text(*c.mode) : "storage only");
    EXPECT_EQ(row.bands, c.bands);
    EXPECT_EQ(row.is_grey, c.grey);
    EXPECT_EQ(row.has_alpha, c.alpha);
    EXPECT_EQ(row.has_byte3_band, c.byte3_band);
    EXPECT_EQ(row.is_wide, c.wide);
    // And the code leads back to the storage the pixels came from.
    EXPECT_EQ(gpu_code_storage(execution_mode_code(c.storage, c.mode)), c.storage);
  }
  for (std::uint32_t packed : {gpu_mode::BYTES, gpu_mode::LA_PAIRS, gpu_mode::L_PLANES, 99u})
    EXPECT_EQ(gpu_code_storage(packed), std::nullopt);
  EXPECT_EQ(gpu_mode_row(99).bands, 0u);
  EXPECT_FALSE(gpu_mode_has_alpha(99));
}

// The code each of the twenty modes travels under, written out by hand
// (none: the storage decides), and the mode a batch tracks reaching the
// same word for every storage.
TEST(GpuModes, EveryModeMapsToItsCode) {
  struct Row {
    Mode mode;
    std::optional<std::uint32_t> code;
  };
  constexpr std::optional<std::uint32_t> STORAGE = std::nullopt;
  const Row rows[] = {
      {Mode::One, 0},     {Mode::L, STORAGE},    {Mode::LA, STORAGE},   {Mode::La, STORAGE},
      {Mode::P, 0},       {Mode::PA, 1},         {Mode::RGB, STORAGE},  {Mode::RGBA, STORAGE},
      {Mode::RGBa, STORAGE}, {Mode::RGBX, 6},    {Mode::CMYK, 4},       {Mode::YCbCr, 2},
      {Mode::HSV, 2},     {Mode::LAB, STORAGE},  {Mode::I, 7},          {Mode::F, 8},
      {Mode::I16, 5},     {Mode::I16L, 5},       {Mode::I16B, 5},       {Mode::I16N, 5},
  };
  ASSERT_EQ(std::size(rows), MODE_COUNT);
  constexpr DynamicVariant STORAGES[] = {
      DynamicVariant::ImageLuma8,  DynamicVariant::ImageLumaA8, DynamicVariant::ImageRgb8,
      DynamicVariant::ImageRgba8,  DynamicVariant::ImageLuma16, DynamicVariant::ImageRgb16};
  for (std::size_t i = 0; i < MODE_COUNT; ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(std::string(mode_text(r.mode)));
    ASSERT_EQ(static_cast<std::size_t>(r.mode), i);
    EXPECT_EQ(gpu_mode_of(r.mode), r.code);
    // A code that the mode decides carries the mode's bands and alpha.
    if (r.code) {
      EXPECT_EQ(gpu_mode_row(*r.code).bands, mode_bands(r.mode));
      EXPECT_EQ(gpu_mode_row(*r.code).has_alpha, mode_has_alpha(r.mode));
    }
    for (DynamicVariant v : STORAGES)
      EXPECT_EQ(execution_mode_code(v, r.mode),
                r.code.value_or(execution_mode_code(v, std::nullopt)));
  }
}

// The target word a conversion sends convert.wgsl, written out by hand, and
// the shader's own constant for each.
TEST(GpuModes, ConvertTargetsSendTheShadersWords) {
  struct Row {
    Mode mode;
    const char* constant;
    std::uint32_t word;
  };
  const Row rows[] = {
      {Mode::L, "TO_L", 0},         {Mode::LA, "TO_LA", 1},       {Mode::RGB, "TO_RGB", 2},
      {Mode::RGBA, "TO_RGBA", 3},   {Mode::CMYK, "TO_CMYK", 4},   {Mode::YCbCr, "TO_YCBCR", 5},
      {Mode::HSV, "TO_HSV", 6},     {Mode::I, "TO_I", 7},         {Mode::F, "TO_F", 8},
  };
  const std::string_view shader = *embedded_shader("convert.wgsl");
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(mode_text(r.mode)));
    EXPECT_EQ(gpu_convert_target_word(r.mode), r.word);
    EXPECT_EQ(gpu_op_params(op::Convert{r.mode}), std::vector<std::uint32_t>{r.word});
    EXPECT_TRUE(gpu_contract_holds(op::Convert{r.mode}));
    const std::string line = "const " + std::string(r.constant) + ": u32 = " + std::to_string(r.word) + "u;";
    EXPECT_NE(shader.find(line), std::string_view::npos) << line;
  }
  // The shader computes no other target.
  for (Mode m : {Mode::One, Mode::La, Mode::P, Mode::PA, Mode::RGBa, Mode::RGBX, Mode::LAB,
                 Mode::I16, Mode::I16L, Mode::I16B, Mode::I16N}) {
    EXPECT_EQ(gpu_convert_target_word(m), std::nullopt) << mode_text(m);
    EXPECT_FALSE(gpu_contract_holds(op::Convert{m})) << mode_text(m);
  }
}

// The mode word a pixel write sends put_data.wgsl and put_alpha_words.wgsl,
// and the samples a pixel of PutData's data has, written out by hand.
TEST(GpuModes, PixelWritesSendTheShadersWords) {
  struct Row {
    Mode mode;
    std::uint32_t word;
    std::uint32_t channels;
  };
  const Row rows[] = {
      {Mode::L, 0, 1},     {Mode::LA, 1, 2},    {Mode::RGB, 2, 3},    {Mode::RGBA, 3, 4},
      {Mode::P, 4, 1},     {Mode::PA, 5, 2},    {Mode::CMYK, 6, 4},   {Mode::One, 7, 1},
      {Mode::YCbCr, 8, 3}, {Mode::HSV, 9, 3},   {Mode::I, 10, 4},     {Mode::F, 11, 4},
  };
  const auto data = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(8));
  std::string by_channels[5];
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(mode_text(r.mode)));
    EXPECT_EQ(gpu_pixel_mode_word(r.mode), r.word);
    EXPECT_EQ(gpu_op_params(op::PutData{r.mode, data}), (std::vector<std::uint32_t>{8, r.word}));
    EXPECT_EQ(gpu_op_params(op::PutAlpha{7, r.mode}), (std::vector<std::uint32_t>{7, r.word}));
    // The alpha shader handles the first seven words only.
    EXPECT_EQ(gpu_contract_holds(op::PutAlpha{7, r.mode}), r.word < 7);
    if (r.channels < 4) {
      std::string& cond = by_channels[r.channels];
      cond += (cond.empty() ? "" : " || ") + std::string("code == ") + std::to_string(r.word) + "u";
    }
  }
  const std::string_view put_data = embedded_shader("put_data.wgsl").value_or("");
  for (std::uint32_t c = 1; c < 4; ++c) {
    const std::string line =
        "if (" + by_channels[c] + ") { return " + std::to_string(c) + "u; }";
    EXPECT_NE(put_data.find(line), std::string_view::npos) << line;
  }
  // The alpha shaders make a CMYK source RGB first.
  for (const char* shader : {"put_alpha.wgsl", "put_alpha_data.wgsl"})
    EXPECT_NE(embedded_shader(shader).value_or("").find("params.source_mode == 6u"),
              std::string_view::npos) << shader;
  for (Mode m : {Mode::La, Mode::RGBa, Mode::RGBX, Mode::LAB, Mode::I16, Mode::I16L, Mode::I16B,
                 Mode::I16N})
    EXPECT_EQ(gpu_pixel_mode_word(m), std::nullopt) << mode_text(m);
}

// The WGSL a shader splices, spelt out from the host's rows: a shader that
// disagreed with the host would fail here.
std::string predicate(std::string_view name, bool GpuModeRow::*column) {
  std::string cond;
  for (const GpuModeRow& row : GPU_MODE_ROWS) {
    if (!(row.*column)) continue;
    if (!cond.empty()) cond += " || ";
    cond += "mode == " + std::to_string(row.code) + "u";
  }
  return "fn mode_" + std::string(name) + "(mode: u32) -> bool { return " +
         (cond.empty() ? "false" : cond) + "; }";
}

TEST(GpuModes, SplicedShadersCarryTheHostTable) {
  const std::string lines[] = {
      predicate("is_grey", &GpuModeRow::is_grey),
      predicate("has_alpha", &GpuModeRow::has_alpha),
      predicate("has_byte3_band", &GpuModeRow::has_byte3_band),
      predicate("is_wide", &GpuModeRow::is_wide),
  };
  std::size_t splicing = 0;
  for (const EmbeddedShader& s : embedded_shaders()) {
    if (s.source.find("fn mode_has_alpha(") == std::string_view::npos) continue;
    ++splicing;
    SCOPED_TRACE(std::string(s.file));
    for (const std::string& line : lines)
      EXPECT_NE(s.source.find(line), std::string_view::npos) << line;
    for (const GpuModeRow& row : GPU_MODE_ROWS) {
      const std::string constant =
          "const MODE_" + std::string(row.name) + ": u32 = " + std::to_string(row.code) + "u;";
      EXPECT_NE(s.source.find(constant), std::string_view::npos) << constant;
      const std::string bands = "case " + std::to_string(row.code) + "u: { return " +
                                std::to_string(row.bands) + "u; }";
      EXPECT_NE(s.source.find(bands), std::string_view::npos) << bands;
    }
  }
  EXPECT_GT(splicing, 0u);
}

}  // namespace
}  // namespace quarne::compute::pool_gpu

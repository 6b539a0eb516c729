// Our GIF decoder and writer against giflib's tools and ImageMagick, run as
// black boxes on the ImageMagick-made fixtures and on our own output.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "kestrine/codecs/gif/decode.h"
#include "kestrine/lib.h"
#include "file_util.h"

namespace kestrine::codecs::gif::gif_peer_test {
namespace {

using file_test::have;
using file_test::read_file;
using file_test::shell_quoted;

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

const fs::path DIR = fs::path(QUARNE_FIXTURES) / "gif";

// The tool's standard output; status is the exit code.
Bytes run(const std::string& cmd, int* status = nullptr) {
  Bytes out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  const int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Pixels through the palette: RGB, or RGBA with palette alpha.
Bytes expand(const DecodedImage& img, bool with_alpha) {
  Bytes out;
  for (std::uint8_t i : img.pixels) {
    if (img.palette) {
      const auto& p = *img.palette;
      for (int c = 0; c < 3; ++c) out.push_back(p.rgb[3 * i + c]);
      if (with_alpha) out.push_back(i < p.alpha.size() ? p.alpha[i] : 255);
    } else {
      out.insert(out.end(), 3, i);
      if (with_alpha) out.push_back(255);
    }
  }
  return out;
}

struct Temp {
  fs::path path;
  explicit Temp(const Bytes& data) {
    path = fs::temp_directory_path() / ("quarne-gif-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter++) + ".gif");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
  }
  ~Temp() { fs::remove(path); }
  static inline int counter = 0;
};

const char* SINGLE[] = {"depth1", "depth2", "depth3", "depth4", "depth5", "depth6",
                        "depth7", "depth8", "interlaced", "grey", "transparent"};
const char* ALL[] = {"depth1", "depth2", "depth3", "depth4", "depth5", "depth6", "depth7",
                     "depth8", "interlaced", "grey", "transparent", "frames", "local"};

TEST(GifPeers, DecodeMatchesGif2Rgb) {
  if (!have("gif2rgb")) GTEST_SKIP() << "giflib-tools not installed";
  for (const char* name : SINGLE) {
    const fs::path file = DIR / (std::string(name) + ".gif");
    auto ours = kestrine::decode(read_file(file));
    ASSERT_TRUE(ours) << name << ": " << ours.error().display();
    Temp out(Bytes{});
    int status = 0;
    run("gif2rgb -1 -o " + shell_quoted(out.path) + " " + shell_quoted(file), &status);
    ASSERT_EQ(status, 0) << name;
    EXPECT_EQ(read_file(out.path), expand(ours->image, false)) << name;
  }
}

TEST(GifPeers, FirstFrameMatchesImageMagick) {
  if (!have("convert")) GTEST_SKIP() << "ImageMagick not installed";
  for (const char* name : ALL) {
    const fs::path file = DIR / (std::string(name) + ".gif");
    auto ours = kestrine::decode(read_file(file));
    ASSERT_TRUE(ours) << name;
    const Bytes theirs = run("convert " + shell_quoted(file.string() + "[0]") + " -depth 8 rgba:-");
    EXPECT_EQ(theirs, expand(ours->image, true)) << name;
    auto info = kestrine::inspect_format(read_file(file), ImageFormat::Gif);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode, ours->image.mode) << name;
    EXPECT_EQ(info->frame_count, std::string(name) == "frames" ? 3u : std::string(name) == "local" ? 2u : 1u);
  }
}

TEST(GifPeers, OurFilesParseAndReadBackTheSame) {
  if (!have("giftext") || !have("convert")) GTEST_SKIP() << "giflib-tools or ImageMagick not installed";
  for (const char* name : ALL) {
    auto ours = kestrine::decode(read_file(DIR / (std::string(name) + ".gif")));
    ASSERT_TRUE(ours);
    DecodedImage img = ours->image;
    img.metadata.clear();
    auto written = kestrine::encode_default(img, ImageFormat::Gif);
    ASSERT_TRUE(written) << name << ": " << written.error().display();
    Temp f(*written);
    int status = 0;
    run("giftext " + f.path.string() + " >/dev/null", &status);
    EXPECT_EQ(status, 0) << name;
    EXPECT_EQ(run("convert " + f.path.string() + " -depth 8 rgba:-"), expand(ours->image, true)) << name;
    Temp rgb(Bytes{});
    run("gif2rgb -1 -o " + rgb.path.string() + " " + f.path.string(), &status);
    EXPECT_EQ(read_file(rgb.path), expand(ours->image, false)) << name;
  }
  // An RGB photo-like image of many colours: both tools read what we wrote.
  DecodedImage photo;
  photo.width = 97;
  photo.height = 61;
  photo.mode = ImageMode::Rgb8;
  photo.color_type = ColorType::Rgb8;
  for (std::uint32_t y = 0; y < photo.height; ++y)
    for (std::uint32_t x = 0; x < photo.width; ++x)
      photo.pixels.insert(photo.pixels.end(), {static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 4),
                                               static_cast<std::uint8_t>((x * y) & 0xFF)});
  auto written = kestrine::encode_default(photo, ImageFormat::Gif);
  ASSERT_TRUE(written);
  auto back = kestrine::decode(*written);
  ASSERT_TRUE(back);
  Temp f(*written);
  EXPECT_EQ(run("convert " + f.path.string() + " -depth 8 rgba:-"), expand(back->image, true));
}

TEST(GifFixtures, EveryProperPrefixFails) {
  for (const char* name : {"interlaced", "transparent", "frames"}) {
    const Bytes f = read_file(DIR / (std::string(name) + ".gif"));
    ASSERT_TRUE(kestrine::decode(f)) << name;
    for (std::size_t n = 0; n < f.size(); ++n) {
      auto r = kestrine::decode(std::span(f).first(n));
      EXPECT_FALSE(r) << name << " prefix " << n;
    }
  }
}

}  // namespace
}  // namespace kestrine::codecs::gif::gif_peer_test

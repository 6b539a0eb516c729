// Whole-file reads and writes and the path questions of save.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quarne/image/file_io.h"

namespace quarne {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quarne-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  static Bytes slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  static void put(const std::string& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  fs::path dir_;
};

int io_code(const ZudError& e) { return e.kind == ZudError::Kind::Io && e.io ? e.io->code : -1; }

TEST_F(FileIo, ReadsRegularFilesAndReportsOsErrors) {
  Bytes content(70000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 31);
  put(path("a.bin"), content);
  EXPECT_EQ(image::read_whole_file(path("a.bin")).value(), content);
  put(path("empty"), {});
  EXPECT_TRUE(image::read_whole_file(path("empty")).value().empty());
  // Reported size 0, real content.
  EXPECT_FALSE(image::read_whole_file("/proc/self/status").value().empty());

  auto missing = image::read_whole_file(path("missing.png"));
  EXPECT_EQ(io_code(missing.error()), ENOENT);
  EXPECT_TRUE(missing.error().io->not_found());
  EXPECT_EQ(io_code(image::read_whole_file(dir_.string()).error()), EISDIR);
  auto nul = image::read_whole_file(std::string("a\0b", 3));
  EXPECT_EQ(nul.error().io->text, "file name contained an unexpected NUL byte");
}

TEST_F(FileIo, RefusesFifosAndDevicesInsteadOfReadingForever) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  for (const std::string& p : {path("fifo"), std::string("/dev/zero")}) {
    auto r = image::read_whole_file(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().kind, ZudError::Kind::Io);
    EXPECT_EQ(r.error().io->text, "not a regular file: cannot read a FIFO, socket or device");
  }
}

TEST_F(FileIo, SaveTargetChecks) {
  fs::create_directories(dir_ / "sub");
  EXPECT_EQ(image::check_save_target(path("sub")), image::SaveTargetProblem::IsDirectory);
  EXPECT_EQ(image::check_save_target(path("new.png")), image::SaveTargetProblem::None);
  EXPECT_EQ(image::check_save_target(path("nope/new.png")),
            image::SaveTargetProblem::MissingDirectory);
  EXPECT_EQ(image::check_save_target("bare.png"), image::SaveTargetProblem::None);
  EXPECT_EQ(image::check_save_target("/"), image::SaveTargetProblem::IsDirectory);
}

TEST(PathExtension, LastComponentRules) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a/b/photo.JPG", "JPG"},   {"x.tar.gz", "gz"},     {"name.", ""},
      {".hidden", std::nullopt},  {"..z", "z"},           {"noext", std::nullopt},
      {"dir.d/noext", std::nullopt}, {"a/..", std::nullopt}, {".", std::nullopt},
      {"/", std::nullopt},        {"out.png/", "png"},    {"bad.\xff", std::nullopt},
      {"ok.\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& [p, ext] : cases) EXPECT_EQ(image::path_extension(p), ext) << p;
}

TEST_F(FileIo, WriteReplacesWholeAndKeepsPermissions) {
  const std::string p = path("out.png");
  ASSERT_TRUE(image::write_whole_file(p, Bytes{1, 2, 3}).has_value());
  EXPECT_EQ(slurp(p), (Bytes{1, 2, 3}));
  ::chmod(p.c_str(), 0640);
  ASSERT_TRUE(image::write_whole_file(p, Bytes{9}).has_value());
  EXPECT_EQ(slurp(p), Bytes{9});
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
  // Through a link the linked file is written and the link stays.
  fs::create_symlink(p, dir_ / "link.png");
  ASSERT_TRUE(image::write_whole_file(path("link.png"), Bytes{7, 7}).has_value());
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.png"));
  EXPECT_EQ(slurp(p), (Bytes{7, 7}));
  // A link to a file not there yet creates that file.
  fs::create_symlink(dir_ / "later.png", dir_ / "dangling.png");
  ASSERT_TRUE(image::write_whole_file(path("dangling.png"), Bytes{4}).has_value());
  EXPECT_EQ(slurp(path("later.png")), Bytes{4});
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.png"));
  // Devices are written in place.
  EXPECT_TRUE(image::write_whole_file("/dev/null", Bytes{1}).has_value());
}

TEST_F(FileIo, FailedWriteLeavesTheOldFileAndNoPartialFile) {
  const std::string p = path("keep.png");
  put(p, Bytes{5, 5, 5});
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = image::write_whole_file(p, Bytes(4096, 1));
  auto fresh = image::write_whole_file(path("fresh.png"), Bytes(4096, 1));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(io_code(r.error()), EFBIG);
  EXPECT_EQ(slurp(p), (Bytes{5, 5, 5}));
  ASSERT_FALSE(fresh.has_value());
  EXPECT_FALSE(fs::exists(path("fresh.png")));
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace quarne

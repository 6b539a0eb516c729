#include "quarne/image/file_io.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "common/alloc.h"
#include "common/format.h"

namespace quarne::image {

namespace {

ZudError os_error(int code) { return ZudError::io_errno(code); }

ZudError nul_in_path() {
  return ZudError::io_error(OsIoError{EINVAL, "file name contained an unexpected NUL byte"});
}

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The path without trailing slashes; a root stays "/".
std::string_view trim_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

struct Split {
  std::string_view dir;   // empty: no directory part
  std::string_view name;  // the last component; empty for a root
};

Split split_path(std::string_view path) {
  std::string_view p = trim_trailing_slashes(path);
  if (p == "/") return {{}, {}};
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return {{}, p};
  std::string_view dir = p.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) dir = "/";
  return {dir, p.substr(slash + 1)};
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t MIN[] = {0, 0x80, 0x800, 0x10000};
    if (cp < MIN[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> write_in_place(const std::string& path, std::span<const std::uint8_t> bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (fd.fd < 0) return fail(os_error(errno));
  if (auto ok = write_all(fd.fd, bytes); !ok) return ok;
  if (::close(fd.release()) != 0) return fail(os_error(errno));
  return {};
}

// A fresh file beside `target` with a name nobody else holds, created with
// the usual permissions (0666 less the umask).
Result<std::pair<std::string, int>> create_sibling(const std::string& target) {
  const Split s = split_path(target);
  std::string prefix = s.dir.empty() ? std::string() : std::string(s.dir);
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  prefix += '.';
  // Keep the temporary name within the file-name length limit.
  prefix += s.name.substr(0, 200);
  std::random_device rd;
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string name = prefix + common::format(".{}.tmp", rd() % 1000000000u);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) return std::make_pair(std::move(name), fd);
    if (errno != EEXIST) return fail(os_error(errno));
  }
  return fail(os_error(EEXIST));
}

}  // namespace

Result<std::vector<std::uint8_t>> read_whole_file(std::string_view path_view) {
  if (has_nul(path_view)) return fail(nul_in_path());
  const std::string path(path_view);
  // Non-blocking so that opening a FIFO without a writer cannot hang.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.fd < 0) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return fail(os_error(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(st.st_mode))
    return fail(ZudError::io_error(
        OsIoError{EINVAL, "not a regular file: cannot read a FIFO, socket or device"}));

  // Regular files may report a size of 0 and still have content (/proc);
  // read until end of file, starting from the reported size.
  std::size_t capacity = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1;
  auto buf = common::try_zeroed<std::uint8_t>(capacity);
  if (!buf) return fail(ZudError::memory(common::format("memory allocation of {} bytes failed",
                                                        capacity)));
  std::size_t len = 0;
  for (;;) {
    if (len == buf->size()) {
      const std::size_t grown = buf->size() * 2;
      if (!common::try_reserve(*buf, grown))
        return fail(ZudError::memory(common::format("memory allocation of {} bytes failed",
                                                    grown)));
      buf->resize(grown);
    }
    const ssize_t n = ::read(fd.fd, buf->data() + len, buf->size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  buf->resize(len);
  return std::move(*buf);
}

SaveTargetProblem check_save_target(std::string_view path_view) {
  if (has_nul(path_view)) return SaveTargetProblem::None;  // the write reports it
  const std::string path(path_view);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return SaveTargetProblem::IsDirectory;
  const Split s = split_path(path);
  if (!s.dir.empty()) {
    const std::string dir(s.dir);
    if (::stat(dir.c_str(), &st) != 0) return SaveTargetProblem::MissingDirectory;
  }
  return SaveTargetProblem::None;
}

std::optional<std::string> path_extension(std::string_view path) {
  const Split s = split_path(path);
  if (s.name.empty() || s.name == "." || s.name == "..") return std::nullopt;
  const auto dot = s.name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = s.name.substr(dot + 1);
  if (!valid_utf8(ext)) return std::nullopt;
  return std::string(ext);
}

Result<void> write_whole_file(std::string_view path_view, std::span<const std::uint8_t> bytes) {
  if (has_nul(path_view)) return fail(nul_in_path());
  std::string target(path_view);
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return write_in_place(target, bytes);

  // Through a symbolic link the file it names is replaced, not the link.
  struct stat lst {};
  if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char* real = ::realpath(target.c_str(), nullptr);
    // A link to nothing yet: writing through it creates the file it names.
    if (!real) return write_in_place(target, bytes);
    target = real;
    std::free(real);
  }

  // Replacing the file by rename needs only the directory; the caller must
  // also be allowed to write the file itself, as a plain open for writing
  // demands. Opened without truncation, so a refusal changes nothing.
  if (exists) {
    Fd probe(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (probe.fd < 0) return fail(os_error(errno));
  }

  auto sibling = create_sibling(target);
  if (!sibling) {
    // A directory we may not create files in can still hold a file we may
    // write; keep that working the old way.
    const int code = sibling.error().io ? sibling.error().io->code : 0;
    if (code == EACCES || code == EPERM) return write_in_place(target, bytes);
    return fail(std::move(sibling.error()));
  }
  auto [temp, raw_fd] = std::move(*sibling);
  Fd fd(raw_fd);
  auto discard = [&](ZudError e) -> Result<void> {
    ::unlink(temp.c_str());
    return fail(std::move(e));
  };
  // The replacement keeps the old file's owner (where we may set it) and mode.
  if (exists) {
    (void)::fchown(fd.fd, st.st_uid, st.st_gid);
    (void)::fchmod(fd.fd, st.st_mode & 07777);
  }
  if (auto ok = write_all(fd.fd, bytes); !ok) return discard(std::move(ok.error()));
  if (::close(fd.release()) != 0) return discard(os_error(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return discard(os_error(errno));
  return {};
}

}  // namespace quarne::image

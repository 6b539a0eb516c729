// Whole-file reads for open and whole-file writes for save, with the path
// questions save asks before it encodes anything.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarne/error.h"

namespace quarne::image {

// The whole content of a regular file. Operating-system failures are the Io
// kind (a directory reports EISDIR); a FIFO, socket or device is refused
// instead of being read without end.
Result<std::vector<std::uint8_t>> read_whole_file(std::string_view path);

enum class SaveTargetProblem : std::uint8_t { None, IsDirectory, MissingDirectory };

// A directory at the path itself, or a directory part that cannot be
// queried; a path whose file does not exist yet is fine.
SaveTargetProblem check_save_target(std::string_view path);

// The extension of the path's last component: none when the component is
// no name, has no dot after its first character, or the text after the
// last dot is not UTF-8; an empty text for a trailing dot.
std::optional<std::string> path_extension(std::string_view path);

// Writes the file so that a failure leaves no partial file and keeps an
// existing one: the bytes go to a new file beside the target, which then
// replaces it in one rename, with the old file's mode and owner. An existing
// file the caller may not open for writing is refused (EACCES) untouched.
// Targets that are not regular files (devices, FIFOs) are written in place.
Result<void> write_whole_file(std::string_view path, std::span<const std::uint8_t> bytes);

}  // namespace quarne::image

#pragma once
// File-system operations, named as the application uses them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

using Path = std::filesystem::path;

struct FileInfo {
  uint64_t size = 0;
  bool is_directory = false;
};

Path append_path(const Path& folder, const std::string& name);
// Metadata of `path`, links followed; an error (the system's text) when it cannot be read.
Result<FileInfo> query_file_info(const Path& path);
// A file that a live process runs as its executable is in use: erase_file,
// move_file (either side) and copy_file (onto it) refuse it with the
// system's text for that case, "Text file busy (os error 26)".
Result<void> erase_file(const Path& path);
// Renames `from` to `to`, replacing an existing file at `to`.
Result<void> move_file(const Path& from, const Path& to);
// Copies the contents of `from` onto `to`, replacing it; the number of bytes copied.
Result<uint64_t> copy_file(const Path& from, const Path& to);
// Creates a folder and its missing parents; an existing folder is no error.
Result<void> make_dir_tree(const Path& folder);
// The entries of a folder, in listing order; entries that cannot be read are skipped.
Result<std::vector<Path>> list_folder(const Path& folder);
// The final component of `path`, none for a root or "..".
std::optional<Path> path_last_name(const Path& path);
// The folder part of `path`, none at a root.
std::optional<Path> path_parent_dir(const Path& path);
// The contents of the regular file `path`, at most `max_bytes` of them.
// Anything else (a folder, a device, a FIFO, a socket) is refused before it
// is read, and so is a file larger than `max_bytes`; nothing here waits for
// a writer. The system's text for a file that cannot be opened.
Result<std::vector<uint8_t>> read_regular_file(const Path& path, uint64_t max_bytes);
// Gives the owner, group and others the right to run the file.
Result<void> make_executable(const Path& path);

}  // namespace platform

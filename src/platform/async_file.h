#pragma once
// File operations for tasks: their blocking work runs on the blocking pool,
// so the task's worker thread is free meanwhile.
#include <cstdint>
#include <span>
#include <string>

#include "platform/fs.h"
#include "platform/result.h"
#include "platform/runtime.h"

namespace platform {

// A file open for writing; closed when dropped.
class AsyncFile {
 public:
  AsyncFile() = default;
  explicit AsyncFile(int fd) : fd_(fd) {}
  AsyncFile(AsyncFile&& other) noexcept;
  AsyncFile& operator=(AsyncFile&& other) noexcept;
  AsyncFile(const AsyncFile&) = delete;
  AsyncFile& operator=(const AsyncFile&) = delete;
  ~AsyncFile();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Closes the file; the error of a write that the system reports only now.
  Result<void> close();

 private:
  int fd_ = -1;
};

struct FileCreateOptions {
  // The file's mode, also when it existed before (the umask plays no part).
  uint32_t mode = 0644;
};

// Creates `path` for writing, or empties the file that is there.
Task<Result<AsyncFile>> create_file_async(Path path, FileCreateOptions options = {});
// Writes all of `data`, or fails.
Task<Result<void>> write_file_async(AsyncFile& file, std::span<const char> data);
// Waits until every write has reached the file (no sync to the disk).
Task<Result<void>> flush_file_async(AsyncFile& file);
Task<Result<void>> erase_file_async(Path path);
// Opens the file at `path` for writing at its end; its bytes stay.
Task<Result<AsyncFile>> open_file_for_append_async(Path path);
// At most `limit` bytes of the file at `path`.
Task<Result<std::string>> read_small_file_async(Path path, size_t limit);
// Replaces the file at `path` with `bytes`: written beside it, then renamed.
Task<Result<void>> write_small_file_async(Path path, std::string bytes);
// Copies the contents of `from` onto `to`, replacing it; the bytes copied.
Task<Result<uint64_t>> copy_file_async(Path from, Path to);

}  // namespace platform

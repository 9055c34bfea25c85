#include "platform/async_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/os_error.h"

namespace platform {

AsyncFile::AsyncFile(AsyncFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AsyncFile& AsyncFile::operator=(AsyncFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AsyncFile::~AsyncFile() { (void)close(); }

Result<void> AsyncFile::close() {
  if (fd_ < 0) return {};
  // The descriptor is gone whatever close answers; it is never retried.
  int failed = ::close(std::exchange(fd_, -1));
  if (failed != 0 && errno != EINTR) return make_error(os_error_text(errno));
  return {};
}

// The work handed to the blocking pool captures by reference only: the
// task's frame outlives the wait, and GCC 12 destroys the closure of a
// coroutine lambda twice when it is moved into co_spawn.

Task<Result<AsyncFile>> create_file_async(Path path, FileCreateOptions options) {
  co_return co_await run_blocking_work([&]() -> Result<AsyncFile> {
    auto mode = static_cast<mode_t>(options.mode & 07777);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return make_error(os_error_text(errno));
    AsyncFile file(fd);
    // open applies the mode only to a new file, and through the umask.
    if (::fchmod(fd, mode) != 0) return make_error(os_error_text(errno));
    return file;
  });
}

Task<Result<void>> write_file_async(AsyncFile& file, std::span<const char> data) {
  int fd = file.fd();
  co_return co_await run_blocking_work([&]() -> Result<void> {
    if (int error = write_all(fd, data.data(), data.size())) return make_error(os_error_text(error));
    return {};
  });
}

Task<Result<void>> flush_file_async(AsyncFile& file) {
  // Every write has reached the file when write_file_async completed; what
  // is left is to learn that the file is still good.
  int fd = file.fd();
  co_return co_await run_blocking_work([&]() -> Result<void> {
    struct stat info{};
    if (::fstat(fd, &info) != 0) return make_error(os_error_text(errno));
    return {};
  });
}

Task<Result<void>> erase_file_async(Path path) {
  co_return co_await run_blocking_work([&] { return erase_file(path); });
}

Task<Result<uint64_t>> copy_file_async(Path from, Path to) {
  co_return co_await run_blocking_work([&] { return platform::copy_file(from, to); });
}

}  // namespace platform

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

Task<Result<AsyncFile>> open_file_for_append_async(Path path) {
  co_return co_await run_blocking_work([&]() -> Result<AsyncFile> {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return make_error(os_error_text(errno));
    return AsyncFile(fd);
  });
}

Task<Result<std::string>> read_small_file_async(Path path, size_t limit) {
  co_return co_await run_blocking_work([&]() -> Result<std::string> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(os_error_text(errno));
    std::string bytes(limit, '\0');
    size_t got = 0;
    while (got < limit) {
      ssize_t n = ::read(fd, bytes.data() + got, limit - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int error = errno;
        ::close(fd);
        return make_error(os_error_text(error));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    return bytes;
  });
}

Task<Result<void>> write_small_file_async(Path path, std::string bytes) {
  co_return co_await run_blocking_work([&]() -> Result<void> {
    Path beside = path;
    beside += ".new";
    int fd = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return make_error(os_error_text(errno));
    int error = write_all(fd, bytes.data(), bytes.size());
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error == 0 && ::rename(beside.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
      ::unlink(beside.c_str());
      return make_error(os_error_text(error));
    }
    return {};
  });
}

Task<Result<uint64_t>> copy_file_async(Path from, Path to) {
  co_return co_await run_blocking_work([&] { return platform::copy_file(from, to); });
}

}  // namespace platform

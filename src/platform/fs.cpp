#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/os_error.h"

namespace platform {

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
}

namespace {

Error fs_error(const std::error_code& error) { return make_error(os_error_text(error.value())); }
Error errno_error() { return make_error(os_error_text(errno)); }

// A file is in use while a live process runs it as its executable: it may
// then be neither removed nor renamed, nor replaced by a rename. A link to it
// is a file of its own. Processes whose executable cannot be read (those of
// other users, zombies) are not counted.
bool in_use(const Path& path) {
  struct stat file{};
  if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    struct stat running{};
    const std::string exe = std::string("/proc/") + entry->d_name + "/exe";
    if (::stat(exe.c_str(), &running) == 0 && running.st_dev == file.st_dev && running.st_ino == file.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

Error in_use_error() { return make_error(os_error_text(ETXTBSY)); }

}  // namespace

Path append_path(const Path& folder, const std::string& name) { return folder / name; }

Result<FileInfo> query_file_info(const Path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return errno_error();
  return FileInfo{static_cast<uint64_t>(info.st_size), S_ISDIR(info.st_mode)};
}

Result<void> erase_file(const Path& path) {
  if (in_use(path)) return in_use_error();
  // A folder is not a file: unlink refuses it, as deleting a file would.
  if (::unlink(path.c_str()) != 0) return errno_error();
  return {};
}

Result<void> move_file(const Path& from, const Path& to) {
  if (in_use(from) || in_use(to)) return in_use_error();
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_error();
  return {};
}

Result<uint64_t> copy_file(const Path& from, const Path& to) {
  if (in_use(to)) return in_use_error();
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno_error();
  struct stat info{};
  if (::fstat(in, &info) != 0) {
    Error error = errno_error();
    ::close(in);
    return error;
  }
  // The copy goes into a temporary file beside the destination and takes
  // the destination's name only when it is whole and on the disk: a failure
  // on the way leaves the destination as it was.
  Path folder = to.parent_path();
  if (folder.empty()) folder = ".";
  std::string temp = (folder / ("." + to.filename().string() + ".copy-XXXXXX")).string();
  int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    Error error = errno_error();
    ::close(in);
    return error;
  }
  auto fail = [&](int code) -> Error {
    if (out >= 0) ::close(out);
    ::unlink(temp.c_str());
    ::close(in);
    return make_error(os_error_text(code));
  };
  if (::fchmod(out, info.st_mode & 07777) != 0) return fail(errno);
  uint64_t total = 0;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    if (int error = write_all(out, buffer, static_cast<size_t>(n))) return fail(error);
    total += static_cast<uint64_t>(n);
  }
  if (::fsync(out) != 0) return fail(errno);
  int closed = ::close(std::exchange(out, -1));
  if (closed != 0 && errno != EINTR) return fail(errno);
  if (::rename(temp.c_str(), to.c_str()) != 0) return fail(errno);
  ::close(in);
  return total;
}

Result<void> make_dir_tree(const Path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fs_error(error);
  return {};
}

Result<std::vector<Path>> list_folder(const Path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return fs_error(error);
  std::vector<Path> entries;
  for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    entries.push_back(it->path());
  }
  return entries;
}

namespace {

// The components of `path` as the system reads them: empty and "." parts
// after the first are dropped, so "a/b/" and "a/b/." both end in "b".
std::vector<Path> components(const Path& path) {
  std::vector<Path> parts;
  for (const Path& part : path) {
    if (part.empty()) continue;
    if (part == "." && !parts.empty()) continue;
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::optional<Path> path_last_name(const Path& path) {
  std::vector<Path> parts = components(path);
  if (parts.empty()) return std::nullopt;
  const Path& last = parts.back();
  if (last == "." || last == ".." || last == path.root_directory()) return std::nullopt;
  return last;
}

std::optional<Path> path_parent_dir(const Path& path) {
  std::vector<Path> parts = components(path);
  if (parts.empty()) return std::nullopt;
  if (parts.size() == 1 && parts.front() == path.root_directory()) return std::nullopt;
  parts.pop_back();
  Path parent;
  for (const Path& part : parts) parent /= part;
  return parent;
}

Result<void> make_executable(const Path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return errno_error();
  if (::chmod(path.c_str(), (info.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH) != 0) return errno_error();
  return {};
}

Result<std::vector<uint8_t>> read_regular_file(const Path& path, uint64_t max_bytes) {
  auto too_large = [&] { return make_error("it is larger than " + std::to_string(max_bytes) + " bytes"); };
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno_error();
  if (!S_ISREG(info.st_mode)) return make_error("it is not a regular file");
  if (static_cast<uint64_t>(info.st_size) > max_bytes) return too_large();
  // What lies there may have changed since: it is judged again once open,
  // and a FIFO put in its place opens without waiting.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno_error();
  std::vector<uint8_t> bytes;
  auto fail = [&](Error error) {
    ::close(fd);
    return error;
  };
  if (::fstat(fd, &info) != 0) return fail(errno_error());
  if (!S_ISREG(info.st_mode)) return fail(make_error("it is not a regular file"));
  if (static_cast<uint64_t>(info.st_size) > max_bytes) return fail(too_large());
  // A file that grows while it is read is refused at one byte beyond the bound.
  bytes.resize(static_cast<size_t>(info.st_size) + 1);
  size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      if (bytes.size() > max_bytes) return fail(too_large());
      bytes.resize(static_cast<size_t>(std::min<uint64_t>(max_bytes + 1, bytes.size() * 2 + 4096)));
    }
    ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error());
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  if (filled > max_bytes) return too_large();
  bytes.resize(filled);
  return bytes;
}

}  // namespace platform

#include "platform/process.h"

#include <unistd.h>

#include <utility>

namespace platform {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), handle_(std::exchange(other.handle_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    pid_ = std::exchange(other.pid_, -1);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (handle_ >= 0) ::close(handle_);
}

}  // namespace platform

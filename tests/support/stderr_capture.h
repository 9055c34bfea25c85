#pragma once
// Sends standard error (fd 2) to a file while alive, so that a test can read
// the diagnostic lines of the code it runs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char pattern[] = "/tmp/zorla-stderr-XXXXXX";
    file_fd_ = ::mkostemp(pattern, O_CLOEXEC);
    path_ = pattern;
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
    ::dup2(file_fd_, 2);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    restore();
    ::close(file_fd_);
    ::unlink(path_.c_str());
  }

  // What was written so far; the capture goes on.
  std::string peek() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(peek());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

  // Gives fd 2 back; what was captured stays readable.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

  // Gives fd 2 back and returns everything captured.
  std::string finish() {
    restore();
    return peek();
  }

 private:
  int file_fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

#pragma once
// A fresh temporary folder for a test.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace test_support {

// Creates /tmp/zorla-<name>-XXXXXX and returns its path; the caller removes it.
inline std::filesystem::path make_temp_dir(const std::string& name) {
  std::string pattern = "/tmp/zorla-" + name + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
  return pattern;
}

}  // namespace test_support

// The copy that finalises a download when the rename is refused: on a full
// disk (a small tmpfs) it fails and leaves the old destination whole.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "../support/temp_dir.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes. The default-constructed end iterator reads to end of file, and a
// file that cannot be opened gives an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Returns the sorted names, so a comparison does not depend on directory order. The tests use it
// to prove that no temporary file is left beside the destination.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class CopyOntoSmallDisk : public ::testing::Test {
 protected:
  // Gives each test its own mount namespace with a 256 KiB tmpfs on disk_. Making "/" recursively
  // private first keeps that mount from spreading to the outer namespace. Without the right to
  // unshare or mount, the test is skipped rather than failed.
  void SetUp() override {
    dir_ = test_support::make_temp_dir("copy");
    disk_ = dir_ / "disk";
    fs::create_directories(disk_);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=256k") != 0) {
      GTEST_SKIP() << "no tmpfs of our own here: " << std::strerror(errno);
    }
    // Set only after all three calls succeed, so TearDown unmounts only what this fixture mounted.
    mounted_ = true;
  }
  void TearDown() override {
    // Unmounting first drops the tmpfs contents, so remove_all then deletes only the empty mount
    // point and the files outside it.
    if (mounted_) ::umount(disk_.c_str());
    fs::remove_all(dir_);
  }

  fs::path dir_, disk_;
  bool mounted_ = false;
};

TEST_F(CopyOntoSmallDisk, FullDiskKeepsTheOldDestination) {
  fs::path destination = disk_ / "litert-sidecar.exe";
  write(destination, "old");
  fs::path big = dir_ / "big.part";
  // A 400 KiB source cannot fit on the 256 KiB tmpfs, so the copy must run out of space partway
  // through.
  write(big, std::string(400 * 1024, 'x'));

  auto copied = platform::copy_file(big, destination);
  ASSERT_FALSE(copied.ok());
  // The expected text is the system message followed by the errno in parentheses. On Linux, 28 is
  // ENOSPC.
  EXPECT_EQ(copied.error(), "No space left on device (os error 28)");
  EXPECT_EQ(read(destination), "old");
  // Only the destination remains, so the partial copy was removed after the failure.
  EXPECT_EQ(names_in(disk_), std::vector<std::string>{"litert-sidecar.exe"});

  // A copy that fits replaces it whole, with the source's mode.
  fs::path small = dir_ / "small.part";
  // 100 KiB fits in 256 KiB, so this copy succeeds. The mode 0755 lets the test check that the
  // source's permissions are carried over.
  write(small, std::string(100 * 1024, 'y'));
  ASSERT_EQ(::chmod(small.c_str(), 0755), 0);
  copied = platform::copy_file(small, destination);
  ASSERT_TRUE(copied.ok()) << copied.error();
  // On success copy_file returns the byte count: 100 * 1024 = 102400.
  EXPECT_EQ(*copied, 100u * 1024);
  EXPECT_EQ(read(destination), std::string(100 * 1024, 'y'));
  // Masking with perms::all drops the setuid, setgid and sticky bits, so only the rwx bits are
  // compared.
  EXPECT_EQ(fs::status(destination).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(names_in(disk_), std::vector<std::string>{"litert-sidecar.exe"});
}

TEST_F(CopyOntoSmallDisk, DestinationThatCannotBeReplacedStaysAndNoTemporaryRemains) {
  // The destination is a non-empty directory, which a file cannot replace. The copy must fail and
  // leave "inside" in place.
  fs::create_directories(disk_ / "litert-sidecar.exe" / "inside");
  fs::path source = dir_ / "file.part";
  write(source, "new");
  EXPECT_FALSE(platform::copy_file(source, disk_ / "litert-sidecar.exe").ok());
  EXPECT_TRUE(fs::is_directory(disk_ / "litert-sidecar.exe" / "inside"));
  EXPECT_EQ(names_in(disk_), std::vector<std::string>{"litert-sidecar.exe"});
  // A missing source also fails, and "other" must not appear on the disk.
  EXPECT_FALSE(platform::copy_file(dir_ / "missing", disk_ / "other").ok());
  EXPECT_EQ(names_in(disk_), std::vector<std::string>{"litert-sidecar.exe"});
}

}  // namespace

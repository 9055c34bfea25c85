// The file of a download: its mode when created and the error that only
// its close reports.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "../fixtures/download_test_support.h"
#include "../support/temp_dir.h"
#include "platform/async_file.h"

namespace fs = std::filesystem;

namespace {

TEST(AsyncFile, CreatedWithItsModeAlsoOverARunnableFile) {
  fs::path dir = test_support::make_temp_dir("async-file");
  fs::path path = dir / "litert-sidecar.exe.part";
  download_test::write_file(path, "stale");
  fs::permissions(path, static_cast<fs::perms>(0755));
  mode_t old_mask = ::umask(077);
  auto file = download_test::run_to_end(platform::create_file_async(path));
  ::umask(old_mask);
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_TRUE(file->close().ok());
  EXPECT_TRUE(file->close().ok());  // closed once only
  fs::remove_all(dir);
}

TEST(AsyncFile, CloseReportsItsError) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  platform::AsyncFile file(fd);
  ::close(fd);  // the descriptor is no longer valid: close fails
  auto closed = file.close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), "Bad file descriptor (os error 9)");
  EXPECT_FALSE(file.is_open());
}

}  // namespace

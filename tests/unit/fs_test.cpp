/*
 * Exercises the platform file helpers against a real folder. Each FsTest case gets a fresh folder
 * from make_temp_dir in SetUp, builds files through write and checks them through read; TearDown
 * removes the folder with all it holds. Failures are compared as the system's error text followed
 * by "(os error N)" with the errno value, such as 2 for a missing path. One case runs a copy of
 * /bin/sleep to see how the helpers treat a file a process executes, and reads Linux's /proc to
 * confirm which file runs. The path-part checks use no folder and no fixture.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "../support/temp_dir.h"
#include "platform/fs.h"

namespace fs = std::filesystem;
using platform::Path;

namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::make_temp_dir("fs");
  }
  // remove_all also takes the FIFO, links and nested folders that cases leave behind.
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream writes in binary and closes at the end of the statement, so the file is
  // complete before the path is returned.
  Path write(const std::string& name, const std::string& text) {
    Path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Reads every byte in binary mode; a path that cannot be opened yields an empty string.
  static std::string read(const Path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Path dir_;
};

TEST_F(FsTest, QueryFileInfoReportsSizeKindAndSystemError) {
  auto file = platform::query_file_info(write("a", "hello"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->size, 5u);
  EXPECT_FALSE(file->is_directory);

  auto folder = platform::query_file_info(dir_);
  ASSERT_TRUE(folder.ok());
  EXPECT_TRUE(folder->is_directory);

  auto missing = platform::query_file_info(dir_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// The size is the target's 8 bytes, not the link's own. Once the target is gone, the dangling link
// fails too.
TEST_F(FsTest, QueryFileInfoFollowsLinks) {
  Path target = write("target", "12345678");
  fs::create_symlink(target, dir_ / "link");
  auto info = platform::query_file_info(dir_ / "link");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size, 8u);
  fs::remove(target);
  EXPECT_FALSE(platform::query_file_info(dir_ / "link").ok());
}

TEST_F(FsTest, EraseFileRemovesFilesButNotFolders) {
  Path file = write("a", "x");
  EXPECT_TRUE(platform::erase_file(file).ok());
  EXPECT_FALSE(fs::exists(file));

  auto again = platform::erase_file(file);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "No such file or directory (os error 2)");

  fs::create_directory(dir_ / "sub");
  auto folder = platform::erase_file(dir_ / "sub");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
}

TEST_F(FsTest, MoveFileReplacesTargetAndFailsOntoNonEmptyFolder) {
  Path from = write("from", "new");
  Path to = write("to", "old contents");
  ASSERT_TRUE(platform::move_file(from, to).ok());
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(read(to), "new");

  Path pending = write("pending", "p");
  fs::create_directories(dir_ / "busy" / "inner");
  // Moving onto a folder that holds something fails, whatever the exact error number, and the
  // source file stays.
  auto failed = platform::move_file(pending, dir_ / "busy");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("(os error "), std::string::npos);
  EXPECT_TRUE(fs::exists(pending));

  EXPECT_FALSE(platform::move_file(dir_ / "missing", to).ok());
  EXPECT_EQ(read(to), "new");
}

// A file that a live process executes is in use: it can be neither removed
// nor renamed, nor replaced by a rename or a copy, until that process has ended.
TEST_F(FsTest, FileThatALiveProcessExecutesCannotBeRemovedOrRenamed) {
  Path program = dir_ / "program";
  fs::copy_file("/bin/sleep", program);
  Path update = write("update", "new build");
  fs::create_symlink(program, dir_ / "link");
  // argv[0] is the copy's own path, and 300 keeps the process sleeping while the checks run.
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("300"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);

  // ETXTBSY (26) is what erase, both moves and the copy each return while the copy runs.
  const std::string busy = "Text file busy (os error 26)";
  auto erased = platform::erase_file(program);
  ASSERT_FALSE(erased.ok());
  EXPECT_EQ(erased.error(), busy);
  auto replaced = platform::move_file(update, program);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), busy);
  auto moved = platform::move_file(program, dir_ / "moved");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), busy);
  auto copied = platform::copy_file(update, program);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error(), busy);
  EXPECT_EQ(read(update), "new build");
  // Neither file changed. /proc/<pid>/exe shows the process runs the copy itself, not /bin/sleep.
  EXPECT_EQ(read(program), read("/bin/sleep"));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), program);
  // A link to it is a file of its own.
  EXPECT_TRUE(platform::erase_file(dir_ / "link").ok());

  ::kill(pid, SIGKILL);
  int status = 0;
  // waitpid reaps the killed process, so the file is no longer executing and the same move now
  // succeeds.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(platform::move_file(update, program).ok());
  EXPECT_EQ(read(program), "new build");
  EXPECT_TRUE(platform::erase_file(program).ok());
}

TEST_F(FsTest, CopyFileReplacesContentsAndCounts) {
  std::string big(200000, 'z');
  Path from = write("from", big);
  Path to = write("to", "something longer than nothing at all, to be truncated");
  auto copied = platform::copy_file(from, to);
  ASSERT_TRUE(copied.ok());
  // copy_file returns the count of bytes copied, and the target's longer old contents are
  // truncated away.
  EXPECT_EQ(*copied, big.size());
  EXPECT_EQ(read(to), big);
  EXPECT_FALSE(platform::copy_file(dir_ / "missing", to).ok());
}

TEST_F(FsTest, MakeDirTreeAndListFolder) {
  Path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(platform::make_dir_tree(deep).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(platform::make_dir_tree(deep).ok());

  Path file = write("plain", "x");
  EXPECT_FALSE(platform::make_dir_tree(file / "under").ok());

  auto entries = platform::list_folder(dir_);
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  // Only the top level is listed, not b or c; sorting makes the check independent of listing
  // order.
  for (const auto& entry : *entries) names.push_back(entry.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "plain"}));
  EXPECT_FALSE(platform::list_folder(dir_ / "missing").ok());
}

TEST_F(FsTest, MakeExecutableAddsRunBitsKeepingOthers) {
  Path file = write("tool", "#!/bin/sh\n");
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(platform::make_executable(file).ok());
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // 0640 becomes 0751: an execute bit is added for owner, group and others, while the read and
  // write bits stay.
  EXPECT_EQ(info.st_mode & 07777, 0751u);
  EXPECT_FALSE(platform::make_executable(dir_ / "missing").ok());
}

// Only a regular file within the bound is read; a device, a FIFO that no
// one writes, a folder or a file larger than the bound is refused before a
// byte is read, and nothing waits.
TEST_F(FsTest, ReadRegularFileRefusesAnythingElseAndWhatExceedsTheBound) {
  // Opening a FIFO with no writer for reading would block, so the case only finishes if the FIFO
  // is refused before it is read.
  Path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Path sparse = dir_ / "sparse";
  {
    std::ofstream out(sparse, std::ios::binary);
  }
  // The sparse file reports 1 GiB without holding that data, so it is refused on its reported size
  // alone.
  fs::resize_file(sparse, uint64_t{1} << 30);
  // 100 bytes equals the bound and is read; 101 is one past it and is refused.
  Path at_bound = write("at_bound", std::string(100, 'a'));
  Path over_bound = write("over_bound", std::string(101, 'a'));
  struct Case {
    Path path;
    const char* error;  // null: read
  } cases[] = {
      {"/dev/zero", "it is not a regular file"},
      {fifo, "it is not a regular file"},
      {dir_, "it is not a regular file"},
      {sparse, "it is larger than 100 bytes"},
      {over_bound, "it is larger than 100 bytes"},
      {dir_ / "missing", "No such file or directory (os error 2)"},
      {at_bound, nullptr},
      {write("empty", ""), nullptr},
  };
  for (const auto& c : cases) {
    // This local named read hides the fixture's read helper, hence this->read below.
    auto read = platform::read_regular_file(c.path, 100);
    if (c.error == nullptr) {
      ASSERT_TRUE(read.ok()) << c.path << ": " << read.error();
      EXPECT_EQ(std::string(read->begin(), read->end()), this->read(c.path)) << c.path;
    } else {
      ASSERT_FALSE(read.ok()) << c.path;
      EXPECT_EQ(read.error(), c.error) << c.path;
    }
  }
}

// The last name ignores a trailing slash or ".", so "/a/b/" and "/a/b/." both give "b" with parent
// "/a". A path ending in ".." has no last name, and "/" has neither part. A bare relative name has
// an empty parent rather than none.
TEST(PathParts, LastNameAndParent) {
  struct Case {
    const char* path;
    std::optional<std::string> last;
    std::optional<std::string> parent;
  };
  const Case cases[] = {
      {"/a/b/file.txt", "file.txt", "/a/b"},
      {"/a/b/", "b", "/a"},
      {"/a/b/.", "b", "/a"},
      {"/a/..", std::nullopt, "/a"},
      {"/", std::nullopt, std::nullopt},
      {"name", "name", ""},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto last = platform::path_last_name(c.path);
    auto parent = platform::path_parent_dir(c.path);
    EXPECT_EQ(last ? std::optional<std::string>(last->string()) : std::nullopt, c.last);
    EXPECT_EQ(parent ? std::optional<std::string>(parent->string()) : std::nullopt, c.parent);
  }
  EXPECT_EQ(platform::append_path("/data", "litert-sidecar.exe"), Path("/data/litert-sidecar.exe"));
}

}  // namespace

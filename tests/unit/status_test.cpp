// The setup and model status commands against temporary data folders.
#include <gtest/gtest.h>

#include "../fixtures/download_test_support.h"
#include "commands/status.h"

using namespace download_test;

namespace {

// Creates the entries named in `names`; a name ending in "/" is a folder.
void make_entries(const fs::path& folder, const std::vector<std::string>& names) {
  // The folder itself is created first, so an empty `names` still leaves an existing, empty data
  // folder.
  fs::create_directories(folder);
  for (const std::string& name : names) {
    // The trailing slash is cut off before creating, so "weights.bin/" yields a folder named
    // weights.bin.
    if (name.ends_with("/")) {
      fs::create_directories(folder / name.substr(0, name.size() - 1));
    } else {
      write_file(folder / name, "x");
    }
  }
}

// Gives a file an exact byte size without writing content. write_file makes it empty first,
// because fs::resize_file needs an existing file. Resizing then extends it with zero bytes.
void make_file_of_size(const fs::path& path, uint64_t size) {
  fs::create_directories(path.parent_path());
  write_file(path, "");
  fs::resize_file(path, size);
}

// The expected results follow bytewise name order among the accepted extensions. "B.bin" comes
// before "a.bin" because 'B' is 0x42 and 'a' is 0x61, "a.bin" before "ab.bin" because '.' sorts
// before 'b', and "m.gguf" before "m.safetensors". Upper-case extensions, a bare ".gguf" and names
// where the extension is not last, such as part files, are not taken.
TEST(FindModelFile, ByNameAlone) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"full.litertlm"}, "full.litertlm"},
      {{"MODEL.GGUF"}, std::nullopt},
      {{"a.b.gguf"}, "a.b.gguf"},
      {{".gguf"}, std::nullopt},
      {{"weights.bin/"}, "weights.bin"},
      {{"full.litertlm", "a.bin"}, "a.bin"},
      {{"a.bin", "B.bin"}, "B.bin"},
      {{"full.litertlm.part", "litert-sidecar.exe"}, std::nullopt},
      // An interrupted download: its part file and the record beside it.
      {{"full.litertlm.part", "full.litertlm.part.meta", "full.litertlm.part.meta.new"}, std::nullopt},
      {{"m.safetensors", "m.gguf", "m.bin.txt", "noext"}, "m.gguf"},
      {{"ab.bin", "a.bin"}, "a.bin"},
      {{"model.safetensors"}, "model.safetensors"},
  };
  // Each case gets its own HeadlessApp, so entries from one case never show up in the next.
  for (const Case& c : cases) {
    HeadlessApp test;
    make_entries(test.data_dir, c.names);
    EXPECT_EQ(find_model_file(test.data_dir), c.found) << ::testing::PrintToString(c.names);
  }
}

TEST(FindModelFile, FolderMissingOrNotAFolder) {
  HeadlessApp test;
  EXPECT_EQ(find_model_file(test.data_dir), std::nullopt);
  write_file(test.root / "plain.bin", "x");
  EXPECT_EQ(find_model_file(test.root / "plain.bin"), std::nullopt);
}

// The 0xFF byte is not valid UTF-8. The expected name has it replaced by the three-byte UTF-8
// replacement sequence, with the rest of the name untouched.
TEST(FindModelFile, NameThatIsNotUtf8) {
  HeadlessApp test;
  make_entries(test.data_dir, {"w\xFF.bin"});
  EXPECT_EQ(find_model_file(test.data_dir), "w\xEF\xBF\xBD.bin");
}

// One call's result together with the standard-error lines it wrote.
struct StatusCall {
  platform::Result<nlohmann::json> answer;
  std::vector<std::string> lines;
};

// The capture starts before the command runs, so every diagnostic line it prints is collected and
// then split into lines.
StatusCall setup_status(HeadlessApp& test) {
  StderrCapture capture;
  auto answer = run_to_end(get_setup_status(test.app));
  return {std::move(answer), lines_of(capture.finish())};
}

// The four diagnostic lines a successful setup status call writes, in order. The model line
// carries the found name in parentheses, or empty parentheses when none is found.
std::vector<std::string> status_lines(const HeadlessApp& test, bool sidecar, const std::string& model) {
  return {
      "[zorla-desktop] get_setup_status called",
      "[zorla-desktop] app_data_dir: \"" + test.data_dir.string() + "\"",
      std::string("[zorla-desktop] sidecar exists: ") + (sidecar ? "true" : "false") + " (\"" +
          (test.data_dir / "litert-sidecar.exe").string() + "\")",
      "[zorla-desktop] model exists: " + std::string(model.empty() ? "false" : "true") + " (" + model + ")",
  };
}

// The table expects sizes in MiB rounded to one decimal. 1'572'864 bytes is exactly 1.5, and
// 262'144 is 0.25 and shows as 0.3. 52'429 is just over 0.05 and gives 0.1, while 52'428 is just
// under and gives 0.0. "ready" is true only with both sidecar and model present, and a 0-byte
// sidecar still counts as existing.
TEST(SetupStatus, AnswersAndDiagnosticLines) {
  struct Case {
    std::string name;
    std::optional<uint64_t> sidecar_size;
    std::vector<std::pair<std::string, uint64_t>> files;
    bool create_folder;
    std::string model;  // in the diagnostic line
    const char* answer;
  };
  const Case cases[] = {
      {"absent folder", std::nullopt, {}, false, "", R"({"model_exists":false,"ready":false,"sidecar_exists":false})"},
      {"empty folder", std::nullopt, {}, true, "", R"({"model_exists":false,"ready":false,"sidecar_exists":false})"},
      {"model only", std::nullopt, {{"full.litertlm", 1'572'864}}, true, "full.litertlm",
       R"({"model_exists":true,"model_size_mb":1.5,"ready":false,"sidecar_exists":false})"},
      {"sidecar of 0 bytes only", 0, {}, true, "",
       R"({"model_exists":false,"ready":false,"sidecar_exists":true,"sidecar_size_mb":0.0})"},
      {"both", 262'144, {{"a.gguf", 52'429}}, true, "a.gguf",
       R"({"model_exists":true,"model_size_mb":0.1,"ready":true,"sidecar_exists":true,"sidecar_size_mb":0.3})"},
      {"sidecar and a running model download", 52'428, {{"full.litertlm.part", 1000}}, true, "",
       R"({"model_exists":false,"ready":false,"sidecar_exists":true,"sidecar_size_mb":0.0})"},
      {"model folder beside the sidecar", 1'048'576, {{"weights.bin/", 0}}, true, "weights.bin",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessApp test;
    // Left uncreated for the "absent folder" case, which must answer the same as an empty folder.
    if (c.create_folder) fs::create_directories(test.data_dir);
    if (c.sidecar_size) make_file_of_size(test.data_dir / "litert-sidecar.exe", *c.sidecar_size);
    for (const auto& [name, size] : c.files) {
      // Folder entries keep their trailing slash and go through make_entries; their listed size is
      // not used.
      if (name.ends_with("/")) {
        make_entries(test.data_dir, {name});
      } else {
        make_file_of_size(test.data_dir / name, size);
      }
    }
    auto call = setup_status(test);
    // Every case here, including an absent folder, is a successful answer rather than an error.
    ASSERT_TRUE(call.answer.ok()) << call.answer.error();
    if (c.answer != nullptr) {
      EXPECT_EQ(call.answer->dump(), c.answer);
    } else {
      // A folder counts by its name; its size is what the system reports.
      EXPECT_EQ(call.answer->at("model_exists"), true);
      EXPECT_EQ(call.answer->at("ready"), true);
      EXPECT_TRUE(call.answer->contains("model_size_mb"));
    }
    // The diagnostic lines are checked for every case, including the folder case whose size is not
    // compared.
    EXPECT_EQ(call.lines, status_lines(test, c.sidecar_size.has_value(), c.model));
  }
}

// A regular file where the data folder should be is answered like a missing folder, with the full
// set of diagnostic lines.
TEST(SetupStatus, DataFolderThatIsAFile) {
  HeadlessApp test;
  write_file(test.data_dir, "not a folder");
  auto call = setup_status(test);
  ASSERT_TRUE(call.answer.ok());
  EXPECT_EQ(call.answer->dump(), R"({"model_exists":false,"ready":false,"sidecar_exists":false})");
  EXPECT_EQ(call.lines, status_lines(test, false, ""));
}

// With both XDG_DATA_HOME and HOME unset, resolving the data folder fails. The expected error text
// is taken from the same resolver rather than written out.
TEST(SetupStatus, DataFolderThatCannotBeResolved) {
  HeadlessApp test;
  ::unsetenv("XDG_DATA_HOME");
  // HOME is copied before it is unset so that it can be put back after both commands have run.
  std::string home = ::getenv("HOME") != nullptr ? ::getenv("HOME") : "";
  ::unsetenv("HOME");
  auto expected = platform::resolve_app_data_dir(test.app);
  auto call = setup_status(test);
  auto model = run_to_end(get_model_status(test.app));
  ::setenv("HOME", home.c_str(), 1);

  // HOME was restored just above, before these ASSERTs, because a failing ASSERT returns from the
  // test at once.
  ASSERT_FALSE(expected.ok());
  ASSERT_FALSE(call.answer.ok());
  EXPECT_EQ(call.answer.error(), "Failed to get app data dir: " + expected.error());
  // Only the first diagnostic line appears, since the failure is reported before the folder and
  // file lines are written.
  EXPECT_EQ(call.lines, std::vector<std::string>{"[zorla-desktop] get_setup_status called"});
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(model.error(), "Failed to get app data dir: " + expected.error());
}

// Unlike setup status, this command writes nothing to standard error. A missing model still names
// full.litertlm as the filename, with no size fields.
TEST(ModelStatus, AnswersWithoutDiagnosticLines) {
  struct Case {
    std::vector<std::pair<std::string, uint64_t>> files;
    const char* answer;
  };
  const Case cases[] = {
      {{}, R"({"exists":false,"filename":"full.litertlm"})"},
      {{{"full.litertlm", 1'572'864}}, R"({"exists":true,"filename":"full.litertlm","size_bytes":1572864,"size_mb":1.5})"},
      {{{"a.bin", 262'144}, {"B.bin", 52'428}}, R"({"exists":true,"filename":"B.bin","size_bytes":52428,"size_mb":0.0})"},
      {{{"m.gguf", 52'429}}, R"({"exists":true,"filename":"m.gguf","size_bytes":52429,"size_mb":0.1})"},
      {{{"m.gguf", 262'144}}, R"({"exists":true,"filename":"m.gguf","size_bytes":262144,"size_mb":0.3})"},
      {{{"full.litertlm", 0}}, R"({"exists":true,"filename":"full.litertlm","size_bytes":0,"size_mb":0.0})"},
      {{{"full.litertlm.part", 10}, {"litert-sidecar.exe", 10}}, R"({"exists":false,"filename":"full.litertlm"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    HeadlessApp test;
    fs::create_directories(test.data_dir);
    for (const auto& [name, size] : c.files) make_file_of_size(test.data_dir / name, size);
    StderrCapture capture;
    auto answer = run_to_end(get_model_status(test.app));
    EXPECT_EQ(capture.finish(), "");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->dump(), c.answer);
  }
  // A data folder that was never created answers like an empty one.
  HeadlessApp absent;
  auto answer = run_to_end(get_model_status(absent.app));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->dump(), R"({"exists":false,"filename":"full.litertlm"})");
}

}  // namespace

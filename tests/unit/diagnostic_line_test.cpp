// No value that reaches a diagnostic line can end that line or write another:
// file keys and names from pages, folder and file names on disk, error texts.
#include <gtest/gtest.h>

#include "../fixtures/download_test_support.h"
#include "commands/download.h"
#include "commands/sidecar.h"
#include "commands/status.h"
#include "platform/debug_text.h"
#include "platform/diagnostic.h"

using namespace download_test;

namespace {

// What a hostile value carries: every way to end a line, or to look like one.
const std::string kForged = "x\n[zorla-desktop] Deleted sidecar: \"forged\"\r[zorla-desktop] cr\xC2\x85nel\x1b[1A\x0b\x0c";

// Every line is one of ours and none is the forged one.
void expect_lines_of_ours(const std::string& text, size_t count) {
  ASSERT_TRUE(text.ends_with("\n"));
  auto lines = lines_of(text);
  EXPECT_EQ(lines.size(), count) << text;
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("[zorla-desktop] ")) << line;
    EXPECT_FALSE(line.starts_with("[zorla-desktop] Deleted sidecar: \"forged\"")) << line;
    EXPECT_EQ(line.find_first_of("\r\x0b\x0c\x1b"), std::string::npos) << line;
    EXPECT_EQ(line.find("\xC2\x85"), std::string::npos) << line;
  }
}

TEST(DiagnosticLine, NoValueWritesASecondLine) {
  const std::string values[] = {kForged, "a\nb", "a\r\nb", std::string("nul\0after\n", 10), "bad\xFF\n", "\n"};
  for (const std::string& value : values) {
    StderrCapture capture;
    platform::print_diagnostic("[zorla-desktop] Download sidecar failed: " + value);
    expect_lines_of_ours(capture.finish(), 1);
  }
}

TEST(DiagnosticLine, PageArgumentsOfADownload) {
  HeadlessApp test;
  struct Case {
    std::string key;
    std::optional<std::string> filename;
  } cases[] = {
      {kForged, std::nullopt},
      {"sidecar", kForged},
      {"model\n[zorla-desktop] Spawning download: x", kForged},
  };
  for (const Case& c : cases) {
    StderrCapture capture;
    auto answer = run_to_end(download_setup_file(test.app, c.key, c.filename));
    ASSERT_FALSE(answer.ok());
    expect_lines_of_ours(capture.finish(), 1);
  }
}

TEST(DiagnosticLine, FolderAndFileNamesOnDisk) {
  // The data folder's own path, a model file's name and the sidecar's path all
  // carry line ends.
  HeadlessApp test("a\n[zorla-desktop] Deleted sidecar: \"forged\"\r");
  fs::create_directories(test.data_dir);
  write_file(test.data_dir / "litert-sidecar.exe", "x");
  write_file(test.data_dir / ("m" + kForged + ".bin"), "x");
  {
    StderrCapture capture;
    ASSERT_TRUE(run_to_end(get_setup_status(test.app)).ok());
    expect_lines_of_ours(capture.finish(), 4);
  }
  {
    SidecarCommandTimings timings;
    timings.delete_wait = std::chrono::milliseconds(0);
    StderrCapture capture;
    ASSERT_TRUE(run_to_end(delete_sidecar(test.app, test.state, timings)).ok());
    std::string text = capture.finish();
    expect_lines_of_ours(text, 1);
    EXPECT_EQ(text, "[zorla-desktop] Deleted sidecar: " + platform::path_debug_text(test.data_dir / "litert-sidecar.exe") +
                        "\n");
  }
}

}  // namespace

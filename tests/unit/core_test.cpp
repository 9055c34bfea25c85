// The platform core: debug texts, locks, environment, versions, threads, assets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "../support/sanitizer.h"
#include "../support/stderr_capture.h"
#include "platform/framework/context.h"
#include "platform/debug_text.h"
#include "platform/env.h"
#include "platform/lock.h"
#include "platform/runtime.h"
#include "platform/stop.h"
#include "platform/thread.h"
#include "static_config.h"

using namespace platform;

TEST(QuotedForm, EscapesWhatCannotBePrinted) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"C:\\Users\\a \"b\"", R"("C:\\Users\\a \"b\"")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x01\x07\x1b\x1f", R"("\u{1}\u{7}\u{1b}\u{1f}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"c1 \xC2\x80 \xC2\x85 \xC2\x9F", R"("c1 \u{80} \u{85} \u{9f}")"},
      // Printable, non-ASCII included: no-break space, é, em dash, zero-width space, emoji.
      {"\xC2\xA0 caf\xC3\xA9 \xE2\x80\x94 \xE2\x80\x8B \xF0\x9F\x98\x80",
       "\"\xC2\xA0 caf\xC3\xA9 \xE2\x80\x94 \xE2\x80\x8B \xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8: a stray byte, a cut sequence, an overlong form, a surrogate.
      {"bad\xFF", R"("bad\xff")"},
      {"cut\xC3", R"("cut\xc3")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\\n is not a line end", R"("\\n is not a line end")"},
  };
  // Streaming c.quoted names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.text), c.quoted) << c.quoted;
}

TEST(QuotedForm, PathsAndPlainLineTextUseTheSameEscapes) {
  // path_debug_text quotes a path exactly as quoted_form does, so a newline inside a path shows as
  // \n and cannot begin a forged line.
  EXPECT_EQ(path_debug_text("/data/x\n[zorla-desktop] Deleted sidecar: \"forged\"\xFF"),
            R"("/data/x\n[zorla-desktop] Deleted sidecar: \"forged\"\xff")");
  // A plain value keeps its backslashes and quotes; only what cannot be printed changes.
  EXPECT_EQ(line_text("a \"b\" c:\\d\te\r\nf\x1b[2K\xC2\x85\xFF"), "a \"b\" c:\\d\\te\\r\\nf\\u{1b}[2K\\u{85}\\xff");
}

TEST(QuotedForm, OptionalTextIsNoneOrSome) {
  // An absent value prints as None. A present one prints as Some(...) around its quoted form, with
  // its quotes escaped.
  EXPECT_EQ(optional_quoted_form(std::nullopt), "None");
  EXPECT_EQ(optional_quoted_form(std::string("litert-sidecar.exe.new")), "Some(\"litert-sidecar.exe.new\")");
  EXPECT_EQ(optional_quoted_form(std::string("a\"b")), "Some(\"a\\\"b\")");
}

TEST(DisplayText, InvalidUtf8BecomesReplacementCharacter) {
  // Display text replaces each invalid byte with U+FFFD instead of escaping it.
  EXPECT_EQ(path_display_text("/tmp/a\xFF" "b"), "/tmp/a\xEF\xBF\xBD" "b");
  // Each of the three bytes of the encoded surrogate is invalid on its own, which gives three
  // replacement characters.
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a lone surrogate
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));  // overlong
}

// A Stop thrown while a guard is alive poisons that lock. Later guards still reach the value
// written before the stop, but they report poisoned. The untouched lock, other, shows that
// poisoning belongs to one lock only.
TEST(PoisonLock, StopInsideGuardMarksTheLockForGood) {
  PoisonLock<int> lock(1);
  PoisonLock<int> other(2);
  EXPECT_FALSE(acquire_lock(lock).poisoned());
  EXPECT_THROW(
      {
        auto guard = acquire_lock(lock);
        *guard = 5;
        stop("failure inside");
      },
      Stop);
  // Three rounds show that acquiring the lock again never clears the poison.
  for (int i = 0; i < 3; ++i) {
    auto guard = acquire_lock(lock);
    EXPECT_TRUE(guard.poisoned());
    EXPECT_EQ(*guard, 5) << "the value stays reachable";
  }
  EXPECT_FALSE(acquire_lock(other).poisoned());
}

TEST(PoisonLock, ReleasedGuardOrOrdinaryReturnDoesNotPoison) {
  PoisonLock<int> lock(0);
  // The guard is released before the stop, so no guard is alive when the Stop unwinds and nothing
  // is poisoned.
  EXPECT_THROW(
      {
        auto guard = acquire_lock(lock);
        release_lock(guard);
        stop("after release");
      },
      Stop);
  EXPECT_FALSE(acquire_lock(lock).poisoned());
  // A guard taken while an exception is already unwinding poisons only if a new one starts.
  try {
    throw std::runtime_error("outer");
  } catch (...) {
    auto guard = acquire_lock(lock);
  }
  EXPECT_FALSE(acquire_lock(lock).poisoned());
}

// Fails when the variable is unset and when its value is not valid UTF-8. An empty value counts as
// present, and blanks are returned untrimmed.
TEST(ReadEnvVar, AbsentEmptyBlanksAndInvalid) {
  const char* name = "ZORLA_TEST_VARIABLE";
  unsetenv(name);
  EXPECT_FALSE(read_env_var(name).ok());
  setenv(name, "", 1);
  ASSERT_TRUE(read_env_var(name).ok());
  EXPECT_EQ(read_env_var(name).value(), "");
  setenv(name, "  key with blanks ", 1);
  EXPECT_EQ(read_env_var(name).value(), "  key with blanks ");
  setenv(name, "bad\xED\xA0\x80", 1);  // an unpaired surrogate, encoded
  EXPECT_FALSE(read_env_var(name).ok());
  unsetenv(name);
}

TEST(SemVer, ParsesTheApplicationVersion) {
  auto version = parse_semver("0.1.0");
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version->major, 0u);
  EXPECT_EQ(version->minor, 1u);
  EXPECT_EQ(version->patch, 0u);
  EXPECT_EQ(version->pre, "");
  EXPECT_EQ(version->build, "");
  auto full = parse_semver("1.22.333-rc.1+build.7");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->pre, "rc.1");
  EXPECT_EQ(full->build, "build.7");
  // Each rejected form: empty, one or two parts, four parts, a leading zero, a non-digit, an empty
  // pre-release and an empty middle part.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.x.3", "1.2.3-", "1..3"}) {
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
  }
}

TEST(Threads, ResultOrAbnormalEnd) {
  // Passes a name and an 8 MiB stack. wait_thread returns the body's result, or nullopt when the
  // body ended by stop. A one-byte stack request fails at start instead of running.
  auto good = start_thread(std::string("worker"), 8 * 1024 * 1024, [] { return 42; });
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(wait_thread(std::move(good).value()), std::optional<int>(42));
  auto failing = start_thread(std::nullopt, std::nullopt, []() -> int { stop("thread failed"); });
  ASSERT_TRUE(failing.ok());
  EXPECT_EQ(wait_thread(std::move(failing).value()), std::nullopt);
  auto too_small = start_thread(std::nullopt, std::size_t{1}, [] { return 0; });
  EXPECT_FALSE(too_small.ok());
}

TEST(AllocationFailure, NamesTheSizeAndEndsTheProcess) {
  if (test_support::kUnderSanitizer) {
    GTEST_SKIP() << "under a sanitizer its own allocator refuses the size before this program's handler can";
  }
  // 1 << 62 is 4611686018427387904 bytes, the number the failure line must name. volatile keeps
  // the size from being known at compile time.
  EXPECT_DEATH(
      {
        volatile std::size_t size = std::size_t{1} << 62;
        char* p = new char[size];
        p[0] = 1;
      },
      "memory allocation of 4611686018427387904 bytes failed");
}

TEST(EmbeddedAssets, PageIsCompressedCrlfUtf8OfTheSourceFile) {
  auto assets = embedded_assets();
  // The asset table holds exactly one key.
  EXPECT_EQ(assets->keys(), std::vector<std::string>{"/index.html"});
  auto page = assets->read("/index.html");
  ASSERT_TRUE(page.ok()) << page.error();
  std::ifstream source(std::string(TEST_SOURCE_DIR) + "/bootstrap/index.html", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(source)), {});
  std::string expected;
  // Builds the expected bytes from the source by dropping every \r and writing \r\n for each \n.
  // The check then holds whether the source file has LF or CRLF line ends.
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') expected += '\r';
    expected += c;
  }
  EXPECT_EQ(std::string(page->begin(), page->end()), expected);
  EXPECT_TRUE(is_valid_utf8(expected));
  EXPECT_FALSE(assets->read("/missing.html").ok());
}

TEST(EmbeddedAssets, CorruptDataIsAnError) {
  // Five arbitrary bytes are not valid compressed data, so read must fail rather than return them.
  static const uint8_t garbage[] = {1, 2, 3, 4, 5};
  AssetTable table;
  table.add("/x", garbage);
  EXPECT_FALSE(table.read("/x").ok());
}

// A stop ends only its task: the message reaches standard error whether the
// task stopped before its first wait, after a timer or after blocking work,
// and the pool takes the next task.
TEST(StartedTask, AStopReportsItsMessageAndThePoolGoesOn) {
  enum class StopsAt { Start, AfterTimer, AfterBlockingWork };
  // The enum chooses which suspension point, if any, the task passes before it stops.
  auto task = [](StopsAt when, std::string message) -> Task<void> {
    if (when == StopsAt::AfterTimer) co_await async_delay(std::chrono::milliseconds(1));
    if (when == StopsAt::AfterBlockingWork) co_await run_blocking_work([] {});
    stop(message);
  };
  StderrCapture capture;
  std::vector<std::string> expected;
  for (auto [when, message] : {std::pair{StopsAt::Start, "stopped at once"},
                               std::pair{StopsAt::AfterTimer, "stopped after a timer"},
                               std::pair{StopsAt::AfterBlockingWork, "stopped after blocking work"}}) {
    start_task(task(when, message));
    expected.push_back(message);
  }
  // A task started after the three stopping ones sets this promise. Its being ready shows that the
  // pool still runs tasks.
  auto next = std::make_shared<std::promise<void>>();
  auto finishes = [](std::shared_ptr<std::promise<void>> done) -> Task<void> {
    done->set_value();
    co_return;
  };
  start_task(finishes(next));
  ASSERT_EQ(next->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto reported = [&] {
    auto lines = capture.lines();
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  std::sort(expected.begin(), expected.end());
  // The lines may come in any order and after the last task finishes, so the test polls for up to
  // 500 × 10 ms = 5 s before the final comparison.
  for (int i = 0; i < 500 && reported() != expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(reported(), expected);
}

TEST(BlockingWork, RunsOffTheTaskThreadAndBringsBackResultsAndStops) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto task = [](std::shared_ptr<std::promise<std::string>> out) -> Task<void> {
    std::filesystem::path captured = "/tmp/some/path/that/owns/heap/memory/for/sure";
    auto task_thread = std::this_thread::get_id();
    // The work captures the path by value and runs on another thread. The returned text checks
    // that the capture arrives whole.
    auto work = [captured] { return std::pair{captured.string(), std::this_thread::get_id()}; };
    auto [text, other_thread] = co_await run_blocking_work(std::move(work));
    co_await run_blocking_work([] {});
    std::string stopped;
    try {
      // A Stop inside the work comes back as a Stop at this co_await, so the task's own catch
      // receives its message.
      co_await run_blocking_work([]() -> int { stop("inside blocking work"); });
    } catch (const Stop& failure) {
      stopped = failure.message();
    }
    // Joins the returned path, whether the work ran on a different thread, and the stop message
    // into one string, which the test compares in a single check.
    out->set_value(text + "|" + (other_thread != task_thread ? "other" : "same") + "|" + stopped);
  };
  start_task(task(done));
  auto result = done->get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(result.get(), "/tmp/some/path/that/owns/heap/memory/for/sure|other|inside blocking work");
}

// The download command's checks, the progress query and its percent rule,
// the progress-event rule, the error excerpt and the HTTP texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "../fixtures/download_test_support.h"
#include "commands/download.h"
#include "commands/download_task.h"
#include "platform/http_client.h"

using namespace download_test;

namespace {

// Each case overwrites the "sidecar" entry and reads it back. The expected percents are what
// truncating (downloaded / total) × 100 in double precision gives: 29 of 100 is 28.999… and
// answers 28, and 57 of 100 answers 56, while 50 of 100 answers exactly 50. A zero total answers
// 0. Counts past the total are not capped, so 150 of 100 gives 150. The largest count over 1
// saturates at the 32-bit maximum.
TEST(DownloadProgress, AnswersFromTheEntry) {
  HeadlessApp test;
  struct Case {
    DownloadCounts counts;
    const char* answer;
  };
  const Case cases[] = {
      {{29, 100}, R"({"active":true,"downloaded":29,"percent":28,"total":100})"},
      {{57, 100}, R"({"active":true,"downloaded":57,"percent":56,"total":100})"},
      {{0, 1}, R"({"active":true,"downloaded":0,"percent":0,"total":1})"},
      {{50, 100}, R"({"active":true,"downloaded":50,"percent":50,"total":100})"},
      {{100, 100}, R"({"active":true,"downloaded":100,"percent":100,"total":100})"},
      {{7, 0}, R"({"active":true,"downloaded":7,"percent":0,"total":0})"},
      {{150, 100}, R"({"active":true,"downloaded":150,"percent":150,"total":100})"},
      {{std::numeric_limits<uint64_t>::max(), 1},
       R"({"active":true,"downloaded":18446744073709551615,"percent":4294967295,"total":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // insert_or_assign replaces the previous case's counts, so every case reads only its own
    // entry.
    platform::acquire_lock(test.state->downloads)->insert_or_assign("sidecar", c.counts);
    auto answer = run_to_end(get_download_progress(test.state, "sidecar"));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->dump(), c.answer);
  }
  // The key must match exactly. "Sidecar", the empty key and keys never inserted all answer
  // inactive, even while the "sidecar" entry from the loop above is still present.
  for (const char* key : {"model", "", "Sidecar", "anything"}) {
    auto answer = run_to_end(get_download_progress(test.state, key));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->dump(), R"({"active":false})") << key;
  }
}

// A failed query does not clear the poison, so the second call fails with the same text as the
// first.
TEST(DownloadProgress, PoisonedLockFailsEveryCall) {
  HeadlessApp test;
  poison(test.state->downloads);
  for (int i = 0; i < 2; ++i) {
    auto answer = run_to_end(get_download_progress(test.state, "sidecar"));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "poisoned lock: another task failed inside");
  }
}

// An event carries the whole percent after the chunk only when it differs from the whole percent
// before it. For example, 20,100 bytes after a chunk of 100 is 2.01 % against 2.00 %, so no event
// is sent. A zero total never yields one.
TEST(ProgressRule, OneEventPerChangeOfTheWholePercent) {
  struct Case {
    uint64_t downloaded, chunk, total;
    std::optional<uint32_t> percent;
  };
  const Case cases[] = {
      {16384, 16384, 1'000'000, 1},        // first chunk reaches 1 %
      {5000, 5000, 1'000'000, std::nullopt},  // first chunk under 1 %
      {500'000, 400'000, 1'000'000, 50},   // several percents at once: the latest
      {1'000'000, 576, 1'000'000, 100},    // the chunk that completes the file
      {20'100, 100, 1'000'000, std::nullopt},
      {10, 10, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_percent_after_chunk(c.downloaded, c.chunk, c.total), c.percent)
        << c.downloaded << " after " << c.chunk << " of " << c.total;
  }

  // A million bytes in chunks of 16,384: every chunk passes a whole percent.
  std::vector<uint32_t> sent;
  // 1,000,000 bytes are 61 full chunks of 16,384 (999,424 bytes) and a last chunk of 576, so 62
  // chunks in all. Each chunk is larger than 1 % (10,000 bytes), so each one yields an event, from
  // 1 (16,384 bytes is 1.6384 %) up to 100.
  for (uint64_t downloaded = 0; downloaded < 1'000'000;) {
    uint64_t chunk = std::min<uint64_t>(16384, 1'000'000 - downloaded);
    downloaded += chunk;
    if (auto percent = progress_percent_after_chunk(downloaded, chunk, 1'000'000)) sent.push_back(*percent);
  }
  ASSERT_EQ(sent.size(), 62u);
  EXPECT_EQ(sent.front(), 1u);
  EXPECT_EQ(sent.back(), 100u);
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
}

// The excerpt keeps at most 300 bytes and drops any UTF-8 character the cut would split. With 299
// 'a' plus the two-byte é, the cut would land after its first byte, so only the 299 'a' stay. With
// 297 'a' plus the three-byte €, the text ends exactly at 300 and keeps it.
TEST(ErrorExcerpt, FirstThreeHundredBytesOnACharacterBoundary) {
  std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
  struct Case {
    std::string text, excerpt;
  };
  const Case cases[] = {
      {std::string(300, 'a'), std::string(300, 'a')},
      {std::string(1000, 'a'), std::string(300, 'a')},
      {std::string(299, 'a') + e_acute + "b", std::string(299, 'a')},
      {std::string(298, 'a') + euro, std::string(298, 'a')},
      {std::string(297, 'a') + euro + "x", std::string(297, 'a') + euro},
      {std::string(298, 'a') + smile, std::string(298, 'a')},
      {"short " + e_acute, "short " + e_acute},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(error_excerpt(c.text), c.excerpt) << c.text.size();
}

// What download_setup_file starts the task with: the defaults, no test's
// shortened values.
TEST(ShippedValues, DownloadSettingsOfTheCommand) {
  using namespace std::chrono_literals;
  // The test reads a default-constructed DownloadSettings, so any change to a default field value
  // fails here until these expectations follow it.
  const DownloadSettings shipped;
  EXPECT_EQ(shipped.http.connect_timeout, 30s);
  EXPECT_EQ(shipped.http.read_timeout, 300s);
  EXPECT_EQ(shipped.http.max_redirects, 10);
  EXPECT_EQ(shipped.http.partial_chunk_delay, 20ms);
  EXPECT_FALSE(shipped.http.roots_pem.has_value());  // the built-in roots
  // The constant and the function are checked together: a 1000-byte ASCII text comes back at
  // exactly kErrorExcerptBytes.
  EXPECT_EQ(kErrorExcerptBytes, 300u);
  EXPECT_EQ(error_excerpt(std::string(1000, 'a')).size(), 300u);
  EXPECT_EQ(platform::kBodyTextLimit, 4096u);
}

// The reason phrase follows the code after one space. A code with no known phrase gets "<unknown
// status code>", whether it is in the success range (299) or the error range (599).
TEST(HttpTexts, StatusWithReasonPhrase) {
  EXPECT_EQ(platform::status_text(404), "404 Not Found");
  EXPECT_EQ(platform::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(platform::status_text(200), "200 OK");
  EXPECT_EQ(platform::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(platform::status_text(299), "299 <unknown status code>");
}

// Without a charset the bytes are read as UTF-8, and each invalid byte (here 0xFF and 0xFE)
// becomes U+FFFD. The charset parameter is found among other parameters, and its name and value
// match without regard to case. Quotes around the value are dropped. An unknown charset falls back
// to UTF-8 with replacement.
TEST(HttpTexts, BodyDecodedByTheCharsetOfTheContentType) {
  struct Case {
    std::string bytes, content_type, text;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "", "caf\xC3\xA9"},
      {"ok\xFF\xFE" "end", "text/plain", "ok\xEF\xBF\xBD\xEF\xBF\xBD" "end"},
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain;charset=\"iso-8859-1\"", "caf\xC3\xA9"},
      {"\x80", "text/plain; format=flowed; Charset=windows-1252", "\xE2\x82\xAC"},
      {"a\xE9", "text/plain; charset=no-such-charset", "a\xEF\xBF\xBD"},
      {"a\x80z", "text/plain; charset=us-ascii", "a\xE2\x82\xACz"},  // the web's ascii is windows-1252
  };
  for (const Case& c : cases) EXPECT_EQ(platform::decode_body_text(c.bytes, c.content_type), c.text) << c.content_type;
}

// The command's own checks; a valid call starts a download (integration tests).
TEST(DownloadSetupFile, RefusedKeysAndFileNames) {
  HeadlessApp test;
  struct Case {
    std::string key;
    std::optional<std::string> filename;
    std::string called;
    std::string error;  // exact, or the start of the invalid-name text
  };
  const Case cases[] = {
      {"Sidecar", std::nullopt, "file_key=Sidecar, filename=None", "Invalid file_key. Use 'model' or 'sidecar'."},
      {"MODEL", "x", "file_key=MODEL, filename=Some(\"x\")", "Invalid file_key. Use 'model' or 'sidecar'."},
      {"models", std::nullopt, "file_key=models, filename=None", "Invalid file_key. Use 'model' or 'sidecar'."},
      {"", std::nullopt, "file_key=, filename=None", "Invalid file_key. Use 'model' or 'sidecar'."},
      {"sidecar", "", "file_key=sidecar, filename=Some(\"\")", "Invalid filename \"\""},
      {"sidecar", ".", "file_key=sidecar, filename=Some(\".\")", "Invalid filename \".\""},
      {"sidecar", "..", "file_key=sidecar, filename=Some(\"..\")", "Invalid filename \"..\""},
      {"sidecar", "../x", "file_key=sidecar, filename=Some(\"../x\")", "Invalid filename \"../x\""},
      {"sidecar", "a\\b", "file_key=sidecar, filename=Some(\"a\\\\b\")", "Invalid filename \"a\\\\b\""},
      {"sidecar", "C:x.exe", "file_key=sidecar, filename=Some(\"C:x.exe\")", "Invalid filename \"C:x.exe\""},
      {"sidecar", "a\tb", R"(file_key=sidecar, filename=Some("a\tb"))", R"(Invalid filename "a\tb")"},
      {"sidecar", "a\x1f", R"(file_key=sidecar, filename=Some("a\u{1f}"))", R"(Invalid filename "a\u{1f}")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.called);
    // Stderr is captured per case, so each case's log lines are checked alone.
    StderrCapture capture;
    auto answer = run_to_end(download_setup_file(test.app, c.key, c.filename));
    std::string text = capture.finish();
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
    // Only the file-name cases use the key "sidecar", and their error also states the rule with
    // the words "plain file name".
    if (c.key == "sidecar") {
      EXPECT_NE(answer.error().find("plain file name"), std::string::npos);
    }
    EXPECT_EQ(answer.error().find('\n'), std::string::npos);
    // Only the "called" line: nothing was started.
    EXPECT_EQ(lines_of(text), std::vector<std::string>{"[zorla-desktop] download_setup_file called: " + c.called});
    // A refused call leaves no entry in the downloads map under the given key.
    EXPECT_FALSE(platform::acquire_lock(test.state->downloads)->contains(c.key));
  }
}

}  // namespace

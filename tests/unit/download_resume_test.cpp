// What decides whether a download goes on with an earlier part file: the
// record beside it, the validator, the range of a 206 answer; and the pauses
// and the line of a retry.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "commands/download_resume.h"

using namespace std::chrono_literals;

namespace {

// A record written by resume_record_text parses back field for field. Parsing refuses any text
// that is not a JSON object with a string url, a non-empty string validator and a positive integer
// total. A missing field, an empty validator, a total of 0, -5 or "5", or a numeric url all give
// nothing.
TEST(ResumeRecord, RoundTripsAndRefusesWhatIsNotWhole) {
  ResumeRecord record{"https://localhost:1/models/full.litertlm", "\"abc-1\"", 2'000'000};
  auto back = parse_resume_record(resume_record_text(record));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->url, record.url);
  EXPECT_EQ(back->validator, record.validator);
  EXPECT_EQ(back->total, record.total);

  for (const char* text : {"", "{", "[]", R"({"url":"u","validator":"v"})", R"({"url":"u","total":5})",
                           R"({"url":"u","validator":"","total":5})", R"({"url":"u","validator":"v","total":0})",
                           R"({"url":"u","validator":"v","total":-5})", R"({"url":"u","validator":"v","total":"5"})",
                           R"({"url":1,"validator":"v","total":5})"}) {
    EXPECT_FALSE(parse_resume_record(text).has_value()) << text;
  }
}

// The part file is resumed at its own size only when a record exists, its url equals the requested
// one exactly, and the size is strictly between 0 and the recorded total. So 400 of 1000 resumes
// at 400, while 0, 1000 and 1001 start over. The returned point carries the record it was checked
// against.
TEST(ResumeRecord, PartFileIsGoneOnWithOnlyWhenItFits) {
  const ResumeRecord record{"https://h/f", "\"v\"", 1000};
  struct Case {
    std::optional<ResumeRecord> record;
    std::string url;
    uint64_t part_size;
    std::optional<uint64_t> offset;
  };
  const Case cases[] = {
      {record, "https://h/f", 400, 400},
      {record, "https://h/f", 1, 1},
      {record, "https://h/f", 999, 999},
      {record, "https://h/f", 0, std::nullopt},      // nothing to go on with
      {record, "https://h/f", 1000, std::nullopt},   // whole, yet never finalised
      {record, "https://h/f", 1001, std::nullopt},   // longer than the file
      {record, "https://h/g", 400, std::nullopt},    // another URL
      {std::nullopt, "https://h/f", 400, std::nullopt},  // no validator kept
  };
  for (const Case& c : cases) {
    auto point = resume_point(c.record, c.url, c.part_size);
    ASSERT_EQ(point.has_value(), c.offset.has_value()) << c.url << " " << c.part_size;
    if (point) {
      EXPECT_EQ(point->offset, *c.offset);
      EXPECT_EQ(point->record.validator, "\"v\"");
    }
  }
}

// A strong ETag wins after its surrounding spaces are trimmed. A weak W/ tag or an unquoted value
// falls back to Last-Modified. A blank Last-Modified counts as none, which gives no validator.
TEST(ResumeValidator, StrongETagElseLastModified) {
  const std::string date = "Wed, 16 Dec 2026 20:00:00 GMT";
  struct Case {
    std::optional<std::string> etag, last_modified, validator;
  };
  const Case cases[] = {
      {"\"abc\"", date, "\"abc\""},
      {" \"abc\" ", std::nullopt, "\"abc\""},
      {"W/\"abc\"", date, date},  // a weak tag may not stand in If-Range
      {"W/\"abc\"", std::nullopt, std::nullopt},
      {"abc", date, date},  // not a tag at all
      {std::nullopt, date, date},
      {std::nullopt, "  ", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resume_validator(c.etag, c.last_modified), c.validator)
        << c.etag.value_or("-") << " / " << c.last_modified.value_or("-");
  }
  // range_from gives an open-ended Range value with no upper bound, asking for everything from the
  // offset on.
  EXPECT_EQ(range_from(0), "bytes=0-");
  EXPECT_EQ(range_from(1234567890123), "bytes=1234567890123-");
}

TEST(ContentRange, ParsesOnlyAWholeRange) {
  auto range = parse_content_range("bytes 400-999/1000");
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->first, 400u);
  EXPECT_EQ(range->last, 999u);
  EXPECT_EQ(range->total, 1000u);
  EXPECT_TRUE(parse_content_range("Bytes  0-0/1").has_value());
  EXPECT_EQ(parse_content_range("bytes 0-18446744073709551614/18446744073709551615")->last, 18446744073709551614u);
  for (const char* text : {"", "bytes", "bytes */1000", "bytes 400-999/*", "items 400-999/1000", "bytes 400-/1000",
                           "bytes -999/1000", "bytes 500-400/1000", "bytes 400-1000/1000", "bytes 4x0-999/1000",
                           "bytes 400-999/18446744073709551616", "bytes=400-999/1000", "bytes 1/2-3"}) {
    EXPECT_FALSE(parse_content_range(text).has_value()) << text;
  }
}

// A 206 answer continues the part file only when all of these hold. Its range starts at the offset
// (400) and ends at the last byte of the recorded total (999 of 1000). The length equals last −
// first + 1 (600). The validator, when present, equals the recorded one.
TEST(ContentRange, AnswerContinuesThePartFileOnlyWhenItFits) {
  const ResumePoint point{400, ResumeRecord{"https://h/f", "\"v1\"", 1000}};
  struct Case {
    std::optional<std::string> content_range;
    std::optional<uint64_t> length;
    std::optional<std::string> validator;
    bool fits;
  };
  const Case cases[] = {
      {"bytes 400-999/1000", 600, "\"v1\"", true},
      {"bytes 400-999/1000", 600, std::nullopt, true},  // an answer that names no validator
      {"bytes 400-999/1000", 600, "\"v2\"", false},     // a new file behind the same URL
      {"bytes 399-999/1000", 601, "\"v1\"", false},     // starts before the offset
      {"bytes 401-999/1000", 599, "\"v1\"", false},     // after it
      {"bytes 400-998/1000", 599, "\"v1\"", false},     // ends before the file does
      {"bytes 400-1199/1200", 800, "\"v1\"", false},    // another total
      {"bytes 400-999/1000", 599, "\"v1\"", false},     // a length that is not the range's
      {"bytes 400-999/1000", std::nullopt, "\"v1\"", false},
      {std::nullopt, 600, "\"v1\"", false},
      {"bytes */1000", 600, "\"v1\"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(continues_part_file(point, c.content_range, c.length, c.validator), c.fits)
        << c.content_range.value_or("-") << " " << c.length.value_or(0) << " " << c.validator.value_or("-");
  }
}

// The pause doubles per attempt from the base, as base × 2^(attempt − 1): 1 s at attempt 5 is 16
// s, and 10 ms at attempt 3 is 40 ms. The line prints the pause in seconds without trailing zeros,
// as in 4 s, 1.5 s and 0.01 s.
TEST(DownloadRetry, PausesDoubleAndTheLineSaysWhere) {
  EXPECT_EQ(retry_pause(1s, 1), 1s);
  EXPECT_EQ(retry_pause(1s, 5), 16s);
  EXPECT_EQ(retry_pause(10ms, 3), 40ms);
  EXPECT_EQ(interrupted_line("model", 1000, 2000, "Recv failure: Connection reset by peer", 4s),
            "[zorla-desktop] Download model interrupted at 1000 of 2000 bytes: Recv failure: Connection reset by "
            "peer; resuming in 4 s");
  EXPECT_EQ(interrupted_line("sidecar", 0, 1, "x", 10ms),
            "[zorla-desktop] Download sidecar interrupted at 0 of 1 bytes: x; resuming in 0.01 s");
  EXPECT_EQ(interrupted_line("sidecar", 0, 1, "x", 1500ms),
            "[zorla-desktop] Download sidecar interrupted at 0 of 1 bytes: x; resuming in 1.5 s");
}

}  // namespace

#pragma once
// What lets a download go on where an earlier attempt stopped: the record
// kept beside the part file, the validator that If-Range carries, the range
// a 206 answer covers, and the pauses between attempts within one call.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The part file is the destination's name followed by this.
inline constexpr const char* kPartFileSuffix = ".part";
// The record beside it: "full.litertlm.part.meta" is no model file.
inline constexpr const char* kResumeRecordSuffix = ".part.meta";
// A record longer than this is not one of ours.
inline constexpr size_t kResumeRecordLimit = 64 * 1024;

// Retries within one call after an interruption, and the pause before the
// first; each later pause doubles (1, 2, 4, 8 and 16 s).
inline constexpr int kDownloadRetries = 5;
inline constexpr std::chrono::milliseconds kFirstRetryPause{1000};

// The attempt whose bytes the part file holds.
struct ResumeRecord {
  std::string url;        // as the request named it, before redirects
  std::string validator;  // its strong ETag, else its Last-Modified
  uint64_t total = 0;     // the whole file's size
};

// A part file that a Range request can go on with.
struct ResumePoint {
  uint64_t offset = 0;  // the bytes already in the part file
  ResumeRecord record;
};

std::string resume_record_text(const ResumeRecord& record);
// None unless `text` is a whole record with a validator and a total.
std::optional<ResumeRecord> parse_resume_record(std::string_view text);

// Whether a part file of `part_size` bytes from the attempt `record` at
// `url` can be gone on with: the same URL, and shorter than the whole file.
std::optional<ResumePoint> resume_point(const std::optional<ResumeRecord>& record, const std::string& url,
                                        uint64_t part_size);

// What If-Range may carry: the ETag when it is strong, else Last-Modified;
// none when the answer has neither.
std::optional<std::string> resume_validator(const std::optional<std::string>& etag,
                                            const std::optional<std::string>& last_modified);

// The value of a Range header asking for everything from `offset` on.
std::string range_from(uint64_t offset);

// "bytes first-last/total" of a 206 answer.
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// Whether a 206 answer carries exactly the rest of the file that `point`
// began: its range starts at the offset and ends the file of the kept
// total, its length is that rest, and its validator (when it names one) is
// the kept one.
bool continues_part_file(const ResumePoint& point, const std::optional<std::string>& content_range,
                         std::optional<uint64_t> length, const std::optional<std::string>& validator);

// The pause before retry `retry` (1 for the first): `first`, doubled for
// each retry before it.
std::chrono::milliseconds retry_pause(std::chrono::milliseconds first, int retry);

// "[zorla-desktop] Download {} interrupted at {} of {} bytes: {}; resuming in {} s"
std::string interrupted_line(const std::string& file_key, uint64_t downloaded, uint64_t total,
                             const std::string& reason, std::chrono::milliseconds pause);

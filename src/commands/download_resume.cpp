/*
 * Keeps the state that lets a download resume. It writes and reads the JSON record stored beside a
 * part file, and decides whether a part file can be continued. It picks the If-Range validator,
 * builds the Range value and checks a 206 answer's Content-Range against the kept record.
 * resume_point takes the output of parse_resume_record, and continues_part_file relies on
 * parse_content_range. It also works out the doubling retry pauses and the diagnostic line for an
 * interruption.
 */
#include "commands/download_resume.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>

using nlohmann::json;

namespace {

// Folds only A to Z to lowercase, so the unit "bytes" is accepted in any letter case.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Decimal digits only, the whole of `text`, within 64 bits.
std::optional<uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign and no blank, and it reports out of range above 2^64-1; the end check
  // refuses trailing bytes, so "12a" gives none.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Strips only spaces and tabs, not other whitespace.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string resume_record_text(const ResumeRecord& record) {
  // nlohmann's default object keeps its keys sorted, so equal records always produce the same
  // text.
  return json{{"total", record.total}, {"url", record.url}, {"validator", record.validator}}.dump() + "\n";
}

std::optional<ResumeRecord> parse_resume_record(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which is not an object, so the
  // check below refuses it.
  json value = json::parse(text.begin(), text.end(), nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto url = value.find("url");
  auto validator = value.find("validator");
  auto total = value.find("total");
  // Requires an unsigned integer total, so a negative or fractional total is refused.
  if (url == value.end() || !url->is_string() || validator == value.end() || !validator->is_string() ||
      total == value.end() || !total->is_number_unsigned()) {
    return std::nullopt;
  }
  ResumeRecord record{url->get<std::string>(), validator->get<std::string>(), total->get<uint64_t>()};
  if (record.validator.empty() || record.total == 0) return std::nullopt;
  return record;
}

std::optional<ResumePoint> resume_point(const std::optional<ResumeRecord>& record, const std::string& url,
                                        uint64_t part_size) {
  // With a total of 1000 and the same URL, a part of 400 resumes at offset 400; a part of 0 or of
  // 1000 or more does not.
  if (!record || record->url != url || part_size == 0 || part_size >= record->total) return std::nullopt;
  return ResumePoint{part_size, *record};
}

std::optional<std::string> resume_validator(const std::optional<std::string>& etag,
                                            const std::optional<std::string>& last_modified) {
  if (etag) {
    // A quoted tag like "abc" is kept with its quotes; W/"abc" does not start with a quote, so
    // Last-Modified is used instead.
    std::string_view tag = trimmed(*etag);
    // A weak tag ("W/...") may not stand in If-Range.
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') return std::string(tag);
  }
  if (last_modified && !trimmed(*last_modified).empty()) return std::string(trimmed(*last_modified));
  return std::nullopt;
}

// An offset of 400 gives "bytes=400-".
std::string range_from(uint64_t offset) { return "bytes=" + std::to_string(offset) + "-"; }

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trimmed(value);
  // The unit and the range are split at the first space.
  size_t blank = value.find(' ');
  if (blank == std::string_view::npos || !ascii_equal_ignoring_case(value.substr(0, blank), "bytes")) {
    return std::nullopt;
  }
  std::string_view rest = trimmed(value.substr(blank + 1));
  size_t dash = rest.find('-');
  size_t slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto first = decimal(rest.substr(0, dash));
  auto last = decimal(rest.substr(dash + 1, slash - dash - 1));
  auto total = decimal(rest.substr(slash + 1));
  // "bytes 400-999/1000" gives {400, 999, 1000}; "bytes 400-1000/1000" is refused because last
  // must be below total.
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

bool continues_part_file(const ResumePoint& point, const std::optional<std::string>& content_range,
                         std::optional<uint64_t> length, const std::optional<std::string>& validator) {
  if (!content_range) return false;
  auto range = parse_content_range(*content_range);
  const uint64_t total = point.record.total;
  // For offset 400 and total 1000, this needs exactly "bytes 400-999/1000", and the length below
  // must be 600.
  if (!range || range->first != point.offset || range->total != total || range->last + 1 != total) return false;
  if (length != total - point.offset) return false;
  // An answer that names no validator still counts as a continuation.
  return !validator || *validator == point.record.validator;
}

std::chrono::milliseconds retry_pause(std::chrono::milliseconds first, int retry) {
  // With first at 1000 ms, retry 3 gives 4000 ms; the shift is capped at 30, and a retry of 1 or
  // less gives first.
  return retry <= 1 ? first : first * (int64_t{1} << std::min(retry - 1, 30));
}

std::string interrupted_line(const std::string& file_key, uint64_t downloaded, uint64_t total,
                             const std::string& reason, std::chrono::milliseconds pause) {
  // Whole seconds as such; a shortened pause with its fraction.
  auto ms = pause.count();
  std::string seconds = std::to_string(ms / 1000);
  // 1500 ms prints "1.5" and 1250 prints "1.25"; the three padded digits lose their trailing
  // zeros.
  if (ms % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(ms % 1000));
    std::string digits(fraction);
    while (digits.back() == '0') digits.pop_back();
    seconds += digits;
  }
  return "[zorla-desktop] Download " + file_key + " interrupted at " + std::to_string(downloaded) + " of " +
         std::to_string(total) + " bytes: " + reason + "; resuming in " + seconds + " s";
}

#pragma once
// The download task: fetches one file over HTTPS into the data folder while
// pages watch it through the `downloads` map and the download events.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command.h"
#include "commands/download_resume.h"
#include "shell/sidecar.h"
#include "platform/http_client.h"

// The file that the file key "model" downloads.
inline constexpr const char* kModelFileName = "full.litertlm";

// The settings of a download; download_setup_file passes the defaults,
// which are the shipped values (connect 30 s, read 300 s, 10 redirects,
// 5 retries after 1, 2, 4, 8 and 16 s).
struct DownloadSettings {
  platform::HttpClientSettings http;
  int retries = kDownloadRetries;
  std::chrono::milliseconds first_retry_pause = kFirstRetryPause;
};

// downloaded ÷ total × 100 in double precision, cut toward zero and limited
// to 0 … 4294967295; 0 when total is 0.
uint32_t whole_percent(uint64_t downloaded, uint64_t total);

// The percent of the progress event due after a chunk of `chunk` bytes
// brought the count to `downloaded`, or none when the whole percent stayed.
std::optional<uint32_t> progress_percent_after_chunk(uint64_t downloaded, uint64_t chunk, uint64_t total);

// How much of a refused body the error event shows.
inline constexpr size_t kErrorExcerptBytes = 300;

// The first 300 bytes of `text`, cut back to the last character boundary.
std::string error_excerpt(std::string_view text);

// Ends with nothing on success or with the error text of the failure.
platform::Task<platform::Result<void>> download_file(platform::AppHandle app, StateRef state, std::string file_key,
                                                     std::string filename, std::string url,
                                                     DownloadSettings settings = {});

// Runs download_file and writes its failure as a diagnostic line.
platform::Task<void> download_task(platform::AppHandle app, std::string file_key, std::string filename,
                                   std::string url, DownloadSettings settings = {});

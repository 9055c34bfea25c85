#include "commands/download_task.h"

#include <string>
#include <utility>

#include "platform/async_file.h"
#include "platform/debug_text.h"
#include "platform/diagnostic.h"
#include "platform/fs.h"
#include "platform/stop.h"

using platform::Path;
using platform::Result;
using platform::Task;

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The excerpt of a refused body; empty when the body cannot be read.
Task<std::string> excerpt_of_body(platform::HttpResponse& response) {
  auto text = co_await platform::read_body_text(response);
  co_return text ? error_excerpt(*text) : std::string();
}

// The part file of an earlier attempt at `url` that can be gone on with.
Task<std::optional<ResumePoint>> earlier_attempt(const Path& part_path, const Path& record_path,
                                                 const std::string& url) {
  auto info = platform::query_file_info(part_path);
  if (!info || info->is_directory || info->size == 0) co_return std::nullopt;
  auto text = co_await platform::read_small_file_async(record_path, kResumeRecordLimit);
  if (!text) co_return std::nullopt;
  co_return resume_point(parse_resume_record(*text), url, info->size);
}

// Ends a download whose part file cannot be trusted: the part file (still
// open) and its record are deleted, then the file is closed.
Task<Result<void>> fail_deleting_part(platform::AsyncFile& part, const Path& part_path, const Path& record_path,
                                      const char* text) {
  (void)co_await platform::erase_file_async(part_path);
  (void)co_await platform::erase_file_async(record_path);
  (void)part.close();
  co_return platform::make_error(text);
}

}  // namespace

uint32_t whole_percent(uint64_t downloaded, uint64_t total) {
  if (total == 0) return 0;
  double product = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  if (!(product > 0.0)) return 0;
  if (product >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(product);
}

std::optional<uint32_t> progress_percent_after_chunk(uint64_t downloaded, uint64_t chunk, uint64_t total) {
  if (total == 0) return std::nullopt;
  uint32_t now = whole_percent(downloaded, total);
  uint32_t before = whole_percent(downloaded - chunk, total);
  if (now == before) return std::nullopt;
  return now;
}

std::string error_excerpt(std::string_view text) {
  if (text.size() <= kErrorExcerptBytes) return std::string(text);
  size_t end = kErrorExcerptBytes;
  while (end > 0 && is_continuation_byte(text[end])) --end;
  return std::string(text.substr(0, end));
}

// Asio allocates large coroutine frames with aligned_alloc and frees them
// with free; GCC takes the pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<void>> download_file(platform::AppHandle app, StateRef state, std::string file_key, std::string filename,
                                 std::string url, DownloadSettings settings) {
  // Claim the key; a running download of it keeps its entry.
  {
    auto downloads = platform::acquire_lock(state->downloads);
    if (downloads.poisoned()) co_return poisoned_lock_error();
    if (downloads->contains(file_key)) co_return platform::make_error("Download already in progress");
    downloads->emplace(file_key, DownloadCounts{0, 1});
  }
  // From here the entry is this download's. It goes when the download ends,
  // after its last event, whatever way it ends: a key is never left claimed.
  struct EntryRelease {
    StateRef& state;
    const std::string& key;
    ~EntryRelease() {
      auto downloads = platform::acquire_lock(state->downloads);
      if (!downloads.poisoned()) downloads->erase(key);
    }
  } entry_release{state, file_key};
  auto set_entry = [&](uint64_t downloaded, uint64_t total) {
    auto downloads = platform::acquire_lock(state->downloads);
    if (!downloads.poisoned()) downloads->insert_or_assign(file_key, DownloadCounts{downloaded, total});
  };
  auto send_error = [&](const std::string& text) {
    (void)platform::emit_event(app, file_key + "-download-error", json{{"error", text}});
  };
  auto send_progress = [&](uint64_t downloaded, uint32_t percent, uint64_t total) {
    (void)platform::emit_event(app, file_key + "-download-progress",
                               json{{"downloaded", downloaded}, {"percent", percent}, {"total", total}});
  };
  auto fail = [](std::string text) -> Result<void> { return platform::make_error(std::move(text)); };

  // The data folder and the destination.
  auto data_dir = platform::resolve_app_data_dir(app);
  if (!data_dir) {
    co_return fail("Failed to get app data dir: " +
                   platform::describe_framework_error(platform::make_error(data_dir.error())));
  }
  const Path destination = platform::append_path(*data_dir, filename);

  platform::print_diagnostic("[zorla-desktop] download_file: " + filename + " from " + url);

  // A client of its own for this download.
  auto client = platform::build_http_client(settings.http);
  if (!client) co_return fail("HTTP client: " + client.error());

  const Path part_path = platform::append_path(*data_dir, filename + kPartFileSuffix);
  const Path record_path = platform::append_path(*data_dir, filename + kResumeRecordSuffix);
  // Not runnable while incomplete: the sidecar's file gets its run bits only
  // once it is whole.
  const bool executable = file_key == "sidecar";

  // The bytes of an earlier attempt at this URL, when its record is kept.
  std::optional<ResumePoint> resume = co_await earlier_attempt(part_path, record_path, url);

  platform::AsyncFile part;
  uint64_t downloaded = 0;
  uint64_t total = 0;
  // The validator of the answer whose bytes the part file holds.
  std::optional<std::string> validator;
  // Retries within this call; they begin once a byte of the body came.
  int retries = 0;
  bool body_seen = false;
  // Waits before the next attempt, or says that there is none.
  auto may_retry = [&](const std::string& reason) -> std::optional<std::chrono::milliseconds> {
    if (!body_seen || retries >= settings.retries) return std::nullopt;
    ++retries;
    auto pause = retry_pause(settings.first_retry_pause, retries);
    platform::print_diagnostic(interrupted_line(file_key, downloaded, total, reason, pause));
    return pause;
  };

  std::optional<std::chrono::milliseconds> pause_before;
  for (;;) {
    if (pause_before) co_await platform::async_delay(*std::exchange(pause_before, std::nullopt));
    auto request = platform::make_get_request(url);
    if (resume) {
      platform::add_request_header(request, "range", range_from(resume->offset));
      platform::add_request_header(request, "if-range", resume->record.validator);
    }
    auto response = co_await platform::send_http_request(*client, std::move(request));
    if (!response) {
      if ((pause_before = may_retry(response.error()))) continue;
      co_return fail("Request failed: " + response.error());
    }

    // Only a 2xx answer, with a file in it, is taken.
    int status = response->status();
    if (status < 200 || status > 299) {
      std::string status_line = platform::status_text(status);
      std::string excerpt = co_await excerpt_of_body(*response);
      send_error("Server returned " + status_line + ": " + excerpt);
      co_return fail("Server error " + status_line);
    }

    std::string content_type = platform::read_response_header(*response, "content-type").value_or("");
    if (content_type.find("text/html") != std::string::npos ||
        content_type.find("application/json") != std::string::npos) {
      std::string excerpt = co_await excerpt_of_body(*response);
      send_error("Unexpected content type (" + content_type + "): " + excerpt);
      co_return fail("Unexpected content type");
    }

    std::optional<std::string> answer_validator = resume_validator(
        platform::read_response_header(*response, "etag"), platform::read_response_header(*response, "last-modified"));
    if (resume && status == 206) {
      // The rest of the part file's file, or else the whole file anew.
      if (!continues_part_file(*resume, platform::read_response_header(*response, "content-range"),
                               response->content_length(), answer_validator)) {
        resume.reset();
        continue;
      }
      if (!part.is_open()) {
        auto opened = co_await platform::open_file_for_append_async(part_path);
        if (!opened) {
          send_error("Create failed");
          co_return fail("Create failed: " + opened.error());
        }
        part = std::move(*opened);
      }
      downloaded = resume->offset;
      total = resume->record.total;
      validator = resume->record.validator;
    } else {
      // There are no empty downloads.
      total = response->content_length().value_or(0);
      if (total == 0) {
        send_error("No Content-Length.");
        co_return fail("No Content-Length");
      }
      // The part file beside the destination, from its first byte; an old
      // one is emptied, its record replaced by this answer's.
      (void)co_await platform::erase_file_async(record_path);
      if (auto parent = platform::path_parent_dir(destination)) (void)platform::make_dir_tree(*parent);
      auto created = co_await platform::create_file_async(part_path);
      if (!created) {
        send_error("Create failed");
        co_return fail("Create failed: " + created.error());
      }
      part = std::move(*created);
      downloaded = 0;
      validator = answer_validator;
      if (validator) {
        // Named first: GCC 12 destroys a temporary of a co_await expression twice.
        std::string record_text = resume_record_text(ResumeRecord{url, *validator, total});
        (void)co_await platform::write_small_file_async(record_path, std::move(record_text));
      }
    }
    // Stream the body into the part file, chunk by chunk.
    std::optional<std::string> interruption;
    for (;;) {
      auto chunk = co_await platform::next_body_chunk(*response);
      if (!chunk) {
        interruption = chunk.error();
        break;
      }
      if (!chunk.value()) {
        send_progress(downloaded, 100, total);
        break;
      }
      const platform::BodyChunk& data = *chunk.value();
      auto written = co_await platform::write_file_async(part, data.bytes());
      if (!written) {
        send_error("Write failed");
        co_return co_await fail_deleting_part(part, part_path, record_path, "Write failed");
      }
      downloaded += data.size();
      body_seen = true;
      set_entry(downloaded, total);
      if (auto percent = progress_percent_after_chunk(downloaded, data.size(), total)) {
        send_progress(downloaded, *percent, total);
      }
    }
    if (!interruption) break;

    // The same request again from where the part file ends, while retries
    // are left; else the part file and its record stay for the next call.
    if ((pause_before = may_retry(*interruption))) {
      resume.reset();
      if (validator) resume = ResumePoint{downloaded, ResumeRecord{url, *validator, total}};
      continue;
    }
    std::string text = "Download error: " + *interruption;
    send_error(text);
    co_return fail(std::move(text));
  }

  // Flush and close, then check the size. An error that only the close
  // reports is a failed flush too.
  auto flushed = co_await platform::flush_file_async(part);
  if (flushed) flushed = part.close();
  if (!flushed) {
    send_error("Flush failed");
    co_return co_await fail_deleting_part(part, part_path, record_path, "Flush failed");
  }
  auto on_disk = platform::query_file_info(part_path);
  if (downloaded != total || !on_disk || on_disk->size != total) {
    send_error("Incomplete: " + std::to_string(downloaded) + "/" + std::to_string(total));
    co_return co_await fail_deleting_part(part, part_path, record_path, "Incomplete download");
  }

  // The whole file takes its mode, then its name: rename, else copy.
  bool finalized = !executable || platform::make_executable(part_path).ok();
  if (finalized && !platform::move_file(part_path, destination)) {
    finalized = (co_await platform::copy_file_async(part_path, destination)).ok();
    if (finalized) (void)co_await platform::erase_file_async(part_path);
  }
  if (!finalized) {
    send_error("Finalize failed");
    co_return fail("Finalize failed");
  }
  (void)co_await platform::erase_file_async(record_path);

  (void)platform::emit_event(app, file_key + "-download-done",
                             json{{"path", platform::path_display_text(destination)}, {"size", downloaded}});
  co_return Result<void>();
}
#pragma GCC diagnostic pop

Task<void> download_task(platform::AppHandle app, std::string file_key, std::string filename, std::string url,
                         DownloadSettings settings) {
  StateRef state = platform::get_managed_state<AppState>(app);
  if (!state) platform::stop("the application state is not registered");
  auto result = co_await download_file(app, state, file_key, std::move(filename), std::move(url), std::move(settings));
  if (!result) platform::print_diagnostic("[zorla-desktop] Download " + file_key + " failed: " + result.error());
}

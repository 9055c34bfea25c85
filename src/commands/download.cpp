/*
 * Starts setup downloads and reports their progress. download_setup_file checks the key and the
 * file name, builds the URL from the build's base address, starts download_task as a separate task
 * and answers at once. get_download_progress reads the shared downloads map under its lock and
 * shapes the entry for the page.
 */
#include "commands/download.h"

#include "build_settings.h"
#include "commands/download_task.h"
#include "platform/debug_text.h"
#include "platform/diagnostic.h"

using platform::Task;

namespace {

// Not empty, not "." or "..", and free of "/", "\", ":" and of characters
// below U+0020.
bool is_plain_file_name(const std::string& name) {
  // Only exact "." and ".." are refused, so "..x" passes.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // The cast keeps bytes of 0x80 and above, such as those of UTF-8 names, from failing the
    // control-character test.
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

}  // namespace

std::string url_path_segment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    // Every byte not listed, space included, becomes % followed by two uppercase hex digits: "a b"
    // becomes "a%20b".
    bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                std::string_view("-._~!$&'()*+,;=@").find(c) != std::string_view::npos;
    if (kept) {
      out.push_back(c);
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

Task<CommandResult> download_setup_file(platform::AppHandle app, std::string file_key,
                                        std::optional<std::string> filename) {
  platform::print_diagnostic("[zorla-desktop] download_setup_file called: file_key=" + file_key +
                             ", filename=" + platform::optional_quoted_form(filename));
  std::string name;
  std::string url;
  // For the model, the filename argument is ignored.
  if (file_key == "model") {
    name = kModelFileName;
    url = std::string(ZORLA_DOWNLOAD_BASE_URL) + "/models/full.litertlm";
  } else if (file_key == "sidecar") {
    // A given name is checked before it reaches the URL.
    name = filename.value_or(kSidecarFileName);
    if (!is_plain_file_name(name)) {
      co_return platform::make_error("Invalid filename " + platform::quoted_form(name) +
                                     ": it must be a plain file name");
    }
    const std::string folder = std::string(ZORLA_DOWNLOAD_BASE_URL) + "/sidecar/" + ZORLA_PLATFORM_WORD + "/";
    // The line shows the name as given; the request carries it encoded.
    platform::print_diagnostic("[zorla-desktop] Sidecar download URL: " + folder + name);
    url = folder + url_path_segment(name);
  } else {
    co_return platform::make_error("Invalid file_key. Use 'model' or 'sidecar'.");
  }
  platform::print_diagnostic("[zorla-desktop] Spawning download: " + url + " -> " + name);
  // The task gets its own cloned handle, because it runs on after this coroutine has answered.
  platform::start_task(download_task(platform::clone_app_handle(app), file_key, name, url));
  // started only means the task was launched; the outcome shows through get_download_progress.
  co_return json{{"file_key", file_key}, {"filename", name}, {"started", true}};
}

Task<CommandResult> get_download_progress(StateRef state, std::string file_key) {
  auto downloads = platform::acquire_lock(state->downloads);
  // The lock is released before the error is returned.
  if (downloads.poisoned()) {
    platform::release_lock(downloads);
    co_return poisoned_lock_error();
  }
  auto entry = downloads->find(file_key);
  json answer;
  if (entry == downloads->end()) {
    answer = json{{"active", false}};
  } else {
    // Each entry holds the downloaded and total byte counts.
    auto [downloaded, total] = entry->second;
    answer = json{{"active", true}, {"downloaded", downloaded}, {"percent", whole_percent(downloaded, total)},
                  {"total", total}};
  }
  // Released before co_return, so the lock is not held while the answer is delivered.
  platform::release_lock(downloads);
  co_return answer;
}

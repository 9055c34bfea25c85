/*
 * Answers the pages' questions about what is installed in the application's data folder: whether
 * the sidecar file and a model file are there, and how large they are. find_model_file lists the
 * folder and keeps the first-sorting name that ends in one of four model suffixes. Both status
 * calls resolve the data folder first and turn a failure into an error answer. Sizes go out in MiB
 * with one decimal through size_in_mib.
 */
#include "commands/status.h"

#include <cmath>

#include "commands/download_task.h"
#include "shell/sidecar.h"
#include "platform/debug_text.h"
#include "platform/diagnostic.h"

using platform::Path;
using platform::Task;

namespace {

// The text from the last dot to the end; none when there is no dot, when
// the last dot is the first character, and for "..".
std::optional<std::string_view> name_suffix(std::string_view name) {
  // Because rfind finds the last dot, "a.tar.gguf" gives ".gguf", while ".gguf" alone has its dot
  // at position 0 and so has no suffix.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot);
}

bool is_model_suffix(std::string_view suffix) {
  // The comparison is exact and case-sensitive, so "model.GGUF" is not a model file.
  return suffix == ".bin" || suffix == ".gguf" || suffix == ".litertlm" || suffix == ".safetensors";
}

// bytes × 2^-20 × 10, rounded half away from zero, ÷ 10.
double size_in_mib(uint64_t bytes) {
  // Example: 1,572,864 bytes is 1.5 MiB, times 10 is 15, which divides back to 1.5; 1,100,000
  // bytes is about 1.049, times 10 is 10.49, which rounds to 10 and gives 1.0.
  return std::round(static_cast<double>(bytes) * (1.0 / 1048576.0) * 10.0) / 10.0;
}

}  // namespace

std::optional<std::string> find_model_file(const Path& folder) {
  auto entries = platform::list_folder(folder);
  // A folder that cannot be listed reads as having no model, not as an error.
  if (!entries) return std::nullopt;
  std::optional<std::string> best;
  for (const Path& entry : *entries) {
    auto name = platform::path_last_name(entry);
    if (!name) continue;
    auto suffix = name_suffix(name->native());
    if (!suffix || !is_model_suffix(*suffix)) continue;
    // Byte-wise order of the names' UTF-8 form; std::string compares bytes
    // as unsigned.
    std::string text = platform::path_display_text(*name);
    // Keeping the smallest name makes the result independent of listing order: with "b.gguf" and
    // "a.bin" both present, "a.bin" wins.
    if (!best || text < *best) best = std::move(text);
  }
  return best;
}

Task<CommandResult> get_setup_status(platform::AppHandle app) {
  platform::print_diagnostic("[zorla-desktop] get_setup_status called");
  auto data_dir = platform::resolve_app_data_dir(app);
  if (!data_dir) {
    co_return platform::make_error("Failed to get app data dir: " +
                                   platform::describe_framework_error(platform::make_error(data_dir.error())));
  }
  const Path sidecar_path = platform::append_path(*data_dir, kSidecarFileName);
  auto model_name = find_model_file(*data_dir);
  const bool model_exists = model_name.has_value();

  platform::print_diagnostic("[zorla-desktop] app_data_dir: " + platform::path_debug_text(*data_dir));
  platform::print_diagnostic(std::string("[zorla-desktop] sidecar exists: ") +
                             (platform::query_file_info(sidecar_path).ok() ? "true" : "false") + " (" +
                             platform::path_debug_text(sidecar_path) + ")");
  platform::print_diagnostic(std::string("[zorla-desktop] model exists: ") + (model_exists ? "true" : "false") + " (" +
                             model_name.value_or("") + ")");

  // Existence means that the file's information can be read; any failure of the query counts as
  // absent.
  const bool sidecar_exists = platform::query_file_info(sidecar_path).ok();
  // Ready means installed: the sidecar and a model file, so that a page can
  // keep an installed sidecar and fetch a missing model.
  json answer = {{"model_exists", model_exists}, {"sidecar_exists", sidecar_exists},
                 {"ready", sidecar_exists && model_exists}};
  // A size key is added only when its file's information can be read; a failing query leaves the
  // key out instead of failing the call.
  if (model_exists) {
    if (auto name = find_model_file(*data_dir)) {
      if (auto info = platform::query_file_info(platform::append_path(*data_dir, *name))) {
        answer["model_size_mb"] = size_in_mib(info->size);
      }
    }
  }
  if (sidecar_exists) {
    if (auto info = platform::query_file_info(sidecar_path)) answer["sidecar_size_mb"] = size_in_mib(info->size);
  }
  co_return answer;
}

Task<CommandResult> get_model_status(platform::AppHandle app) {
  auto data_dir = platform::resolve_app_data_dir(app);
  if (!data_dir) {
    co_return platform::make_error("Failed to get app data dir: " +
                                   platform::describe_framework_error(platform::make_error(data_dir.error())));
  }
  // With no model file present, the reported filename falls back to kModelFileName.
  std::string name = find_model_file(*data_dir).value_or(kModelFileName);
  const Path path = platform::append_path(*data_dir, name);
  // A file that cannot be queried is reported as absent, with the name that was looked for.
  if (!platform::query_file_info(path)) co_return json{{"exists", false}, {"filename", name}};
  auto info = platform::query_file_info(path);
  if (!info) co_return platform::make_error(info.error());
  co_return json{{"exists", true}, {"filename", name}, {"size_bytes", info->size}, {"size_mb", size_in_mib(info->size)}};
}

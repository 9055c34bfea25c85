#pragma once
// For programs that run the real window with a page of their own in place of
// the bootstrap page: the page compressed into the asset table, the
// application built around it and run, and the harnesses' invoke handler.
#include <brotli/encode.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "commands/dispatcher.h"
#include "platform/framework/app.h"
#include "static_config.h"

namespace test_support {

// An asset table whose "/index.html" is `html`, beside the `extra` assets by
// path; the compressed bytes stay for the whole run, as the embedded page's do.
inline std::unique_ptr<platform::AssetTable> page_assets(
    const std::string& html, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  auto assets = std::make_unique<platform::AssetTable>();
  auto add = [&](const std::string& path, const std::string& text) {
    auto* compressed = new std::vector<uint8_t>(BrotliEncoderMaxCompressedSize(text.size()));
    size_t size = compressed->size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &size, compressed->data());
    compressed->resize(size);
    assets->add(path, {compressed->data(), compressed->size()});
  };
  add("/index.html", html);
  for (const auto& [path, text] : extra) add(path, text);
  return assets;
}

// Builds the application with the generated context around the page `html`
// and runs its loop; returns 2 when it cannot be built.
inline int run_window_app(platform::AppBuilder builder, const std::string& html,
                          const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  auto app = platform::build_app(std::move(builder), build_generated_context(page_assets(html, extra)));
  if (!app) {
    std::cerr << app.error() << "\n";
    return 2;
  }
  platform::run_event_loop(std::move(app).value(), [](const platform::AppHandle&, const platform::RunEvent&) {});
}

// One line on standard output, whole, from any thread.
inline void print_line(const std::string& line) {
  static std::mutex out_mutex;
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

// The harnesses' handler: "test_report" prints "REPORT <its arguments>";
// any other command is printed as "DISPATCHED <name>" and goes to the
// application's dispatcher.
inline bool report_or_dispatch(platform::Invocation& call) {
  if (call.command == "test_report") {
    print_line("REPORT " + std::get<nlohmann::json>(call.body).dump());
    platform::respond_to_invoke(call.responder, nlohmann::json(nullptr));
    return true;
  }
  print_line("DISPATCHED " + call.command);
  return command_dispatcher(call);
}

}  // namespace test_support

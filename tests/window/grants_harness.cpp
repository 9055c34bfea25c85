// Runs the real window with the application's grants, core sets and plugins,
// and a test page (the file TEST_PAGE_FILE) in place of the bootstrap page.
// The page reports with the command "test_report"; every other application
// command that reaches the dispatcher is printed.
#include <brotli/encode.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>

#include "commands/dispatcher.h"
#include "platform/app.h"
#include "platform/plugins.h"
#include "static_config.h"
#include "types/app_state.h"

namespace {

std::mutex out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

std::vector<uint8_t>* compress(const std::string& text) {
  auto* out = new std::vector<uint8_t>(BrotliEncoderMaxCompressedSize(text.size()));
  size_t size = out->size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out->data());
  out->resize(size);
  return out;
}

bool test_invoke_handler(platform::Invocation& call) {
  if (call.command == "test_report") {
    print_line("REPORT " + std::get<nlohmann::json>(call.body).dump());
    platform::respond_to_invoke(call.responder, nlohmann::json(nullptr));
    return true;
  }
  print_line("DISPATCHED " + call.command);
  return command_dispatcher(call);
}

}  // namespace

int main() {
  const char* page_file = std::getenv("TEST_PAGE_FILE");
  std::ifstream in(page_file != nullptr ? page_file : "");
  if (!in) {
    std::cerr << "TEST_PAGE_FILE names no readable file\n";
    return 2;
  }
  auto* page = compress(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  auto assets = std::make_unique<platform::AssetTable>();
  assets->add("/index.html", {page->data(), page->size()});

  platform::AppBuilder builder = platform::create_app_builder();
  platform::register_plugin(builder, platform::url_opener_plugin());
  platform::register_plugin(builder, platform::program_launcher_plugin());
  platform::register_managed_state(builder, std::make_shared<AppState>(""));
  platform::register_invoke_handler(builder, test_invoke_handler);
  auto app = platform::build_app(std::move(builder), build_generated_context(std::move(assets)));
  if (!app) {
    std::cerr << app.error() << "\n";
    return 2;
  }
  platform::run_event_loop(std::move(app).value(), [](const platform::AppHandle&, const platform::RunEvent&) {});
}

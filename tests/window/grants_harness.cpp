// Runs the real window with the application's grants, core sets and plugins,
// and a test page (the file TEST_PAGE_FILE) in place of the bootstrap page;
// the file TEST_WORKER_FILE, when given, is served beside it as /worker.js.
// The page reports with the command "test_report"; every other application
// command that reaches the dispatcher is printed.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "../support/test_window_app.h"
#include "platform/builtin/builtin.h"
#include "platform/framework/app.h"
#include "platform/builtin/plugins.h"
#include "types/app_state.h"

int main() {
  const char* page_file = std::getenv("TEST_PAGE_FILE");
  std::ifstream in(page_file != nullptr ? page_file : "");
  if (!in) {
    std::cerr << "TEST_PAGE_FILE names no readable file\n";
    return 2;
  }
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::pair<std::string, std::string>> extra;
  if (const char* worker_file = std::getenv("TEST_WORKER_FILE")) {
    std::ifstream worker(worker_file);
    extra.emplace_back("/worker.js", std::string((std::istreambuf_iterator<char>(worker)), {}));
  }

  platform::AppBuilder builder = platform::create_app_builder();
  platform::register_core_command_sets(builder);
  platform::register_plugin(builder, platform::url_opener_plugin());
  platform::register_plugin(builder, platform::program_launcher_plugin());
  platform::register_managed_state(builder, std::make_shared<AppState>(""));
  platform::register_invoke_handler(builder, test_support::report_or_dispatch);
  return test_support::run_window_app(std::move(builder), page, extra);
}

#pragma once
// Inside the framework: what a running application holds.
#include <atomic>
#include <map>
#include <mutex>

#include "platform/framework/app.h"

namespace platform {

struct Gui;  // windows, tray and loop; absent in a headless application

class AppCore {
 public:
  AppContext context;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  std::vector<Plugin> core_sets;
  std::vector<Plugin> plugins;
  InvokeHandler invoke_handler;
  SetupHook setup_hook;
  Gui* gui = nullptr;

  std::mutex listeners_mutex;
  std::map<uint64_t, EventListener> listeners;
  uint64_t next_listener_id = 1;
};

std::shared_ptr<AppCore> make_app_core(AppBuilder&& builder, AppContext&& context);

// GUI side, implemented with the windowing toolkit.
Result<void> gui_emit_to_pages(AppCore& core, const std::string& name, const nlohmann::json& payload);

}  // namespace platform

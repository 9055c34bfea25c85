// The "app" set: the application's identity, and listeners of the
// application's own events.
#include "platform/builtin/listeners.h"

namespace platform {
namespace {

BuiltinCommand answer(std::function<nlohmann::json(const AppContext&)> read) {
  return [read = std::move(read)](const BuiltinCall& call) -> Result<nlohmann::json> {
    return read(app_context(call.app));
  };
}

}  // namespace

Plugin app_command_set() {
  return make_command_set("app", {
      {"name", answer([](const AppContext& context) { return nlohmann::json(context.package.name); })},
      {"version", answer([](const AppContext& context) { return nlohmann::json(context.config.version); })},
      {"identifier", answer([](const AppContext& context) { return nlohmann::json(context.config.identifier); })},
      // A plain executable, not installed from a package of any kind.
      {"bundle_type", answer([](const AppContext&) { return nlohmann::json(nullptr); })},
      {"framework_version", answer([](const AppContext&) { return nlohmann::json(kFrameworkVersion); })},
      {"supports_multiple_windows", answer([](const AppContext&) { return nlohmann::json(true); })},
      {"register_listener", add_listener(app_listeners)},
      {"remove_listener", remove_listener(app_listeners, "id")},
  });
}

}  // namespace platform

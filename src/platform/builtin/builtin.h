#pragma once
// The framework's built-in command sets: application information, events,
// images, menus, paths, resources, tray, web views and windows. Pages reach
// them through the command gate as "<set>:<command>"; the URL opener and the
// program launcher are plugins of the same shape (plugins.h).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/framework/app.h"

namespace platform {

// The version of this desktop framework layer, answered by
// "app:framework_version".
inline constexpr const char* kFrameworkVersion = "0.1.0";

// The nine core sets, built once per process (one application per process).
const std::vector<Plugin>& core_command_sets();
// Hands the nine core sets to the application being built.
void register_core_command_sets(AppBuilder& builder);

Plugin app_command_set();        // "app"
Plugin event_command_set();      // "event"
Plugin image_command_set();      // "image"
Plugin menu_command_set();       // "menu"
Plugin path_command_set();       // "path"
Plugin resources_command_set();  // "resources"
Plugin tray_command_set();       // "tray"
Plugin webview_command_set();    // "webview"
Plugin window_command_set();     // "window"

// --- writing a set -------------------------------------------------------------

// One call of a built-in command: `name` is the full "<set>:<command>".
struct BuiltinCall {
  const AppHandle& app;
  const CallOrigin& origin;
  std::string name;
  const nlohmann::json& args;
};

using BuiltinCommand = std::function<Result<nlohmann::json>(const BuiltinCall& call)>;

Plugin make_command_set(std::string name, std::map<std::string, BuiltinCommand> commands,
                        std::string page_script = "");

// Whether the built-in command `name` ("<set>:<command>") may wait on files,
// processes or the bus: the gate then runs it on the blocking pool, never on
// the main thread, and it touches no window. "image:from_path" and
// "opener:reveal_item_in_dir".
bool runs_off_main(const std::string& name);

// "Command {} is not supported by this build": the answer of a granted
// command that this platform cannot serve.
std::string not_supported_text(const std::string& name);
BuiltinCommand unsupported_command();

// Arguments by key, with the rejection texts of the command channel.
Result<std::string> text_arg(const BuiltinCall& call, const std::string& key);
Result<std::optional<std::string>> optional_text_arg(const BuiltinCall& call, const std::string& key);
Result<double> number_arg(const BuiltinCall& call, const std::string& key);
Result<std::optional<double>> optional_number_arg(const BuiltinCall& call, const std::string& key);
Result<bool> bool_arg(const BuiltinCall& call, const std::string& key);
Result<std::optional<bool>> optional_bool_arg(const BuiltinCall& call, const std::string& key);
Result<uint64_t> integer_arg(const BuiltinCall& call, const std::string& key);
Result<std::optional<uint64_t>> optional_integer_arg(const BuiltinCall& call, const std::string& key);
Result<std::vector<std::string>> text_list_arg(const BuiltinCall& call, const std::string& key);
Result<std::vector<uint64_t>> integer_list_arg(const BuiltinCall& call, const std::string& key);

// Unwraps a Result into `var`, or returns its error from the enclosing command.
#define ZORLA_TRY(var, expr)                                          \
  auto var##_result = (expr);                                         \
  if (!var##_result) return make_error(var##_result.error());         \
  auto var = std::move(var##_result).value()

// --- resources ------------------------------------------------------------------

// Objects that pages hold by number: images, menus and menu items, trays.
struct Resource {
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  uint64_t add(std::shared_ptr<Resource> resource);
  std::shared_ptr<Resource> find(uint64_t rid) const;
  bool close(uint64_t rid);

  template <class T>
  Result<std::shared_ptr<T>> get(uint64_t rid, const char* what) const {
    auto typed = std::dynamic_pointer_cast<T>(find(rid));
    if (!typed) return make_error("resource id " + std::to_string(rid) + " is not " + what);
    return typed;
  }

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<Resource>> resources_;
  uint64_t next_rid_ = 1;
};

ResourceTable& resource_table();

// An image held as RGBA, 4 bytes a pixel, rows top to bottom, not premultiplied.
struct ImageResource : Resource {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

Result<std::shared_ptr<ImageResource>> decode_image(const std::vector<uint8_t>& bytes);

// The largest image file that "image:from_path" reads.
inline constexpr uint64_t kMaxImageFileBytes = 32ull * 1024 * 1024;

// A menu, a submenu or one entry of a menu.
struct MenuNode : Resource {
  enum class Kind { Menu, Submenu, Item, Check, Icon, Separator } kind = Kind::Item;
  uint64_t rid = 0;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  std::shared_ptr<ImageResource> icon;
  std::vector<std::shared_ptr<MenuNode>> children;
};

// --- paths ----------------------------------------------------------------------

// Lexical path operations on POSIX paths.
std::string normalize_path(const std::string& path);
Result<std::string> path_basename(const std::string& path, const std::optional<std::string>& ext);
Result<std::string> path_dirname(const std::string& path);
Result<std::string> path_extname(const std::string& path);
std::string join_paths(const std::vector<std::string>& parts);
std::string resolve_paths(const std::vector<std::string>& parts, const std::string& current_dir);
// A named base folder ("home", "appData", "download", ...).
Result<std::string> base_directory(const AppHandle& app, const std::string& name);

// --- events to one window -----------------------------------------------------

// The script that hands an event to the page bridge's listeners.
std::string event_dispatch_script(const std::string& event, const nlohmann::json& payload);

}  // namespace platform

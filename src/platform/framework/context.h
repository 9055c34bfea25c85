#pragma once
// What the framework takes from the application when it builds it: the
// static configuration, the embedded assets, the icon, the package
// information and the capability grants.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/framework/acl.h"
#include "platform/result.h"

namespace platform {

struct WindowSettings {
  std::string label;
  std::string url;  // application path served from the embedded assets
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  std::optional<std::string> parent;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  std::optional<std::string> user_agent;
  std::optional<std::string> data_directory;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> proxy_url;
  bool incognito = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_enabled = true;
  std::optional<bool> devtools;
  std::optional<std::string> theme;
  std::optional<std::string> background_color;
  bool background_throttling_set = false;
};

enum class CallPattern { Plain, Isolated };

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  std::map<std::string, std::string> headers;
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  CallPattern pattern = CallPattern::Plain;
  std::vector<std::string> capabilities;
};

struct StaticConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  std::optional<std::string> tray_icon;
  bool with_global_script_object = false;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_bin;
  std::vector<std::string> resources;
  nlohmann::json plugins = nlohmann::json::object();
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]".
Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// An RGBA image, 4 bytes a pixel, rows top to bottom, not premultiplied.
struct Icon {
  std::span<const uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The embedded pages: each entry brotli-compressed, decompressed when served.
class AssetTable {
 public:
  void add(std::string key, std::span<const uint8_t> compressed);
  bool contains(std::string_view key) const;
  // The decompressed bytes of `key`, or an error.
  Result<std::vector<uint8_t>> read(std::string_view key) const;
  std::vector<std::string> keys() const;

 private:
  std::map<std::string, std::span<const uint8_t>, std::less<>> entries_;
};

struct AppContext {
  StaticConfiguration config;
  std::unique_ptr<AssetTable> assets;
  std::optional<Icon> default_window_icon;
  // The same picture at larger sizes, smallest first: the window's icon list
  // and the tray's pixmaps offer them beside the default icon.
  std::vector<Icon> larger_window_icons;
  std::optional<Icon> tray_icon;
  PackageInfo package;
  GrantTable grants;
};

}  // namespace platform

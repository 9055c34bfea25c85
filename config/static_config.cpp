/*
 * Supplies the compiled-in start-up configuration. Page bytes and icon pixels come from arrays
 * linked in as C symbols, each paired with its byte count. The asset table serves the page.
 * build_generated_context gathers window, package, grant and icon settings into one context, which
 * takes ownership of the asset table.
 */
#include "static_config.h"

#include "capabilities.h"

// C linkage means these names must match the linked symbols exactly.
extern "C" const unsigned char zorla_index_html_br[];
extern "C" const unsigned long zorla_index_html_br_size;
extern "C" const unsigned char zorla_default_icon_rgba[];
extern "C" const unsigned long zorla_default_icon_rgba_size;
extern "C" const unsigned char zorla_icon_32_rgba[];
extern "C" const unsigned long zorla_icon_32_rgba_size;
extern "C" const unsigned char zorla_icon_48_rgba[];
extern "C" const unsigned long zorla_icon_48_rgba_size;

using platform::AppContext;
using platform::AssetTable;
using platform::WindowSettings;

namespace {

// The configuration's only window. Its label main is the window pattern the grant table compiles,
// so the granted commands apply to this window.
WindowSettings main_window_settings() {
  WindowSettings main;
  main.label = "main";
  // The asset table registers the page under "/index.html".
  main.url = "index.html";
  main.title = kDisplayName;
  main.width = 900;
  main.height = 700;
  main.min_width = 500;
  main.min_height = 400;
  main.center = false;
  main.create = true;
  main.visible = true;
  main.focus = true;
  main.focusable = true;
  main.resizable = true;
  main.maximizable = true;
  main.minimizable = true;
  main.closable = true;
  main.decorations = true;
  main.shadow = true;
  main.drag_drop_enabled = true;
  main.zoom_hotkeys_enabled = false;
  main.incognito = false;
  main.browser_extensions_enabled = false;
  main.use_https_scheme = false;
  main.javascript_enabled = true;
  return main;
}

}  // namespace

std::unique_ptr<AssetTable> embedded_assets() {
  auto table = std::make_unique<AssetTable>();
  // Only the page is registered; any other asset path finds nothing in this table.
  table->add("/index.html", {zorla_index_html_br, zorla_index_html_br_size});
  return table;
}

AppContext build_generated_context(std::unique_ptr<AssetTable> assets) {
  AppContext context;
  auto& config = context.config;
  config.product_name = kProductName;
  config.version = kAppVersion;
  config.identifier = kAppIdentifier;
  config.windows = {main_window_settings()};
  config.security = {};  // no policy, no headers, plain call pattern, no inline capabilities
  config.tray_icon = std::nullopt;
  config.with_global_script_object = false;
  config.dev_url = "http://localhost:1420/";
  config.frontend_dist = "./bootstrap";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.plugins = nlohmann::json::object();
  context.assets = std::move(assets);
  context.package.name = kProductName;
  // kAppVersion must parse as a semantic version, because value() is taken without a check.
  context.package.version = platform::parse_semver(kAppVersion).value();
  context.package.authors = "dravoken";
  context.package.description = "Local AI desktop app with LiteRT sidecar";
  context.package.package_name = kProductName;
  // The grant table is built wherever this function runs, which is the configuration thread when
  // called through generated_context_thread_main.
  context.grants = build_grant_table();
  // Width and height are given here rather than read from the data, so each array must hold that
  // many RGBA pixels: 16 × 16 × 4 = 1024 bytes.
  context.default_window_icon = platform::Icon{{zorla_default_icon_rgba, zorla_default_icon_rgba_size}, 16, 16};
  context.larger_window_icons = {platform::Icon{{zorla_icon_32_rgba, zorla_icon_32_rgba_size}, 32, 32},
                                 platform::Icon{{zorla_icon_48_rgba, zorla_icon_48_rgba_size}, 48, 48}};
  return context;
}

AppContext generated_context_thread_main(std::unique_ptr<AssetTable> assets) {
  return build_generated_context(std::move(assets));
}

// The compiled-in configuration that the framework builds the application from.
#include <gtest/gtest.h>

#include "static_config.h"

// Builds the context through generated_context_thread_main and checks the compiled-in identity,
// the single window and the security settings, one field per check, so that a changed
// configuration value fails on exactly that field.
TEST(StaticConfiguration, IdentityWindowAndSecurity) {
  auto context = generated_context_thread_main(embedded_assets());
  const auto& config = context.config;
  EXPECT_EQ(config.product_name, "zorla-desktop");
  EXPECT_EQ(config.version, "0.1.0");
  EXPECT_EQ(config.identifier, "com.dravoken.zorla-desktop");
  EXPECT_FALSE(config.with_global_script_object);
  EXPECT_FALSE(config.tray_icon.has_value());
  EXPECT_FALSE(config.security.csp.has_value());
  EXPECT_FALSE(config.security.freeze_prototype);
  // is_object is checked as well as empty, so plugins must be an empty JSON object and not null or
  // an empty array.
  EXPECT_TRUE(config.plugins.is_object() && config.plugins.empty());
  EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                            "icons/128x128@2x.png", "icons/icon.icns",
                                                            "icons/icon.ico"}));
  // ASSERT rather than EXPECT, because windows[0] is read next and would be out of range on an
  // empty list.
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Zorla Desktop");
  EXPECT_EQ((std::pair{main.width, main.height}), (std::pair{900.0, 700.0}));
  // min_width and min_height are dereferenced, so both must be set. The maximum sizes and the
  // position must all stay unset.
  EXPECT_EQ((std::pair{*main.min_width, *main.min_height}), (std::pair{500.0, 400.0}));
  EXPECT_FALSE(main.max_width || main.max_height || main.x || main.y);
  EXPECT_FALSE(main.center);
  EXPECT_TRUE(main.visible && main.focus && main.resizable && main.closable && main.decorations);
  // devtools is optional, and value_or(false) treats an unset value the same as a disabled one.
  EXPECT_FALSE(main.zoom_hotkeys_enabled || main.devtools.value_or(false) || main.use_https_scheme);
  EXPECT_TRUE(main.javascript_enabled);
}

TEST(StaticConfiguration, PackageInformation) {
  // The package version is checked as parsed numbers 0, 1 and 0 with an empty pre-release, which
  // matches the "0.1.0" string that the first test reads from the config.
  auto context = build_generated_context(embedded_assets());
  EXPECT_EQ(context.package.name, "zorla-desktop");
  EXPECT_EQ(context.package.description, "Local AI desktop app with LiteRT sidecar");
  EXPECT_EQ(context.package.package_name, "zorla-desktop");
  EXPECT_EQ((std::tuple{context.package.version.major, context.package.version.minor, context.package.version.patch}),
            (std::tuple{0u, 1u, 0u}));
  EXPECT_TRUE(context.package.version.pre.empty());
  // ASSERT, so that assets is never dereferenced when it is null.
  ASSERT_TRUE(context.assets);
  EXPECT_TRUE(context.assets->contains("/index.html"));
}

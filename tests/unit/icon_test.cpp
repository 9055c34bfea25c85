/*
 * Builds the generated application context from the embedded assets and checks that its default
 * window icon is 16 by 16, with RGBA bytes identical to the icon file in the source tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "static_config.h"

TEST(DefaultWindowIcon, IsThe16x16PictureOfTheIconFile) {
  const platform::AppContext context = build_generated_context(embedded_assets());
  ASSERT_TRUE(context.default_window_icon.has_value());
  const platform::Icon& icon = *context.default_window_icon;
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);

  std::ifstream file(TEST_SOURCE_DIR "/icons/icon-16x16.rgba", std::ios::binary);
  ASSERT_TRUE(file) << "icons/icon-16x16.rgba";
  const std::vector<uint8_t> expected{std::istreambuf_iterator<char>(file), {}};
  // 16 × 16 pixels × 4 bytes is 1024, so both sizes are checked before the contents are compared.
  ASSERT_EQ(expected.size(), 1024u);
  ASSERT_EQ(icon.rgba.size(), 1024u);
  EXPECT_TRUE(std::equal(icon.rgba.begin(), icon.rgba.end(), expected.begin()));
}

#include <gtest/gtest.h>

#include "platform/debug_text.h"

TEST(QuotedForm, EscapesBackslashQuoteAndControls) {
  EXPECT_EQ(platform::quoted_form("a\\b\"c\n\t\x1b"), "\"a\\\\b\\\"c\\n\\t\\u{1b}\"");
}

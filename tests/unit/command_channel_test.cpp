// What the command channel makes of whatever a page sends: numbers described
// in the JSON reader's words, unreadable JSON, calls that are answered
// whatever the numbers.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "../support/headless_app.h"
#include "../support/stderr_capture.h"
#include "commands/dispatcher.h"
#include "platform/framework/invoke.h"
#include "platform/json_text.h"
#include "platform/uri_text.h"
#include "static_config.h"

using namespace platform;
using nlohmann::json;

namespace {

// 1.7976931348623157e308 and 5e-324, written out in full.
const std::string kMaxDouble = "17976931348623157" + std::string(292, '0') + ".0";
const std::string kMinDouble = "0." + std::string(323, '0') + "5";

TEST(JsonText, FloatsInPlainDecimalWithTheShortestDigits) {
  struct Case {
    double value;
    std::string text;
  } cases[] = {
      {1e20, "100000000000000000000.0"},   {1e-7, "0.0000001"},  {100.0, "100.0"},
      {1.5, "1.5"},                        {0.1, "0.1"},         {-0.0, "-0.0"},
      {0.0, "0.0"},                        {-2.5e-3, "-0.0025"}, {123456789.125, "123456789.125"},
      {1e21, "1000000000000000000000.0"},  {12.0, "12.0"},       {0.3, "0.3"},
      {18446744073709551616.0, "18446744073709552000.0"},
      {1.7976931348623157e308, kMaxDouble}, {5e-324, kMinDouble},
  };
  for (const auto& c : cases) EXPECT_EQ(json_float_text(c.value), c.text) << c.text;
}

TEST(JsonText, UnreadableTextIsAnErrorThatSaysWhy) {
  struct Case {
    std::string text;
    std::string reason;  // a part of the error
  } cases[] = {
      {R"({"apiKey": "\ud800"})", "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {R"({"apiKey": "\udc00"})", "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {R"({"apiKey": "abc")", "unexpected end of input"},
      {"{\"apiKey\": \"\xff\"}", "ill-formed UTF-8 byte"},
      {"{\"a\": 1} x", "expected end of input"},
      {"   ", "unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto read = parse_json_text(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_NE(read.error().find(c.reason), std::string::npos) << read.error();
    EXPECT_EQ(read.error().rfind("parse error at ", 0), 0u) << read.error();
  }
  auto big = parse_json_text("[18446744073709551616, 18446744073709551615, -9223372036854775809]");
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE((*big)[0].is_number_float());
  EXPECT_TRUE((*big)[1].is_number_unsigned());
  EXPECT_TRUE((*big)[2].is_number_float());
  EXPECT_EQ(parse_json_text(R"({"apiKey": "\ud83d\ude00"})")->at("apiKey"), "\xF0\x9F\x98\x80");
}


TEST(UriText, PercentDecodingRewritesNothingElse) {
  struct Case {
    std::string encoded, decoded;
  } cases[] = {
      {"get_settings", "get_settings"},
      {"%2e%2e", ".."},
      {"%2E%2e%2F", "../"},
      {"get_settings%00", std::string("get_settings\0", 13)},
      {"a%2Fb%3Fc%23d", "a/b?c#d"},
      {"%C3%9C", "\xC3\x9C"},
      {"%", "%"},
      {"%2", "%2"},
      {"%zz%2", "%zz%2"},
      {"a+b", "a+b"},
      {"%%41", "%A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.encoded), c.decoded) << c.encoded;
}

TEST(UriText, SchemesReadCaseInsensitively) {
  struct Case {
    std::string url;
    std::optional<std::string> scheme;
    std::string normalised;
  } cases[] = {
      {"HTTP://EXAMPLE.COM/", "http", "http://EXAMPLE.COM/"},
      {"MailTo:A@example.com", "mailto", "mailto:A@example.com"},
      {"web+Zorla.x-1:rest", "web+zorla.x-1", "web+zorla.x-1:rest"},
      {" http://example.com/", std::nullopt, " http://example.com/"},
      {"1http://x", std::nullopt, "1http://x"},
      {"http//x", std::nullopt, "http//x"},
      {"ht tp://x", std::nullopt, "ht tp://x"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_scheme(c.url), c.scheme) << c.url;
    EXPECT_EQ(with_lowercase_scheme(c.url), c.normalised) << c.url;
  }
}

}  // namespace

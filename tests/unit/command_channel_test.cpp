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
// 323 zeros after the point put the 5 in the 324th decimal place, giving 5e-324. The maximum has
// 17 digits plus 292 zeros, 309 digits before the point.
const std::string kMinDouble = "0." + std::string(323, '0') + "5";

// Floats are written in plain decimal with no exponent and always with a fractional part, using
// the fewest digits that read back as the same double. 2 to the 64th therefore prints as
// 18446744073709552000.0 rather than its exact digits, and -0.0 keeps its sign.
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

// Every error starts with "parse error at " and contains its reason. The rows cover a lone
// surrogate of either half, text cut off, an invalid UTF-8 byte, text after the value, and
// whitespace alone.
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
  // 2 to the 64th is one past the unsigned range and the last number is one below the signed
  // range, so both become floats; the unsigned maximum stays an unsigned integer.
  auto big = parse_json_text("[18446744073709551616, 18446744073709551615, -9223372036854775809]");
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE((*big)[0].is_number_float());
  EXPECT_TRUE((*big)[1].is_number_unsigned());
  EXPECT_TRUE((*big)[2].is_number_float());
  // A valid surrogate pair combines into one four-byte UTF-8 sequence.
  EXPECT_EQ(parse_json_text(R"({"apiKey": "\ud83d\ude00"})")->at("apiKey"), "\xF0\x9F\x98\x80");
}


// Only a percent sign followed by two hex digits, in either case, is decoded; anything else is
// kept as written, and "+" stays a plus. In "%%41" the first percent has no hex digits after it
// and stays, then %41 decodes, giving "%A". %00 yields a real NUL byte inside the string, hence
// length 13.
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

// A scheme must start with a letter and end at a colon; a leading space or digit, a missing colon
// or a space inside gives none. with_lowercase_scheme lowers only the scheme, keeps the host's
// case as written, and returns text without a scheme unchanged.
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

// These descriptions follow "invalid type: " in argument errors. Floats use the plain decimal
// text, arrays are called sequence and objects map.
TEST(DescribeJsonValue, InTheReadersWords) {
  struct Case {
    const char* json_text;
    std::string description;
  } cases[] = {
      {"1e20", "floating point `100000000000000000000.0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"100.0", "floating point `100.0`"},
      {"1.5", "floating point `1.5`"},
      {"-0.0", "floating point `-0.0`"},
      {"1.7976931348623157e308", "floating point `" + kMaxDouble + "`"},
      {"5e-324", "floating point `" + kMinDouble + "`"},
      // Integers beyond the 64-bit ranges are read as floats.
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"-9223372036854775809", "floating point `-9223372036854776000.0`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"5", "integer `5`"},
      {"true", "boolean `true`"},
      {"null", "null"},
      {"[1]", "sequence"},
      {"{}", "map"},
      {"\"a\"", "string \"a\""},
  };
  // json::parse is the library's own reader here, not parse_json_text.
  for (const auto& c : cases) {
    EXPECT_EQ(describe_json_value(json::parse(c.json_text)), c.description) << c.json_text;
  }
}

// The path chooses JSON or bytes, and the query, decoded exactly once, is the command. A
// double-encoded "%252e" decodes only to "%2e", decoded slashes, question marks and hashes stay
// inside the name, a fragment is dropped, and an empty or missing query gives an empty name.
TEST(CallTransport, TheNameIsReadFromTheQueryByteForByte) {
  struct Case {
    std::string uri;
    std::string command;
    bool bytes;
  } cases[] = {
      {"ipc://localhost/json?get_settings", "get_settings", false},
      {"ipc://localhost/bytes?get_download_progress", "get_download_progress", true},
      {"ipc://localhost/json?.", ".", false},
      {"ipc://localhost/json?%2e%2e", "..", false},
      {"ipc://localhost/json?%252e%252e", "%2e%2e", false},
      {"ipc://localhost/json?a%2F..%2Fb", "a/../b", false},
      {"ipc://localhost/json?get_settings%00", std::string("get_settings\0", 13), false},
      {"ipc://localhost/json?get_settings%3Fx%3D1%23y", "get_settings?x=1#y", false},
      {"ipc://localhost/json?window%3Atitle", "window:title", false},
      {"ipc://localhost/json?", "", false},
      {"ipc://localhost/json", "", false},
      {"ipc://localhost/bytes?x#fragment", "x", true},
  };
  for (const auto& c : cases) {
    CallAddress address = read_call_address(c.uri);
    EXPECT_EQ(address.command, c.command) << c.uri;
    EXPECT_EQ(address.bytes, c.bytes) << c.uri;
  }
}

// In JSON mode only an empty body means no arguments and becomes null; any unreadable text is an
// error with a fixed prefix. In bytes mode the body is passed on as raw bytes without being read
// as JSON.
TEST(CallTransport, AnUnreadableBodyIsNeverNoArguments) {
  auto body = [](bool bytes, std::string raw) { return read_invoke_body("save_settings", bytes, std::move(raw)); };
  for (std::string raw : {std::string(R"({"apiKey": "\ud800"})"), std::string(R"({"apiKey": "abc")"),
                          std::string("{\"apiKey\": \"\xff\"}"), std::string("null x"), std::string(" ")}) {
    auto read = body(false, raw);
    ASSERT_FALSE(read.ok()) << raw;
    EXPECT_EQ(read.error().rfind("the body of command `save_settings` is not valid JSON: parse error at ", 0), 0u)
        << read.error();
  }
  EXPECT_EQ(std::get<json>(body(false, "").value()), json(nullptr));
  EXPECT_EQ(std::get<json>(body(false, R"({"apiKey": "k"})").value()), (json{{"apiKey", "k"}}));
  EXPECT_EQ(std::get<std::vector<uint8_t>>(body(true, "{\xff").value()), (std::vector<uint8_t>{'{', 0xff}));
}

// Wraps inner in levels copies of open and close, and reserve sizes the string exactly. Example:
// nested(2, "[", "", "]") is "[[]]".
std::string nested(size_t levels, const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  text.reserve(levels * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < levels; ++i) text += open;
  text += inner;
  for (size_t i = 0; i < levels; ++i) text += close;
  return text;
}

// Copying, comparing and writing a JSON value recurse per level: a deep body
// is refused before anything parses it, and a body at the limit is read.
TEST(CallTransport, BodiesDeeperThanTheLimitAreRefusedBeforeParsing) {
  // The depth scan runs before parsing, so a million unclosed brackets are refused for their depth
  // rather than as text that was cut off.
  EXPECT_EQ(kMaxBodyDepth, 128u);
  const std::string deep = "the body of command `app:version` nests arrays and objects deeper than 128 levels";
  const std::string invalid = "the body of command `app:version` is not valid JSON: ";
  // Brackets inside strings do not count. In the escaped-backslash row the string holds one
  // escaped backslash and ends at the next quote, so the 128 arrays after it sit inside the outer
  // array at depth 129. The 200 stray closing brackets pass the depth scan and are refused by the
  // parser instead.
  struct Case {
    const char* label;
    std::string raw;
    std::string error;  // how the refusal begins; empty when the body is read
  } cases[] = {
      {"128 arrays", nested(128, "[", "", "]"), ""},
      {"128 objects", nested(128, "{\"a\":", "1", "}"), ""},
      {"129 arrays", nested(129, "[", "", "]"), deep},
      {"129 mixed", "{\"k\":" + nested(128, "[", "", "]") + "}", deep},
      {"a million arrays", nested(1000000, "[", "", "]"), deep},
      {"a million objects", nested(1000000, "{\"a\":", "1", "}"), deep},
      {"a million unclosed", std::string(1000000, '['), deep},
      {"brackets in a string", "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", ""},
      {"an escaped backslash ends the string", "[\"\\\\\"," + nested(128, "[", "", "]") + "]", deep},
      {"stray closing brackets first", std::string(200, ']') + nested(100, "[", "", "]"), invalid},
  };
  for (const auto& c : cases) {
    auto read = read_invoke_body("app:version", false, c.raw);
    std::string error = read.ok() ? "" : read.error();
    // Only the start of the error is compared, and a row with an empty error must be read
    // successfully.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.label;
    EXPECT_EQ(read.ok(), c.error.empty()) << c.label << ": " << error;
  }
}

// What the strict reader refuses, each with its reason in the rejection that
// the page receives.
TEST(CallTransport, TheStrictReaderRefusesWhatIsNotStrictJson) {
  const std::string syntax = "parse error at line 1, column ";
  // Each error is the body prefix followed by the reader's own message with line and column; a
  // duplicate key is refused with its own text at any depth.
  struct Case {
    const char* what;
    std::string text;
    std::string reason;
  } cases[] = {
      {"block comment", R"({"apiKey": "k" /* c */})",
       syntax + "16: syntax error while parsing object - invalid literal; last read: '\"k\" /'; expected '}'"},
      {"line comment", "{\"apiKey\": \"k\"} // c",
       syntax + "17: syntax error while parsing value - invalid literal; last read: '\"k\"} /'; expected end of input"},
      {"trailing comma in an object", R"({"apiKey": "k",})",
       syntax + "16: syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"trailing comma in an array", R"({"apiKey": ["k",]})",
       syntax + "17: syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal"},
      {"NaN", R"({"apiKey": NaN})", syntax + "12: syntax error while parsing value - invalid literal; last read: '\"apiKey\": N'"},
      {"Infinity", R"({"apiKey": Infinity})",
       syntax + "12: syntax error while parsing value - invalid literal; last read: '\"apiKey\": I'"},
      {"-Infinity", R"({"apiKey": -Infinity})",
       syntax + "13: syntax error while parsing value - invalid number; expected digit after '-'; last read: '-I'"},
      {"hexadecimal", R"({"apiKey": 0x1F})",
       syntax + "13: syntax error while parsing object - invalid literal; last read: '0x'; expected '}'"},
      {"leading zero", R"({"apiKey": 012})",
       syntax + "14: syntax error while parsing object - unexpected number literal; expected '}'"},
      {"leading +", R"({"apiKey": +1})",
       syntax + "12: syntax error while parsing value - invalid literal; last read: '\"apiKey\": +'"},
      {"single quotes", R"({'apiKey': 'k'})",
       syntax + "2: syntax error while parsing object key - invalid literal; last read: '{''; expected string literal"},
      {"control character in a string", "{\"apiKey\": \"a\x01\"}",
       syntax + "14: syntax error while parsing value - invalid string: control character U+0001 (SOH) must be "
                "escaped to \\u0001; last read: '\"a<U+0001>'"},
      {"tab in a string", "{\"apiKey\": \"\t\"}",
       syntax + "13: syntax error while parsing value - invalid string: control character U+0009 (HT) must be "
                "escaped to \\u0009 or \\t; last read: '\"<U+0009>'"},
      {"byte-order mark", "\xEF\xBB\xBF{\"apiKey\": \"k\"}",
       syntax + "1: syntax error while parsing value - unexpected byte-order mark"},
      {"text after the value", R"({"apiKey": "k"} {})",
       syntax + "17: syntax error while parsing value - unexpected '{'; expected end of input"},
      {"NUL after the value", std::string("{\"apiKey\": \"k\"}\0{}", 18),
       syntax + "16: syntax error while parsing value - unexpected NUL byte"},
      {"NUL on a later line", std::string("{\n\"apiKey\":\0 \"k\"}", 17),
       "parse error at line 2, column 10: syntax error while parsing value - unexpected NUL byte"},
      {"a key twice", R"({"apiKey": "a", "apiKey": "b"})", "duplicate key \"apiKey\" in an object"},
      {"a key twice, deeper", R"({"apiKey": "a", "x": [{"b": 1, "b": 1}]})", "duplicate key \"b\" in an object"},
  };
  for (const auto& c : cases) {
    auto read = read_invoke_body("save_settings", false, c.text);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.error(), "the body of command `save_settings` is not valid JSON: " + c.reason) << c.what;
  }
  // The same key in different objects is no duplicate.
  auto apart = parse_json_text(R"({"a": {"a": 1}, "b": [{"a": 2}, {"a": 3}]})");
  ASSERT_TRUE(apart.ok()) << apart.error();
  // The keys and nesting come back unchanged when the value is written out again.
  EXPECT_EQ(apart->dump(), R"({"a":{"a":1},"b":[{"a":2},{"a":3}]})");
}

// Runs a command through the dispatcher as a page call would, then waits for its responder.
class CommandTask : public ::testing::Test {
 protected:
  Result<json> call(const std::string& name, InvokeBody body) {
    // The promise is shared so the responder's lambda can be copied and can still set a value if
    // the answer comes after the wait has given up.
    auto promise = std::make_shared<std::promise<Result<json>>>();
    auto answer = promise->get_future();
    Invocation invocation{name, std::move(body),
                          Responder([promise](Result<json> result) { promise->set_value(std::move(result)); }),
                          headless.app.shared_core()};
    // The dispatcher must accept the command; its answer arrives later through the responder.
    EXPECT_TRUE(command_dispatcher(invocation)) << name;
    // Waits at most ten seconds; a missing answer becomes an error so the test goes on to its next
    // check.
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << name << " was never answered";
      return make_error("unanswered");
    }
    return answer.get();
  }

  // Each test gets a headless application named channel, built with the embedded assets, whose
  // state the tests inspect.
  test_support::HeadlessApp headless{"channel", build_generated_context(embedded_assets())};
};

// Each row gives a string argument an extreme number; the error names the key and shows the number
// in full plain decimal.
TEST_F(CommandTask, ExtremeNumbersAreAnsweredWithTheArgumentError) {
  struct Case {
    std::string command, key, json_text, shown;
  } cases[] = {
      {"save_settings", "apiKey", "1.7976931348623157e308", kMaxDouble},
      {"get_download_progress", "fileKey", "5e-324", kMinDouble},
      {"download_setup_file", "fileKey", "-1.7976931348623157e308", "-" + kMaxDouble},
      {"download_setup_file", "filename", "18446744073709551616", "18446744073709552000.0"},
  };
  StderrCapture captured;
  for (const auto& c : cases) {
    // In the filename row fileKey is given as a valid string, so filename is the argument that is
    // refused.
    std::string args = c.key == "filename" ? R"({"fileKey": "model", "filename": )" : "{\"" + c.key + "\": ";
    auto answer = call(c.command, json::parse(args + c.json_text + "}"));
    ASSERT_FALSE(answer.ok()) << c.command;
    EXPECT_EQ(answer.error(), "invalid args `" + c.key + "` for command `" + c.command +
                                  "`: invalid type: floating point `" + c.shown + "`, expected a string");
  }
  // The refusals write nothing to standard error.
  EXPECT_EQ(captured.finish(), "");
  // The refused save_settings call left the stored key empty.
  EXPECT_EQ(*acquire_lock(headless.state->api_key), "");
}

// The argument readers on bodies as pages write them: null is no text for a
// required key and no argument for an optional one; a key given twice never
// reaches them.
TEST_F(CommandTask, ArgumentsReadFromTheBodyText) {
  // Duplicate keys are refused while the body is read, so the commands never see them; a key
  // nested inside another object is not the argument and is ignored.
  struct Case {
    std::string command, text;
    Result<json> answer;
  } cases[] = {
      {"get_download_progress", R"({"fileKey": null})",
       make_error("invalid args `fileKey` for command `get_download_progress`: invalid type: null, expected a string")},
      {"download_setup_file", R"({"fileKey": null, "filename": "x"})",
       make_error("invalid args `fileKey` for command `download_setup_file`: invalid type: null, expected a string")},
      {"save_settings", R"({"apiKey": null})", json(nullptr)},
      {"get_download_progress", R"({"fileKey": "model", "fileKey": 5})",
       make_error("the body of command `get_download_progress` is not valid JSON: duplicate key \"fileKey\" in an "
                  "object")},
      {"save_settings", R"({"apiKey": "a", "apiKey": null})",
       make_error("the body of command `save_settings` is not valid JSON: duplicate key \"apiKey\" in an object")},
      {"get_download_progress", R"({"fileKey": "model", "other": {"fileKey": 5}})", json{{"active", false}}},
  };
  StderrCapture captured;
  for (const auto& c : cases) {
    auto body = read_invoke_body(c.command, false, c.text);
    // A body refused while it is read becomes the answer directly, as the page would receive it.
    Result<json> answer = body.ok() ? call(c.command, std::move(body).value()) : make_error(body.error());
    ASSERT_EQ(answer.ok(), c.answer.ok()) << c.text;
    if (answer.ok()) {
      EXPECT_EQ(answer.value(), c.answer.value()) << c.text;
    } else {
      EXPECT_EQ(answer.error(), c.answer.error()) << c.text;
    }
  }
  EXPECT_EQ(captured.finish(), "");
  // Null for the optional key left the stored key empty.
  EXPECT_EQ(*acquire_lock(headless.state->api_key), "");
}

}  // namespace

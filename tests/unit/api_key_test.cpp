// The API key: read once, taken out of the application's environment, and
// given to the sidecar's environment alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "shell/kill_process_tree.h"
#include "run_app.h"
#include "shell/sidecar.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

TEST(ApiKey, TakenFromTheEnvironmentForTheSidecarAlone) {
  struct Case {
    const char* label;
    std::optional<std::string> value;
    std::string key;
  };
  const Case cases[] = {
      {"absent", std::nullopt, ""},
      {"empty", "", ""},
      {"with blanks", "  key with blanks ", "  key with blanks "},
      {"not UTF-8", "bad\xED\xA0\x80", ""},  // an unpaired surrogate, encoded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.value) {
      ::setenv("ZORLA_API_KEY", c.value->c_str(), 1);
    } else {
      ::unsetenv("ZORLA_API_KEY");
    }
    EXPECT_EQ(take_api_key(), c.key);
    EXPECT_EQ(std::getenv("ZORLA_API_KEY"), nullptr) << "the key stays in the application's environment";
    // The sidecar gets the variable's bytes as they were; other programs get nothing added.
    Env expected;
    if (c.value) expected.emplace_back("ZORLA_API_KEY", *c.value);
    EXPECT_EQ(sidecar_command("/data/litert-sidecar.exe").added_env, expected);
    EXPECT_EQ(taskkill_command(1).added_env, Env{});
  }
  set_sidecar_api_key(std::nullopt);
}

}  // namespace

// The dispatcher and the argument rules, on an application without windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "../support/headless_app.h"
#include "commands/dispatcher.h"
#include "platform/framework/app.h"
#include "platform/runtime.h"
#include "platform/stop.h"
#include "static_config.h"
#include "types/app_state.h"

using namespace platform;
using nlohmann::json;
using test_support::poison;

namespace {

// handled is the dispatcher's return value. ok and value are filled only for handled calls, and on
// failure value holds the error text as a JSON string.
struct Outcome {
  bool handled = false;
  bool ok = false;
  json value;
};

class Dispatcher : public ::testing::Test {
 protected:

  // Builds an Invocation whose Responder fulfils a shared promise, which may happen on another
  // thread. The call returns at once when the name is not handled, and otherwise waits up to 10 s
  // for the answer.
  Outcome call(const std::string& name, InvokeBody body) {
    auto promise = std::make_shared<std::promise<Result<json>>>();
    auto answer = promise->get_future();
    Invocation invocation{name, std::move(body),
                          Responder([promise](Result<json> result) { promise->set_value(std::move(result)); }),
                          app.shared_core()};
    Outcome outcome;
    outcome.handled = command_dispatcher(invocation);
    // An unhandled name is never answered, so waiting for it would only run out the timeout.
    if (!outcome.handled) return outcome;
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
    Result<json> result = answer.get();
    outcome.ok = result.ok();
    outcome.value = result.ok() ? result.value() : json(result.error());
    return outcome;
  }

  // state and app are references into headless, so they must stay declared after it to be bound to
  // a built object.
  test_support::HeadlessApp headless{"dispatcher", build_generated_context(embedded_assets())};
  std::shared_ptr<AppState>& state = headless.state;
  AppHandle& app = headless.app;
};

// The exact argument error format, for example "invalid args `fileKey` for command
// `save_settings`: ...".
std::string arg_error(const std::string& key, const std::string& command, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

}  // namespace

// Matching is exact. Case changes, a trailing space, the empty name, a missing or extra letter and
// near-misses are all unhandled.
TEST_F(Dispatcher, UnrecognisedNamesAreNotHandled) {
  for (const char* name : {"Get_settings", "get_settings ", "", "get_setting", "GET_SETTINGS", "get_api_keys",
                           "download_setup_filE", "restart_ap"}) {
    EXPECT_FALSE(call(name, json::object()).handled) << name;
  }
  EXPECT_EQ(command_not_found_text("Get_settings"), "Command Get_settings not found");
}

// restart_app is left out here because calling it ends the process, as the next test shows with
// EXPECT_EXIT.
TEST_F(Dispatcher, AllTenNamesAreMatched) {
  for (const char* name : {"get_settings", "get_api_key", "save_settings", "get_setup_status", "get_model_status",
                           "get_download_progress", "delete_sidecar", "start_sidecar", "download_setup_file"}) {
    EXPECT_TRUE(call(name, json::object()).handled) << name;
  }
}

// Each name reaches its own command: every row's effect is one that only
// that command has, so a name routed to any other command fails its row.
TEST_F(Dispatcher, EachNameReachesItsOwnCommand) {
  // First, so that the child of the death test writes nothing else: the
  // tenth ends the process with code 0 after its line, unanswered.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected output is anchored with ^ and $, so the child must exit with code 0 after writing
  // exactly that one line.
  EXPECT_EXIT(call("restart_app", json::object()), ::testing::ExitedWithCode(0),
              "^\\[zorla-desktop\\] Force-quitting app for restart\n$");

  struct Row {
    const char* name;
    json args;
    bool ok;
    json answer;
    // Only save_settings changes the key, so every other row expects "key-1" to remain.
    std::string key_after = "key-1";
  } rows[] = {
      {"get_settings", json::object(), true, json{{"has_key", true}}},
      {"get_api_key", json::object(), true, json("key-1")},
      {"save_settings", json{{"apiKey", "key-2"}}, true, json(nullptr), "key-2"},
      {"get_setup_status", json::object(), true,
       json{{"model_exists", false}, {"ready", false}, {"sidecar_exists", false}}},
      {"get_model_status", json::object(), true, json{{"exists", false}, {"filename", "full.litertlm"}}},
      {"download_setup_file", json{{"fileKey", "bogus"}}, false, json("Invalid file_key. Use 'model' or 'sidecar'.")},
      {"get_download_progress", json{{"fileKey", "model"}}, true,
       json{{"active", true}, {"downloaded", 5}, {"percent", 25.0}, {"total", 20}}},
      {"start_sidecar", json::object(), false,
       json("Sidecar executable not found. Please download it from settings.")},
      {"delete_sidecar", json::object(), true, json{{"deleted", true}}},
  };
  // Before each row the key is reset to "key-1" and one model download of 5 of 20 bytes is set, so
  // each row starts alike. Its progress is 5 / 20 = 25.0 percent.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    *acquire_lock(state->api_key) = "key-1";
    *acquire_lock(state->downloads) = {{"model", {5, 20}}};
    Outcome outcome = call(row.name, row.args);
    EXPECT_TRUE(outcome.handled);
    EXPECT_EQ(outcome.ok, row.ok);
    EXPECT_EQ(outcome.value, row.answer);
    EXPECT_EQ(*acquire_lock(state->api_key), row.key_after);
    // The bogus key adds no download entry, and no command removes the model entry.
    EXPECT_EQ(acquire_lock(state->downloads)->size(), 1u);
  }
  // No row's command may create the data folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(headless.data_dir)) << "a command created the data folder";
}

// Covers each argument fault: a missing key (an empty object, an array or a null body), a wrong
// type named by its JSON kind and value, and a bytes payload for a command that takes keys.
TEST_F(Dispatcher, ArgumentRules) {
  struct Case {
    std::string command;
    InvokeBody body;
    std::string error;
  } cases[] = {
      {"get_download_progress", json::object(),
       arg_error("fileKey", "get_download_progress", "command get_download_progress missing required key fileKey")},
      {"get_download_progress", json::array({1}),
       arg_error("fileKey", "get_download_progress", "command get_download_progress missing required key fileKey")},
      {"get_download_progress", json(nullptr),
       arg_error("fileKey", "get_download_progress", "command get_download_progress missing required key fileKey")},
      {"get_download_progress", json{{"fileKey", nullptr}},
       arg_error("fileKey", "get_download_progress", "invalid type: null, expected a string")},
      {"download_setup_file", json{{"fileKey", 5}},
       arg_error("fileKey", "download_setup_file", "invalid type: integer `5`, expected a string")},
      {"download_setup_file", json{{"fileKey", -5}},
       arg_error("fileKey", "download_setup_file", "invalid type: integer `-5`, expected a string")},
      {"download_setup_file", json{{"fileKey", 1.5}},
       arg_error("fileKey", "download_setup_file", "invalid type: floating point `1.5`, expected a string")},
      {"download_setup_file", json{{"fileKey", 2.0}},
       arg_error("fileKey", "download_setup_file", "invalid type: floating point `2.0`, expected a string")},
      {"download_setup_file", json{{"fileKey", true}},
       arg_error("fileKey", "download_setup_file", "invalid type: boolean `true`, expected a string")},
      {"download_setup_file", json{{"fileKey", json::array()}},
       arg_error("fileKey", "download_setup_file", "invalid type: sequence, expected a string")},
      {"download_setup_file", json{{"fileKey", json::object()}},
       arg_error("fileKey", "download_setup_file", "invalid type: map, expected a string")},
      {"download_setup_file", json{{"fileKey", "model"}, {"filename", 7}},
       arg_error("filename", "download_setup_file", "invalid type: integer `7`, expected a string")},
      {"save_settings", json{{"apiKey", 12}},
       arg_error("apiKey", "save_settings", "invalid type: integer `12`, expected a string")},
      {"get_download_progress", std::vector<uint8_t>{1, 2},
       arg_error("fileKey", "get_download_progress",
                 "command get_download_progress expected a value for key fileKey but the IPC call used a bytes payload")},
      {"save_settings", std::vector<uint8_t>{},
       arg_error("apiKey", "save_settings",
                 "command save_settings expected a value for key apiKey but the IPC call used a bytes payload")},
  };
  // Every case is handled but fails, and its answer is the error text as a JSON string.
  for (auto& c : cases) {
    Outcome outcome = call(c.command, c.body);
    EXPECT_TRUE(outcome.handled);
    EXPECT_FALSE(outcome.ok) << c.command;
    EXPECT_EQ(outcome.value, json(c.error));
  }
}

// An empty string passes the type check and extra keys are ignored. The empty key has no download
// entry, so the answer is active false.
TEST_F(Dispatcher, EmptyTextPassesTheArgumentStep) {
  Outcome outcome = call("get_download_progress", json{{"fileKey", ""}, {"extra", 1}, {"state", "ignored"}});
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.value, (json{{"active", false}}));
}

// Traces the key: none at first, and a bytes body is accepted by get_settings. Saving "  " counts
// as a key because blanks are not trimmed. A save with no apiKey or a null one leaves the key, and
// so does a rejected integer. Saving "" clears has_key again.
TEST_F(Dispatcher, SettingsRoundTrip) {
  EXPECT_EQ(call("get_settings", json::object()).value, (json{{"has_key", false}}));
  EXPECT_EQ(call("get_settings", std::vector<uint8_t>{9}).value, (json{{"has_key", false}}));
  EXPECT_EQ(call("get_api_key", json::object()).value, json(""));
  EXPECT_EQ(call("save_settings", json{{"apiKey", "  "}, {"state", "x"}}).value, json(nullptr));
  EXPECT_EQ(call("get_settings", json::object()).value, (json{{"has_key", true}}));
  EXPECT_EQ(call("get_api_key", json::object()).value, json("  "));
  EXPECT_EQ(call("save_settings", json::object()).value, json(nullptr));
  EXPECT_EQ(call("save_settings", json{{"apiKey", nullptr}}).value, json(nullptr));
  EXPECT_EQ(call("get_api_key", json::object()).value, json("  "));
  EXPECT_FALSE(call("save_settings", json{{"apiKey", 3}}).ok);
  EXPECT_EQ(call("get_api_key", json::object()).value, json("  "));
  EXPECT_EQ(call("save_settings", json{{"apiKey", ""}}).value, json(nullptr));
  EXPECT_EQ(call("get_settings", json::object()).value, (json{{"has_key", false}}));
}

// With the key lock poisoned, each call that reads or sets the key answers with the poison text,
// while a save without a key still answers null. Two rounds show the state does not change, and
// the downloads lock is not affected.
TEST_F(Dispatcher, PoisonedKeyLockFailsEveryCallButAnEmptySave) {
  poison(state->api_key);
  const json poisoned("poisoned lock: another task failed inside");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(call("get_settings", json::object()).value, poisoned);
    EXPECT_EQ(call("get_api_key", json::object()).value, poisoned);
    EXPECT_EQ(call("save_settings", json{{"apiKey", "new"}}).value, poisoned);
    Outcome empty_save = call("save_settings", json::object());
    EXPECT_TRUE(empty_save.ok);
    EXPECT_EQ(empty_save.value, json(nullptr));
  }
  EXPECT_EQ(call("get_download_progress", json{{"fileKey", "model"}}).value, (json{{"active", false}}));
}

TEST_F(Dispatcher, StopInsideATaskLeavesTheCallUnansweredAndPoisonsItsLock) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Responder responder([answered](Result<json>) { *answered = true; });
  auto done = std::make_shared<std::promise<void>>();
  auto task = [](std::shared_ptr<AppState> s, std::shared_ptr<std::promise<void>> finished) -> Task<void> {
    // Signal's destructor fulfils the promise while the stop unwinds the task, so the test can
    // wait for the end of a task that never returns normally.
    struct Signal {
      std::shared_ptr<std::promise<void>> p;
      ~Signal() { p->set_value(); }
    } signal{finished};
    // On a worker thread first; the guard is then taken and unwound there,
    // never held across a suspension.
    co_await async_delay(std::chrono::milliseconds(1));
    auto guard = acquire_lock(s->downloads);
    stop("failure inside a task");
  };
  start_task(task(state, done));
  ASSERT_EQ(done->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(*answered);
  EXPECT_TRUE(acquire_lock(state->downloads).poisoned());
  // From now on, a call that reads the downloads lock answers with the poison text.
  EXPECT_EQ(call("get_download_progress", json{{"fileKey", "model"}}).value,
            json("poisoned lock: another task failed inside"));
}

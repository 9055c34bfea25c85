#pragma once
// One call of an application command from a page, and how it is answered.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace platform {

class AppHandle;
class AppCore;

// The call's body: a JSON value, or the raw bytes a page sent.
using InvokeBody = std::variant<nlohmann::json, std::vector<uint8_t>>;

// Answers a call exactly once; later answers are dropped.
class Responder {
 public:
  using Reply = std::function<void(Result<nlohmann::json>)>;
  Responder() = default;
  explicit Responder(Reply reply);
  void respond(Result<nlohmann::json> answer);
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

void respond_to_invoke(Responder& responder, Result<nlohmann::json> answer);

struct Invocation {
  std::string command;
  InvokeBody body;
  Responder responder;
  std::shared_ptr<AppCore> app;  // the platform's context of the call
};

// Receives every application command of a local page; returns whether it
// took the call. A call that is not taken is rejected with
// "Command {} not found".
using InvokeHandler = std::function<bool(Invocation& invocation)>;

// Where a call travels: "ipc://localhost/json?<name>" carries a JSON body,
// "ipc://localhost/bytes?<name>" a raw one. The name is percent-encoded in
// the query, where no URL parser rewrites it, and read back byte for byte.
struct CallAddress {
  std::string command;
  bool bytes = false;
};
CallAddress read_call_address(std::string_view uri);

// The call's body: the raw bytes, no arguments (null) for an empty JSON body,
// or the JSON value; an error text when the body is not valid JSON.
Result<InvokeBody> read_invoke_body(const std::string& command, bool bytes, std::string raw);

std::string command_not_found_text(const std::string& command);
std::string not_allowed_text(const std::string& command);

// Page arguments by key.
Result<std::string> resolve_required_text(const Invocation& call, const std::string& key);
Result<std::optional<std::string>> resolve_optional_text(const Invocation& call, const std::string& key);

// How the JSON reader names a value of an unexpected type: integer `5`.
std::string describe_json_value(const nlohmann::json& value);

}  // namespace platform

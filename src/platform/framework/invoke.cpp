/*
 * Turns a page's call into an address, a body and typed arguments, and answers it once. Copies of
 * a Responder share one State, so whichever copy responds first wins and every later answer, from
 * any thread, is dropped. Argument lookups go through find_argument and report errors in one
 * format naming the key and the command.
 */
#include "platform/framework/invoke.h"

#include <mutex>

#include "platform/json_text.h"
#include "platform/uri_text.h"

namespace platform {

struct Responder::State {
  std::mutex mutex;
  Reply reply;
  bool answered = false;
};

Responder::Responder(Reply reply) : state_(std::make_shared<State>()) { state_->reply = std::move(reply); }

// A default-built Responder has no state and answers nothing. The reply is taken under the lock
// but called after it is released, so it may block or call answered() on the same Responder
// without deadlocking.
void Responder::respond(Result<nlohmann::json> answer) {
  if (!state_) return;
  Reply reply;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;
    state_->answered = true;
    reply = std::move(state_->reply);
  }
  if (reply) reply(std::move(answer));
}

bool Responder::answered() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

void respond_to_invoke(Responder& responder, Result<nlohmann::json> answer) { responder.respond(std::move(answer)); }

CallAddress read_call_address(std::string_view uri) {
  CallAddress address;
  // The fragment goes first so a '#' cannot end up inside the decoded name. A path ending in
  // "/bytes" marks a raw body and any other path is JSON; an address without a query gives an
  // empty command.
  size_t fragment = uri.find('#');
  if (fragment != std::string_view::npos) uri = uri.substr(0, fragment);
  size_t query = uri.find('?');
  std::string_view path = uri.substr(0, query);
  address.bytes = path.size() >= 6 && path.substr(path.size() - 6) == "/bytes";
  if (query != std::string_view::npos) address.command = percent_decode(uri.substr(query + 1));
  return address;
}

Result<InvokeBody> read_invoke_body(const std::string& command, bool bytes, std::string raw) {
  // Raw bytes are taken as sent, even when empty.
  if (bytes) return InvokeBody(std::vector<uint8_t>(raw.begin(), raw.end()));
  if (raw.empty()) return InvokeBody(nlohmann::json());
  // Nothing may copy or walk a body deeper than the bound: it is refused
  // before it is parsed.
  if (nests_deeper_than(raw, kMaxBodyDepth)) {
    return make_error("the body of command `" + command + "` nests arrays and objects deeper than " +
                      std::to_string(kMaxBodyDepth) + " levels");
  }
  auto value = parse_json_text(raw);
  if (!value) return make_error("the body of command `" + command + "` is not valid JSON: " + value.error());
  return InvokeBody(std::move(value).value());
}

std::string command_not_found_text(const std::string& command) { return "Command " + command + " not found"; }

std::string not_allowed_text(const std::string& command) { return "Command " + command + " not allowed by ACL"; }

namespace {

Error argument_error(const Invocation& call, const std::string& key, const std::string& reason) {
  return make_error("invalid args `" + key + "` for command `" + call.command + "`: " + reason);
}

// The value under `key`, none when absent; an error for a bytes payload.
Result<const nlohmann::json*> find_argument(const Invocation& call, const std::string& key) {
  if (std::holds_alternative<std::vector<uint8_t>>(call.body)) {
    return argument_error(call, key,
                          "command " + call.command + " expected a value for key " + key +
                              " but the IPC call used a bytes payload");
  }
  const auto& body = std::get<nlohmann::json>(call.body);
  // A body that is not an object, such as null from an empty body or an array, has no keys, so
  // every key reads as absent rather than as a type error.
  if (!body.is_object()) return static_cast<const nlohmann::json*>(nullptr);
  auto found = body.find(key);
  if (found == body.end()) return static_cast<const nlohmann::json*>(nullptr);
  return &*found;
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    // Unsigned values have their own case so that ones beyond the signed range print correctly.
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + json_float_text(value.get<double>()) + "`";
    // The dump keeps the quotes and escapes, giving string "abc" with its quotes.
    case nlohmann::json::value_t::string: return "string " + value.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    // Binary and discarded values land here.
    default: return "unknown";
  }
}

Result<std::string> resolve_required_text(const Invocation& call, const std::string& key) {
  auto found = find_argument(call, key);
  if (!found) return make_error(found.error());
  const nlohmann::json* value = found.value();
  // Absent keys, including every key of a non-object body, are reported as missing.
  if (value == nullptr) {
    return argument_error(call, key, "command " + call.command + " missing required key " + key);
  }
  if (!value->is_string()) {
    return argument_error(call, key, "invalid type: " + describe_json_value(*value) + ", expected a string");
  }
  return value->get<std::string>();
}

Result<std::optional<std::string>> resolve_optional_text(const Invocation& call, const std::string& key) {
  auto found = find_argument(call, key);
  if (!found) return make_error(found.error());
  const nlohmann::json* value = found.value();
  // A key holding null counts as absent, so {"name": null} gives none rather than a type error.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) {
    return argument_error(call, key, "invalid type: " + describe_json_value(*value) + ", expected a string");
  }
  return std::optional<std::string>(value->get<std::string>());
}

}  // namespace platform

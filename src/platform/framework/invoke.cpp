#include "platform/framework/invoke.h"

#include <mutex>
#include <sstream>

namespace platform {

struct Responder::State {
  std::mutex mutex;
  Reply reply;
  bool answered = false;
};

Responder::Responder(Reply reply) : state_(std::make_shared<State>()) { state_->reply = std::move(reply); }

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

std::string command_not_found_text(const std::string& command) { return "Command " + command + " not found"; }

std::string not_allowed_text(const std::string& command) { return "Command " + command + " not allowed by ACL"; }

namespace {

std::string format_float(double value) {
  // Shortest text that reads back as the same value, always with a fraction.
  for (int precision = 1; precision <= 17; ++precision) {
    std::ostringstream out;
    out.precision(precision);
    out << value;
    if (std::stod(out.str()) == value) {
      std::string text = out.str();
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return text;
    }
  }
  return std::to_string(value);
}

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
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
    case nlohmann::json::value_t::string: return "string " + value.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "unknown";
  }
}

Result<std::string> resolve_required_text(const Invocation& call, const std::string& key) {
  auto found = find_argument(call, key);
  if (!found) return make_error(found.error());
  const nlohmann::json* value = found.value();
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
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) {
    return argument_error(call, key, "invalid type: " + describe_json_value(*value) + ", expected a string");
  }
  return std::optional<std::string>(value->get<std::string>());
}

}  // namespace platform

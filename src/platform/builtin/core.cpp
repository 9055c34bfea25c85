/*
 * Builds the framework's command sets and reads their arguments. make_command_set wraps a command
 * table in a Plugin handler. The handler hands each found command a BuiltinCall carrying the full
 * "<set>:<command>" name, and answers none for a command the set lacks. The argument readers turn
 * an absent or null key, a wrong type or a negative integer into the command channel's rejection
 * texts.
 */
#include "platform/builtin/builtin.h"


namespace platform {

const std::vector<Plugin>& core_command_sets() {
  // The local static builds the nine sets once, on first use, and every later call returns the
  // same vector; C++ makes this initialisation thread-safe.
  static const std::vector<Plugin> sets = {app_command_set(),       event_command_set(), image_command_set(),
                                           menu_command_set(),      path_command_set(),  resources_command_set(),
                                           tray_command_set(),      webview_command_set(), window_command_set()};
  return sets;
}

void register_core_command_sets(AppBuilder& builder) { register_core_sets(builder, core_command_sets()); }

Plugin make_command_set(std::string name, std::map<std::string, BuiltinCommand> commands, std::string page_script) {
  // The off-main list is computed before `commands` is moved into the table below.
  std::set<std::string> off_main;
  for (const auto& [command, body] : commands) {
    if (runs_off_main(name + ":" + command)) off_main.insert(command);
  }
  // The table is shared and immutable, so copies of the handler share one map without locking.
  auto table = std::make_shared<const std::map<std::string, BuiltinCommand>>(std::move(commands));
  std::string set = name;
  return Plugin{std::move(name),
                [table, set](const AppHandle& app, const CallOrigin& origin, const std::string& command,
                             const nlohmann::json& args) -> std::optional<Result<nlohmann::json>> {
                  auto found = table->find(command);
                  if (found == table->end()) return std::nullopt;
                  static const nlohmann::json no_args = nlohmann::json::object();
                  // A null args is replaced by the static empty object, which outlives the call
                  // and so can be held by reference in BuiltinCall.
                  BuiltinCall call{app, origin, set + ":" + command, args.is_null() ? no_args : args};
                  return found->second(call);
                },
                std::move(page_script), std::move(off_main)};
}

bool runs_off_main(const std::string& name) {
  // Only these two names run off the main thread; any other command runs on the main thread unless
  // it is added here.
  return name == "image:from_path" || name == "opener:reveal_item_in_dir";
}

std::string not_supported_text(const std::string& name) { return "Command " + name + " is not supported by this build"; }

BuiltinCommand unsupported_command() {
  return [](const BuiltinCall& call) -> Result<nlohmann::json> { return make_error(not_supported_text(call.name)); };
}

// --- arguments ------------------------------------------------------------------

namespace {

Error argument_error(const BuiltinCall& call, const std::string& key, const std::string& reason) {
  // Example: a missing "label" for "window:show" reads "invalid args `label` for command
  // `window:show`: command window:show missing required key label".
  return make_error("invalid args `" + key + "` for command `" + call.name + "`: " + reason);
}

Error missing(const BuiltinCall& call, const std::string& key) {
  return argument_error(call, key, "command " + call.name + " missing required key " + key);
}

Error wrong_type(const BuiltinCall& call, const std::string& key, const nlohmann::json& value, const char* expected) {
  return argument_error(call, key, "invalid type: " + describe_json_value(value) + ", expected " + expected);
}

// The value under `key`; null when absent.
const nlohmann::json& lookup(const BuiltinCall& call, const std::string& key) {
  // The static null lets lookup return a reference when nothing is found; args that are not an
  // object, such as an array, make every key absent.
  static const nlohmann::json none;
  if (!call.args.is_object()) return none;
  auto found = call.args.find(key);
  return found == call.args.end() ? none : *found;
}

template <class T>
Result<T> required(Result<std::optional<T>> value, const BuiltinCall& call, const std::string& key) {
  if (!value) return make_error(value.error());
  // The optional reader's type error passes through unchanged; only an absent value becomes the
  // missing-key error.
  if (!value.value()) return missing(call, key);
  return std::move(*value.value());
}

}  // namespace

Result<std::optional<std::string>> optional_text_arg(const BuiltinCall& call, const std::string& key) {
  const auto& value = lookup(call, key);
  // An explicit JSON null counts the same as an absent key.
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return wrong_type(call, key, value, "a string");
  return std::optional<std::string>(value.get<std::string>());
}

Result<std::string> text_arg(const BuiltinCall& call, const std::string& key) {
  return required(optional_text_arg(call, key), call, key);
}

Result<std::optional<double>> optional_number_arg(const BuiltinCall& call, const std::string& key) {
  const auto& value = lookup(call, key);
  if (value.is_null()) return std::optional<double>();
  if (!value.is_number()) return wrong_type(call, key, value, "a number");
  return std::optional<double>(value.get<double>());
}

Result<double> number_arg(const BuiltinCall& call, const std::string& key) {
  return required(optional_number_arg(call, key), call, key);
}

Result<std::optional<bool>> optional_bool_arg(const BuiltinCall& call, const std::string& key) {
  const auto& value = lookup(call, key);
  if (value.is_null()) return std::optional<bool>();
  if (!value.is_boolean()) return wrong_type(call, key, value, "a boolean");
  return std::optional<bool>(value.get<bool>());
}

Result<bool> bool_arg(const BuiltinCall& call, const std::string& key) {
  return required(optional_bool_arg(call, key), call, key);
}

Result<std::optional<uint64_t>> optional_integer_arg(const BuiltinCall& call, const std::string& key) {
  const auto& value = lookup(call, key);
  if (value.is_null()) return std::optional<uint64_t>();
  // Unsigned numbers pass directly, and signed ones pass only when not negative, so -1 is
  // rejected; a fraction such as 2.5 is neither kind and is also rejected.
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0)) {
    return wrong_type(call, key, value, "a non-negative integer");
  }
  return std::optional<uint64_t>(value.get<uint64_t>());
}

Result<uint64_t> integer_arg(const BuiltinCall& call, const std::string& key) {
  return required(optional_integer_arg(call, key), call, key);
}

Result<std::vector<std::string>> text_list_arg(const BuiltinCall& call, const std::string& key) {
  const auto& value = lookup(call, key);
  // Lists have no optional form: null is reported as missing, while an empty array gives an empty
  // list.
  if (value.is_null()) return missing(call, key);
  if (!value.is_array()) return wrong_type(call, key, value, "a sequence of strings");
  std::vector<std::string> texts;
  for (const auto& item : value) {
    // The first item that is not a string rejects the whole list, and the message describes that
    // item rather than the array.
    if (!item.is_string()) return wrong_type(call, key, item, "a string");
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

Result<std::vector<uint64_t>> integer_list_arg(const BuiltinCall& call, const std::string& key) {
  const auto& value = lookup(call, key);
  if (value.is_null()) return missing(call, key);
  if (!value.is_array()) return wrong_type(call, key, value, "a sequence of integers");
  std::vector<uint64_t> numbers;
  for (const auto& item : value) {
    if (!item.is_number_unsigned() && !(item.is_number_integer() && item.get<int64_t>() >= 0)) {
      return wrong_type(call, key, item, "a non-negative integer");
    }
    numbers.push_back(item.get<uint64_t>());
  }
  return numbers;
}

}  // namespace platform

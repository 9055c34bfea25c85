// The "event" set: the event channel between pages and the native side, and
// the script that delivers an event to a page.
#include <map>
#include <mutex>

#include "platform/builtin/listeners.h"

namespace platform {

// Listeners that pages registered, by id; the page bridge does the delivery.
class ListenerRegistry {
 public:
  // Ids come from a counter that starts at 1 and only grows, so an id is never reused within the
  // process, even after remove. The returned id is what a page later passes back to remove.
  uint64_t add(std::string event, std::string window) {
    std::lock_guard lock(mutex_);
    uint64_t id = next_id_++;
    entries_.emplace(id, Entry{std::move(event), std::move(window)});
    return id;
  }

  // Erases only when the id exists and was registered under this same event name. A wrong name or
  // an unknown id is ignored without an error.
  void remove(const std::string& event, uint64_t id) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found != entries_.end() && found->second.event == event) entries_.erase(found);
  }

 private:
  struct Entry {
    std::string event;
    std::string window;
  };
  std::mutex mutex_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 1;
};

namespace {

// Allocated with new and never deleted, so the registry stays usable during static destruction. It
// is separate from app_listeners, so ids from the two registries follow separate sequences.
ListenerRegistry& page_listeners() {
  static auto* registry = new ListenerRegistry();
  return *registry;
}

// Example: "app:ready" and "menu/open_1" pass. "" fails because the empty check seeds valid as
// false, and "a b" fails because any character outside the allowed set clears it.
Result<std::string> event_name_arg(const BuiltinCall& call) {
  ZORLA_TRY(event, text_arg(call, "event"));
  bool valid = !event.empty();
  for (char c : event) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    valid = valid && ok;
  }
  if (!valid) {
    // The name is quoted through JSON with invalid UTF-8 replaced, so the message stays printable
    // and dump does not throw.
    return make_error("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`: " +
                      nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return event;
}

// A missing payload yields a static JSON null. Otherwise the reference points into call.args and
// is only valid while the call lives.
const nlohmann::json& payload_arg(const BuiltinCall& call) {
  static const nlohmann::json none;
  auto found = call.args.find("payload");
  return found == call.args.end() ? none : *found;
}

}  // namespace

ListenerRegistry& app_listeners() {
  static auto* registry = new ListenerRegistry();
  return *registry;
}

// Takes the registry accessor rather than the registry, so one factory serves both page_listeners
// and app_listeners. The listener is tagged with the calling window's label, and the reply is the
// new id.
BuiltinCommand add_listener(ListenerRegistry& (*registry)()) {
  return [registry](const BuiltinCall& call) -> Result<nlohmann::json> {
    ZORLA_TRY(event, event_name_arg(call));
    return nlohmann::json(registry().add(std::move(event), call.origin.window_label));
  };
}

// id_key names the argument that carries the id, so each set chooses its own key, such as
// "eventId" below.
BuiltinCommand remove_listener(ListenerRegistry& (*registry)(), const char* id_key) {
  return [registry, id_key](const BuiltinCall& call) -> Result<nlohmann::json> {
    ZORLA_TRY(event, event_name_arg(call));
    ZORLA_TRY(id, integer_arg(call, id_key));
    registry().remove(event, id);
    return nlohmann::json(nullptr);
  };
}

// JSON dumping makes both values valid script literals. For event "a" and payload {"x":1} the
// result is window.__ZORLA__&&window.__ZORLA__.__emit("a",{"x":1}), which does nothing in a page
// where window.__ZORLA__ is not defined.
std::string event_dispatch_script(const std::string& event, const nlohmann::json& payload) {
  auto text = [](const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return "window.__ZORLA__&&window.__ZORLA__.__emit(" + text(event) + "," + text(payload) + ")";
}

Plugin event_command_set() {
  return make_command_set("event", {
      {"listen", add_listener(page_listeners)},
      {"unlisten", remove_listener(page_listeners, "eventId")},
      {"emit", [](const BuiltinCall& call) -> Result<nlohmann::json> {
         ZORLA_TRY(event, event_name_arg(call));
         // Delivery is left to emit_event, and its failure text is passed back unchanged.
         auto sent = emit_event(call.app, event, payload_arg(call));
         if (!sent) return make_error(sent.error());
         return nlohmann::json(nullptr);
       }},
      {"emit_to", [](const BuiltinCall& call) -> Result<nlohmann::json> {
         // The target label is read before the event name, so a missing target is reported before
         // a bad name. The event then reaches only the window with that label, by running the
         // dispatch script in it.
         ZORLA_TRY(target, text_arg(call, "target"));
         ZORLA_TRY(event, event_name_arg(call));
         auto window = find_window(call.app, target);
         if (!window) return make_error("window not found: " + target);
         auto sent = eval_script(*window, event_dispatch_script(event, payload_arg(call)));
         if (!sent) return make_error(sent.error());
         return nlohmann::json(nullptr);
       }},
  });
}

}  // namespace platform

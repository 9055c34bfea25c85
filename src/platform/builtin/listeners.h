#pragma once
// Listeners that pages register through the "event" set and the "app" set.
#include "platform/builtin/builtin.h"

namespace platform {

class ListenerRegistry;

ListenerRegistry& app_listeners();
BuiltinCommand add_listener(ListenerRegistry& (*registry)());
BuiltinCommand remove_listener(ListenerRegistry& (*registry)(), const char* id_key);

}  // namespace platform

/*
 * Each plugin is made from its name alone, with a null second field.
 */
#include "platform/plugins.h"

namespace platform {

Plugin url_opener_plugin() { return Plugin{"opener", nullptr, ""}; }
Plugin program_launcher_plugin() { return Plugin{"shell", nullptr, ""}; }

}  // namespace platform

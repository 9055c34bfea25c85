#pragma once
// What one call to the tray's menu over the session bus may carry. Any
// client on the bus may call the menu, so each call is bounded before it is
// served: a call beyond the bounds is refused at once with a short text.
#include <glib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr size_t kMaxBusGroupIds = 256;      // ids, or events, in one group call
inline constexpr size_t kMaxBusNames = 64;          // property names in one call
inline constexpr size_t kMaxBusNameBytes = 64;      // one property or event name
inline constexpr size_t kMaxBusCallBytes = 64 * 1024;  // the whole call, serialised

// Why the com.canonical.dbusmenu call `method` with `args` is refused; none
// when it is within the bounds.
std::optional<std::string> refuse_menu_call(std::string_view method, GVariant* args);

}  // namespace platform

/*
 * Screens menu method calls arriving over the bus and returns a refusal message, or nullopt to let
 * the call through. refuse_menu_call first caps the serialized size of any call. It then checks
 * only known method names whose argument tuple has the expected GVariant type, bounding array
 * counts and string byte lengths through the helpers. Every child each helper fetches is unreffed
 * before it returns.
 */
#include "platform/framework/bus_limits.h"

namespace platform {
namespace {

std::string too_many(const char* what, size_t limit) {
  return std::string("too many ") + what + " in one call (at most " + std::to_string(limit) + ")";
}

std::string too_long() { return "a name longer than " + std::to_string(kMaxBusNameBytes) + " bytes"; }

// The string child `index` of `args`, when it is one.
std::optional<std::string> check_name(GVariant* args, size_t index) {
  GVariant* child = g_variant_get_child_value(args, index);
  gsize length = 0;
  g_variant_get_string(child, &length);
  g_variant_unref(child);
  if (length > kMaxBusNameBytes) return too_long();
  return std::nullopt;
}

// The array of strings at child `index`: at most kMaxBusNames, each short.
std::optional<std::string> check_names(GVariant* args, size_t index) {
  GVariant* names = g_variant_get_child_value(args, index);
  std::optional<std::string> refusal;
  gsize count = g_variant_n_children(names);
  if (count > kMaxBusNames) refusal = too_many("property names", kMaxBusNames);
  // The count check runs first, so an oversized array is refused without reading its names; the
  // loop stops at the first long name.
  for (gsize i = 0; !refusal && i < count; ++i) refusal = check_name(names, i);
  g_variant_unref(names);
  return refusal;
}

// The array at child `index` has at most kMaxBusGroupIds entries.
std::optional<std::string> check_group(GVariant* args, size_t index, const char* what) {
  GVariant* group = g_variant_get_child_value(args, index);
  gsize count = g_variant_n_children(group);
  g_variant_unref(group);
  if (count > kMaxBusGroupIds) return too_many(what, kMaxBusGroupIds);
  return std::nullopt;
}

bool has_type(GVariant* args, const char* type) {
  // A null `args` counts as a mismatch, and a matching type guarantees that the child indexes read
  // later exist with the expected shapes.
  return args != nullptr && g_variant_is_of_type(args, G_VARIANT_TYPE(type));
}

}  // namespace

std::optional<std::string> refuse_menu_call(std::string_view method, GVariant* args) {
  // This size cap applies to every method, including ones with no further checks.
  if (args != nullptr && g_variant_get_size(args) > kMaxBusCallBytes) {
    return "a call larger than " + std::to_string(kMaxBusCallBytes) + " bytes";
  }
  // For GetLayout, "(iias)" puts the property-name array at index 2.
  if (method == "GetLayout" && has_type(args, "(iias)")) return check_names(args, 2);
  if (method == "GetGroupProperties" && has_type(args, "(aias)")) {
    // The id count is checked before any names are read.
    if (auto refusal = check_group(args, 0, "ids")) return refusal;
    return check_names(args, 1);
  }
  if (method == "GetProperty" && has_type(args, "(is)")) return check_name(args, 1);
  if (method == "Event" && has_type(args, "(isvu)")) return check_name(args, 1);
  if (method == "EventGroup" && has_type(args, "(a(isvu))")) {
    if (auto refusal = check_group(args, 0, "events")) return refusal;
    // Each event is "(isvu)", whose string name sits at index 1.
    GVariant* events = g_variant_get_child_value(args, 0);
    std::optional<std::string> refusal;
    gsize count = g_variant_n_children(events);
    for (gsize i = 0; !refusal && i < count; ++i) {
      GVariant* event = g_variant_get_child_value(events, i);
      refusal = check_name(event, 1);
      g_variant_unref(event);
    }
    g_variant_unref(events);
    return refusal;
  }
  if (method == "AboutToShowGroup" && has_type(args, "(ai)")) return check_group(args, 0, "ids");
  // Unknown methods and unexpected argument types are not refused here.
  return std::nullopt;
}

}  // namespace platform

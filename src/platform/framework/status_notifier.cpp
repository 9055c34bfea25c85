// The StatusNotifierItem and its dbusmenu, on GIO's D-Bus.
#include "platform/framework/status_notifier.h"

#include <gio/gio.h>
#include <unistd.h>

#include <string_view>

#include "platform/framework/bus_limits.h"

namespace platform {

namespace {

// The two object paths that start exports. The Menu property hands kMenuPath to hosts, so the menu
// object must be registered at this same path.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// The watcher's well-known name serves two roles: the name that start watches and the interface of
// the RegisterStatusNotifierItem call. Only its object path differs.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// on_method_call and on_get_property compare against kItemInterface to route a call. Anything that
// is not the item interface goes to the menu handlers.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Each exported object gets one of these two interfaces. GIO checks an incoming call's argument
// signature against this description before the vtable sees it, which is why the handlers unpack
// their arguments with fixed formats.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
  </interface>
</node>)xml";

// The XML is parsed on the first call and the result is kept for the life of the process, so
// repeated starts share one parse.
GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// dbusmenu reads "_" as the mark of an access key; a plain underscore is doubled.
std::string menu_label(std::string_view label) {
  // Other characters are copied unchanged. For example, "Save_As" becomes "Save__As", and an empty
  // label stays empty.
  std::string out;
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Builds a new floating empty a(iiay) on each call, so a property reply or a builder can consume
// it.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Each 4-byte pixel R,G,B,A is rewritten as A,R,G,B. For example, bytes 10 20 30 255 become 255 10
// 20 30. The output has the input's size. A trailing group of fewer than 4 bytes is not copied and
// stays zero, so 6 input bytes give 4 rearranged bytes and then 0 0.
std::vector<uint8_t> argb32_network_order(const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> argb(rgba.size());
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    argb[i] = rgba[i + 3];
    argb[i + 1] = rgba[i];
    argb[i + 2] = rgba[i + 1];
    argb[i + 3] = rgba[i + 2];
  }
  return argb;
}

// Every GIO callback in this file receives a raw pointer to this State. It must therefore outlive
// the exported objects, the name watch and any pending registration call, all of which its
// destructor ends.
struct StatusNotifierItem::State {
  StatusNotifierSettings settings;
  GDBusConnection* bus = nullptr;
  // Passed to each RegisterStatusNotifierItem call, so the destructor can cancel replies that are
  // still outstanding.
  GCancellable* cancellable = g_cancellable_new();
  std::string name;
  std::string watcher_owner;  // the watcher the item was last registered with
  // The ids returned by g_dbus_connection_register_object. A value of 0 means nothing is
  // registered, and the destructor then skips that object.
  guint item_object = 0;
  guint menu_object = 0;
  guint watch = 0;
  // registered is the last answer. reported records whether on_registered has been called at all,
  // so the first answer is passed on even when it is false.
  bool registered = false;
  bool reported = false;
  // The sunk IconPixmap array, owned here and released in the destructor.
  GVariant* pixmap = nullptr;

  // Calls on_registered on the first call, then only on a change. Trace: a vanish before any
  // answer reports false; a second vanish reports nothing; a successful registration then reports
  // true.
  void set_registered(bool now) {
    bool changed = !reported || registered != now;
    registered = now;
    reported = true;
    if (changed && settings.on_registered) settings.on_registered(now);
  }

  // --- the item ---------------------------------------------------------------

  GVariant* item_property(std::string_view name) const {
    // Returns a new value, or null for an unknown name, which on_get_property turns into
    // UnknownProperty. Only Id, Title, IconName, the tooltip text and the pixmap come from
    // settings; the rest are fixed.
    auto text = [](const std::string& value) { return g_variant_new_string(value.c_str()); };
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return text(settings.id);
    if (name == "Title") return text(settings.title);
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    // Each read gets its own reference, because the caller takes ownership of the value returned.
    if (name == "IconPixmap") return g_variant_ref(pixmap);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    if (name == "ToolTip") {
      // settings.tooltip fills the third field of the tuple; the icon name, the pixmaps and the
      // last string are left empty.
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), settings.tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    if (name == "IconName") return text(settings.icon_name);
    if (name == "IconThemePath" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    return nullptr;
  }

  void item_call(std::string_view method, GVariant* args, GDBusMethodInvocation* invocation) {
    // The empty reply goes first, so the host is answered whether or not a handler is set and
    // before on_request runs.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Scroll carries (is), not (ii), so it must leave before the unpacking below. Activate,
    // SecondaryActivate and ContextMenu all carry two ints.
    if (method == "Scroll" || !settings.on_request) return;
    gint32 x = 0, y = 0;
    g_variant_get(args, "(ii)", &x, &y);
    if (method == "Activate") settings.on_request(StatusNotifierRequest::Activate, x, y);
    if (method == "ContextMenu") settings.on_request(StatusNotifierRequest::ContextMenu, x, y);
    if (method == "SecondaryActivate") settings.on_request(StatusNotifierRequest::SecondaryActivate, x, y);
  }

  // --- the menu: the root is 0, entry i is i + 1 --------------------------------

  bool known(gint32 id) const { return id >= 0 && static_cast<size_t>(id) <= settings.menu.size(); }

  // The properties of `id`, only those named in `wanted` when it is not empty.
  GVariant* entry_properties(gint32 id, const char** wanted) const {
    // A null or empty list means every property. Otherwise the name must appear in the list; for
    // example, {"label", nullptr} yields only label.
    auto asked = [wanted](const char* name) {
      if (wanted == nullptr || wanted[0] == nullptr) return true;
      for (const char** w = wanted; *w != nullptr; ++w) {
        if (std::string_view(*w) == name) return true;
      }
      return false;
    };
    // The dictionary is returned floating, so callers either embed it with "@" or sink it.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    // The root carries only children-display, which marks it as having children. Entries carry
    // label, enabled and a visible that is always true. The index id - 1 is not checked here, so
    // callers pass only ids that known accepts.
    if (id == 0) {
      if (asked("children-display")) g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
      // Entry ids are offset by one; for example, id 1 reads menu[0].
      const StatusNotifierEntry& entry = settings.menu[static_cast<size_t>(id) - 1];
      if (asked("label")) {
        g_variant_builder_add(&builder, "{sv}", "label", g_variant_new_string(menu_label(entry.label).c_str()));
      }
      if (asked("enabled")) g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(entry.enabled));
      if (asked("visible")) g_variant_builder_add(&builder, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&builder);
  }

  GVariant* layout(gint32 id, gint32 depth, const char** wanted) const {
    // Only the root ever lists children; entries are leaves. A depth of 0 gives the root no
    // children. Any other depth, including -1, lists every entry, each built with depth - 1, which
    // has no effect on a leaf.
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (size_t i = 1; i <= settings.menu.size(); ++i) {
        g_variant_builder_add(&children, "v", layout(static_cast<gint32>(i), depth - 1, wanted));
      }
    }
    // Passing &children ends that builder inside g_variant_new.
    return g_variant_new("(i@a{sv}av)", id, entry_properties(id, wanted), &children);
  }

  void entry_event(gint32 id, const char* event) const {
    // Only a "clicked" event on an existing entry reaches on_entry. The handler gets the entry's
    // string id, not its number. Any other event, or a click on the root, is dropped.
    if (id <= 0 || !known(id) || std::string_view(event) != "clicked" || !settings.on_entry) return;
    settings.on_entry(settings.menu[static_cast<size_t>(id) - 1].id);
  }

  GVariant* menu_property(std::string_view name) const {
    // null for an unknown name, which becomes UnknownProperty in on_get_property.
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  void menu_call(std::string_view method, GVariant* args, GDBusMethodInvocation* invocation) {
    // refuse_menu_call screens the call by method and arguments first. A refused call gets
    // LimitsExceeded with the refusal's text, and nothing else runs.
    if (auto refusal = refuse_menu_call(method, args)) {
      g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                                                    refusal->c_str());
      return;
    }
    auto unknown = [invocation](gint32 id) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no menu entry with id %d", id);
    };
    if (method == "GetLayout") {
      gint32 parent = 0, depth = 0;
      const char** wanted = nullptr;
      // "^a&s" allocates only the pointer array; the strings are borrowed from args. That is why a
      // single g_free releases it once the layout is built. The reply's revision is fixed at 1,
      // and this file emits no LayoutUpdated.
      g_variant_get(args, "(ii^a&s)", &parent, &depth, &wanted);
      if (known(parent)) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", 1u, layout(parent, depth, wanted)));
      } else {
        unknown(parent);
      }
      g_free(wanted);
    } else if (method == "GetGroupProperties") {
      GVariant* ids = g_variant_get_child_value(args, 0);
      const char** wanted = nullptr;
      g_variant_get_child(args, 1, "^a&s", &wanted);
      gsize count = 0;
      // The ids are read in place from the ids value, so that reference is held until the builder
      // is done.
      const gint32* id_list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      auto add = [&](gint32 id) { g_variant_builder_add(&out, "(i@a{sv})", id, entry_properties(id, wanted)); };
      // An empty id list means every id. The loop runs from 0 while known holds, so three entries
      // give 0, 1, 2 and 3. In a non-empty list, unknown ids are skipped without an error.
      if (count == 0) {
        for (gint32 id = 0; known(id); ++id) add(id);
      }
      for (gsize i = 0; i < count; ++i) {
        if (known(id_list[i])) add(id_list[i]);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
      g_variant_unref(ids);
      g_free(wanted);
    } else if (method == "GetProperty") {
      gint32 id = 0;
      const char* name = nullptr;
      g_variant_get(args, "(i&s)", &id, &name);
      // Asking for this one name lets the lookup find it or nothing. For example, "label" on the
      // root gives an empty dictionary and then the error below.
      const char* only[] = {name, nullptr};
      GVariant* props = known(id) ? entry_properties(id, only) : nullptr;
      GVariant* value = props != nullptr ? g_variant_lookup_value(props, name, nullptr) : nullptr;
      // Sinking and then releasing frees the floating dictionary. The value found by the lookup
      // holds its own reference, which is dropped after the reply.
      if (props != nullptr) g_variant_unref(g_variant_ref_sink(props));
      if (value != nullptr) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
      } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "menu entry %d has no property %s", id, name);
      }
    } else if (method == "Event") {
      gint32 id = 0;
      const char* event = nullptr;
      // The data and timestamp are skipped by passing null pointers.
      g_variant_get(args, "(i&svu)", &id, &event, nullptr, nullptr);
      if (!known(id)) {
        unknown(id);
        return;
      }
      // The name is copied so it stays usable after the reply gives up the invocation. The host is
      // answered before on_entry runs.
      std::string what = event;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      entry_event(id, what.c_str());
    } else if (method == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(args, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      // Every event on a known id is kept with its name copied. entry_event filters out non-clicks
      // after the reply. Unknown ids become idErrors.
      std::vector<std::pair<gint32, std::string>> clicks;
      gint32 id = 0;
      const char* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (known(id)) {
          clicks.emplace_back(id, event);
        } else {
          g_variant_builder_add(&errors, "i", id);
        }
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      for (const auto& [clicked, what] : clicks) entry_event(clicked, what.c_str());
    } else if (method == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(args, "(i)", &id);
      if (known(id)) {
        // needUpdate is always false; the menu is served as it was built.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
      } else {
        unknown(id);
      }
    } else if (method == "AboutToShowGroup") {
      GVariantIter* ids = nullptr;
      g_variant_get(args, "(ai)", &ids);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      while (g_variant_iter_next(ids, "i", &id)) {
        if (!known(id)) g_variant_builder_add(&errors, "i", id);
      }
      g_variant_iter_free(ids);
      // A null builder for "ai" gives an empty updatesNeeded. Only unknown ids are reported, in
      // idErrors.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai@ai)", nullptr, g_variant_builder_end(&errors)));
    }
  }

  // --- the watcher ----------------------------------------------------------------

  void register_with(const char* owner) {
    // The owner is stored before the call, so watcher_appeared can tell a repeat of the same
    // watcher from a new one. A reply sets registered to true and an error sets it to false. A
    // cancelled call touches nothing, because cancellation comes from the destructor and the State
    // may be gone.
    watcher_owner = owner;
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply != nullptr) g_variant_unref(reply);
          bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          if (error != nullptr) g_error_free(error);
          if (!cancelled) static_cast<State*>(data)->set_registered(reply != nullptr);
        },
        this);
  }

  static void watcher_appeared(GDBusConnection*, const char*, const char* owner, gpointer data) {
    auto* state = static_cast<State*>(data);
    // A watcher already holding the item under the same owner is left alone. A new owner, such as
    // a restarted watcher, gets the item registered again.
    if (state->registered && state->watcher_owner == owner) return;
    state->register_with(owner);
  }

  static void watcher_vanished(GDBusConnection*, const char*, gpointer data) {
    auto* state = static_cast<State*>(data);
    // The owner is cleared so that a watcher reappearing under the old owner still registers the
    // item.
    state->watcher_owner.clear();
    state->set_registered(false);
  }

  ~State() {
    // Cancelling first stops pending registration replies from reaching this State. Unwatching
    // stops appear and vanish callbacks. The objects are unregistered before the bus reference
    // goes, since their user data is this.
    g_cancellable_cancel(cancellable);
    if (watch != 0) g_bus_unwatch_name(watch);
    if (bus != nullptr) {
      if (item_object != 0) g_dbus_connection_unregister_object(bus, item_object);
      if (menu_object != 0) g_dbus_connection_unregister_object(bus, menu_object);
      g_object_unref(bus);
    }
    g_object_unref(cancellable);
    if (pixmap != nullptr) g_variant_unref(pixmap);
  }
};

namespace {

using State = StatusNotifierItem::State;

void on_method_call(GDBusConnection*, const char*, const char*, const char* interface, const char* method,
                    GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
  // Both exported objects share this vtable and State, so the interface name alone picks the
  // handler.
  auto* state = static_cast<State*>(data);
  if (std::string_view(interface) == kItemInterface) {
    state->item_call(method, args, invocation);
  } else {
    state->menu_call(method, args, invocation);
  }
}

GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char* interface, const char* name,
                          GError** error, gpointer data) {
  // A null from either property function becomes an UnknownProperty error, and null is returned as
  // GIO requires on error.
  auto* state = static_cast<State*>(data);
  GVariant* value = std::string_view(interface) == kItemInterface ? state->item_property(name)
                                                                  : state->menu_property(name);
  if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

// There is no set_property handler, matching the read-only properties in the introspection.
const GDBusInterfaceVTable kVTable = {on_method_call, on_get_property, nullptr, {}};

// Takes the item's well-known name; the connection's unique name when it is taken.
std::string own_name(GDBusConnection* bus) {
  // For example, process 4242 asks for "org.kde.StatusNotifierItem-4242-1". The call is
  // synchronous. Any answer other than 1, or no reply at all, falls back to the connection's
  // unique name.
  std::string wanted = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", wanted.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  guint32 answer = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  return answer == 1 ? wanted : g_dbus_connection_get_unique_name(bus);
}

}  // namespace

// Private, so the only way to get an item is start.
StatusNotifierItem::StatusNotifierItem(std::unique_ptr<State> state) : state_(std::move(state)) {}

StatusNotifierItem::~StatusNotifierItem() = default;

// False until the watcher's first answer arrives through register_with.
bool StatusNotifierItem::registered() const { return state_->registered; }

std::unique_ptr<StatusNotifierItem> StatusNotifierItem::start(StatusNotifierSettings settings) {
  // With no session bus, start returns null and nothing is exported.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  // The State owns the bus reference from here. An early return below destroys the State, which
  // releases the reference.
  auto state = std::make_unique<State>();
  state->bus = bus;
  // g_variant_new_fixed_array copies the bytes, so argb can go when the lambda returns.
  auto pixmap = [](uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
    std::vector<uint8_t> argb = argb32_network_order(rgba);
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    return g_variant_new("(ii@ay)", static_cast<gint32>(width), static_cast<gint32>(height), bytes);
  };
  // The base picture comes first, then the larger ones in the order given. The array is sunk so
  // that the State owns it.
  std::vector<GVariant*> pixmaps{pixmap(settings.width, settings.height, settings.rgba)};
  for (const auto& larger : settings.larger) pixmaps.push_back(pixmap(larger.width, larger.height, larger.rgba));
  state->pixmap = g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("(iiay)"), pixmaps.data(), pixmaps.size()));
  // Moved only after the pixmaps are built, since those read settings' pixels.
  state->settings = std::move(settings);

  GDBusNodeInfo* info = introspection();
  // The raw state.get() stays valid because the State is only ever moved as a unique_ptr, never
  // relocated.
  state->item_object = g_dbus_connection_register_object(bus, kItemPath, g_dbus_node_info_lookup_interface(info, kItemInterface),
                                                         &kVTable, state.get(), nullptr, nullptr);
  state->menu_object = g_dbus_connection_register_object(bus, kMenuPath, g_dbus_node_info_lookup_interface(info, kMenuInterface),
                                                         &kVTable, state.get(), nullptr, nullptr);
  // On failure the State's destructor unregisters whichever object did succeed.
  if (state->item_object == 0 || state->menu_object == 0) return nullptr;
  // The name is taken after both objects are exported, so they already exist when the name appears
  // on the bus.
  state->name = own_name(bus);
  // The watch comes last because its appeared callback registers with name, which must be set. Its
  // callbacks run on the calling thread's default main context.
  state->watch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, State::watcher_appeared,
                                                State::watcher_vanished, state.get(), nullptr);
  return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(state)));
}

}  // namespace platform

"""A StatusNotifier host of our own on a test desktop's private session bus.

It owns the watcher name, records the items that register, reads their properties and menus and calls
their methods, as a panel does. Its bus connection serves calls on a thread of its own, so that the test
can make blocking calls at the same time.
"""
import threading
import time

from gi.repository import Gio, GLib

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in" name="service"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in" name="service"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>"""


class StatusNotifierHost:
    """The watcher and a host on the bus at `address` while inside `with`; gone, as a crashed panel is, after."""

    def __init__(self, address):
        self.address = address
        self.items = []  # (bus name, object path) in the order they registered
        self.registrations = 0
        self._lock = threading.Lock()
        self._ready = threading.Event()
        self._failure = None

    def __enter__(self):
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        self._ready.wait(60)
        if self._failure or not self._ready.is_set():
            raise RuntimeError(f"the test host did not start: {self._failure}")
        return self

    def __exit__(self, *exc):
        self.go_away()
        return False

    def go_away(self):
        """Drops the connection: the watcher name vanishes from the bus at once."""
        if self._thread is None:
            return
        self.connection.close_sync(None)
        self._context.invoke_full(GLib.PRIORITY_DEFAULT, self._loop.quit)
        self._thread.join(10)
        self._thread = None

    def _serve(self):
        try:
            self._context = GLib.MainContext()
            self._context.push_thread_default()
            self._loop = GLib.MainLoop(self._context)
            flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                     Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
            self.connection = Gio.DBusConnection.new_for_address_sync(self.address, flags, None, None)
            info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
            self.connection.register_object(WATCHER_PATH, info, self._method_call, self._get_property, None)
            reply = self._bus_call("RequestName", GLib.Variant("(su)", (WATCHER_NAME, 4)))
            if reply[0] != 1:
                raise RuntimeError(f"the watcher name is taken (RequestName answered {reply[0]})")
        except Exception as error:  # reported by __enter__
            self._failure = error
            self._ready.set()
            return
        self._ready.set()
        self._loop.run()

    def _bus_call(self, method, args):
        return self.connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         method, args, None, Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def _method_call(self, connection, sender, path, interface, method, args, invocation):
        if method == "RegisterStatusNotifierItem":
            service = args.unpack()[0]
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            with self._lock:
                self.registrations += 1
                if item not in self.items:
                    self.items.append(item)
        invocation.return_value(None)

    def _get_property(self, connection, sender, path, interface, name):
        with self._lock:
            if name == "RegisteredStatusNotifierItems":
                return GLib.Variant("as", [f"{bus}{path}" for bus, path in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    # --- what a panel does with a registered item -------------------------------------

    def wait_for_item(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self._lock:
                if self.items:
                    return self.items[0]
            time.sleep(0.1)
        raise TimeoutError("no item registered with the watcher")

    def _call(self, bus, path, interface, method, args, reply_type=None):
        reply = self.connection.call_sync(bus, path, interface, method, args,
                                          GLib.VariantType(reply_type) if reply_type else None,
                                          Gio.DBusCallFlags.NONE, 10000, None)
        return reply.unpack() if reply is not None else None

    def item_properties(self):
        bus, path = self.wait_for_item()
        return self._call(bus, path, "org.freedesktop.DBus.Properties", "GetAll",
                          GLib.Variant("(s)", (ITEM_INTERFACE,)), "(a{sv})")[0]

    def call_item(self, method, x=0, y=0):
        """Activate, ContextMenu or SecondaryActivate at the screen point (x, y)."""
        bus, path = self.wait_for_item()
        self._call(bus, path, ITEM_INTERFACE, method, GLib.Variant("(ii)", (x, y)))

    def menu_path(self):
        return self.item_properties()["Menu"]

    def menu_layout(self):
        """The whole layout as (revision, (id, properties, children)), children in the same form."""
        bus, _ = self.wait_for_item()
        return self._call(bus, self.menu_path(), MENU_INTERFACE, "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")

    def menu_properties(self):
        bus, _ = self.wait_for_item()
        return self._call(bus, self.menu_path(), "org.freedesktop.DBus.Properties", "GetAll",
                          GLib.Variant("(s)", (MENU_INTERFACE,)), "(a{sv})")[0]

    def menu_entries(self):
        """The root's children as (id, label) pairs, in menu order."""
        _, (_, _, children) = self.menu_layout()
        return [(child[0], child[1].get("label")) for child in children]

    def click_menu_entry(self, entry_id):
        bus, _ = self.wait_for_item()
        self._call(bus, self.menu_path(), MENU_INTERFACE, "Event",
                   GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("s", ""), 0)))

"""The real binary's tray as a StatusNotifierItem under a host of our own, and with no tray host at all."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from app_process import IDENTIFIER, TRAY_NAME, App, covering_window, descendants, kill_all, survivors, wait_until  # noqa: E402
from desktop import Desktop  # noqa: E402
from sni_host import StatusNotifierHost  # noqa: E402

from gi.repository import GLib  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
SIDECAR = sys.argv.pop(1) if len(sys.argv) > 1 else None
ICON = os.path.join(os.path.dirname(__file__), "..", "..", "icons", "icon-{size}x{size}.rgba")
MISSING = "[zorla-desktop] No tray host is running"
CLICK = (900, 12)  # where a panel reports the click; the menu opens there


def argb_network_order(rgba):
    out = bytearray()
    for i in range(0, len(rgba), 4):
        r, g, b, a = rgba[i:i + 4]
        out += bytes((a, r, g, b))
    return bytes(out)


def entry_id(host, label):
    return next(i for i, text in host.menu_entries() if text == label)


def missing_lines(app):
    return [line for line in app.lines() if line.startswith(MISSING)]


class StatusNotifierTest(unittest.TestCase):
    def test_item_properties_and_menu_layout(self):
        with Desktop(window_manager=True) as desktop, StatusNotifierHost(desktop.bus_address) as host:
            app = App(desktop, BINARY)
            try:
                props = host.item_properties()
                pixmaps = props["IconPixmap"]
                self.assertEqual([(w, h) for w, h, _ in pixmaps], [(16, 16), (32, 32), (48, 48)])
                for (_, _, pixels), size in zip(pixmaps, (16, 32, 48)):
                    with open(ICON.format(size=size), "rb") as f:
                        self.assertEqual(bytes(pixels), argb_network_order(f.read()), f"the {size}-pixel pixmap")
                self.assertEqual(props["IconName"], IDENTIFIER)
                self.assertEqual(props["ToolTip"], ("", [], TRAY_NAME, ""))
                self.assertEqual(len(TRAY_NAME.encode()), 45)
                self.assertEqual(props["Title"], TRAY_NAME)
                self.assertEqual(props["Id"], "main-tray")
                self.assertEqual(props["Category"], "ApplicationStatus")
                self.assertEqual(props["Status"], "Active")
                self.assertFalse(props["ItemIsMenu"], "a host would never send Activate for a left click")
                self.assertEqual(host.menu_properties()["Version"], 3)

                _, (root_id, root, children) = host.menu_layout()
                self.assertEqual((root_id, root.get("children-display")), (0, "submenu"))
                self.assertEqual([c[1].get("label") for c in children], ["Show Zorla", "Quit"])
                for child_id, entry, grandchildren in children:
                    self.assertNotEqual(child_id, 0)
                    self.assertTrue(entry.get("enabled", True) and entry.get("visible", True))
                    self.assertEqual(entry.get("type", "standard"), "standard", "a separator in the menu")
                    self.assertNotIn("icon-name", entry)
                    self.assertNotIn("shortcut", entry)
                    self.assertNotIn("children-display", entry)
                    self.assertEqual(grandchildren, [])
                self.assertEqual(host.registrations, 1)
                self.assertEqual(missing_lines(app), [])
            finally:
                app.finish()

    def test_clicks_and_menu_entries(self):
        with Desktop(window_manager=True) as desktop, StatusNotifierHost(desktop.bus_address) as host:
            app = App(desktop, BINARY)
            try:
                host.wait_for_item()
                self.assertTrue(app.wait_shown_and_focused())

                host.call_item("Activate", *CLICK)
                self.assertTrue(app.wait_visible(False), "Activate did not hide the visible window")
                self.assertTrue(app.wait_menu(True), "Activate did not open the menu")
                app.close_menu()
                host.call_item("Activate", *CLICK)
                self.assertTrue(app.wait_shown_and_focused(), "Activate did not show and focus the hidden window")
                self.assertTrue(app.wait_menu(True), "Activate did not open the menu")
                app.close_menu()

                host.call_item("ContextMenu", *CLICK)
                self.assertTrue(app.wait_menu(True), "ContextMenu did not open the menu")
                self.assertTrue(app.visible(), "ContextMenu changed the window")
                app.close_menu()

                host.call_item("SecondaryActivate", *CLICK)
                time.sleep(0.7)
                self.assertFalse(app.menu_open(), "SecondaryActivate opened the menu")
                host.call_item("ContextMenu", *CLICK)  # its menu opens only once SecondaryActivate has been handled
                app.close_menu()
                self.assertTrue(app.visible() and app.focused(), "SecondaryActivate changed the window")

                # A visible window under another one: "Show Zorla" brings it to the front, Activate hides it.
                with covering_window(desktop) as cover:
                    self.assertTrue(wait_until(lambda: not app.focused()), "the covering window took no focus")
                    host.click_menu_entry(entry_id(host, "Show Zorla"))
                    self.assertTrue(app.wait_shown_and_focused(), "Show Zorla did not focus a covered window")
                    desktop.xdotool("windowactivate", "--sync", cover, check=False)
                    self.assertTrue(wait_until(lambda: not app.focused()))
                    host.call_item("Activate", *CLICK)
                    self.assertTrue(app.wait_visible(False), "Activate did not hide a covered window")
                    app.close_menu()

                host.click_menu_entry(entry_id(host, "Show Zorla"))
                self.assertTrue(app.wait_shown_and_focused(), "Show Zorla did not show and focus the hidden window")
                self.assertFalse(app.menu_open())

                desktop.xdotool("windowminimize", app.window)
                self.assertTrue(wait_until(lambda: app.wm_state() is None), "minimising did not hide the window")
                host.click_menu_entry(entry_id(host, "Show Zorla"))
                self.assertTrue(app.wait_shown_and_focused(), "Show Zorla did not bring a minimised window back")
                self.assertEqual(app.wm_state(), "Normal")
                self.assertIsNone(app.process.poll())
            finally:
                app.finish()

    def test_quit_entry_kills_the_sidecar_tree(self):
        with Desktop(window_manager=True) as desktop, StatusNotifierHost(desktop.bus_address) as host:
            app = App(desktop, BINARY, sidecar=SIDECAR, SIDECAR_CHILDREN="2")
            tree = []
            try:
                pid = app.sidecar_pid()
                app.wait_for_line("Navigated webview to sidecar UI")
                # The substitute starts its descendants once it listens, so they may still be on their way.
                self.assertTrue(wait_until(lambda: len(descendants(pid)) == 2))
                tree = [pid] + descendants(pid)
                try:
                    host.click_menu_entry(entry_id(host, "Quit"))
                except GLib.Error:
                    pass  # the process may end before its answer leaves
                self.assertEqual(app.process.wait(120), 0)
                self.assertIn(f"[zorla-desktop] Killing sidecar (PID {pid})", app.lines())
                self.assertEqual(survivors(tree), [])
            finally:
                app.finish()
                kill_all(tree)

    def test_host_going_away_falls_back_to_xembed(self):
        with Desktop(window_manager=True, tray=True) as desktop, StatusNotifierHost(desktop.bus_address) as host:
            app = App(desktop, BINARY)
            try:
                host.wait_for_item()
                time.sleep(1)
                self.assertEqual(desktop.find_windows(TRAY_NAME), [], "an XEmbed icon beside the item")
                host.call_item("Activate", *CLICK)
                self.assertTrue(app.wait_visible(False))
                app.close_menu()

                host.go_away()
                self.assertTrue(wait_until(lambda: bool(desktop.find_windows(TRAY_NAME))),
                                "no XEmbed icon after the watcher went away")
                time.sleep(0.5)
                self.assertFalse(app.visible(), "the window came back although a tray still shows the icon")
                app.tray_click(1)
                self.assertTrue(app.wait_shown_and_focused(), "the XEmbed icon did not bring the window back")
                self.assertTrue(app.wait_menu(True))
                app.close_menu()
                self.assertEqual(missing_lines(app), [])
            finally:
                app.finish()

    def test_host_going_away_shows_the_window(self):
        with Desktop(window_manager=True) as desktop, StatusNotifierHost(desktop.bus_address) as host:
            app = App(desktop, BINARY)
            try:
                host.wait_for_item()
                host.call_item("Activate", *CLICK)
                self.assertTrue(app.wait_visible(False))
                app.close_menu()
                host.go_away()
                self.assertTrue(app.wait_visible(True), "the hidden window stayed hidden with no tray left")
                self.assertTrue(wait_until(lambda: len(missing_lines(app)) == 1), app.lines())
                assert_minimise_keeps_the_window(self, desktop, app)
            finally:
                app.finish()


def assert_minimise_keeps_the_window(test, desktop, app):
    desktop.xdotool("windowminimize", app.window)
    test.assertTrue(wait_until(lambda: app.wm_state() != "Normal"), "the window was not minimised")
    time.sleep(1)
    test.assertEqual(app.wm_state(), "Iconic", "minimising hid the window into a missing tray")


class MenuCallBoundsTest(unittest.TestCase):
    def test_a_call_beyond_the_bounds_is_refused_at_once_and_the_menu_still_answers(self):
        with Desktop(window_manager=True) as desktop, StatusNotifierHost(desktop.bus_address) as host:
            app = App(desktop, BINARY)
            try:
                bus, _ = host.wait_for_item()
                path = host.menu_path()
                click = (1, "clicked", GLib.Variant("s", ""), 0)
                calls = [
                    ("EventGroup", GLib.Variant("(a(isvu))", ([(100000 + i, "clicked", GLib.Variant("s", ""), 0)
                                                                for i in range(100000)],)),
                     "a call larger than 65536 bytes"),
                    ("EventGroup", GLib.Variant("(a(isvu))", ([click] * 257,)),
                     "too many events in one call (at most 256)"),
                    ("AboutToShowGroup", GLib.Variant("(ai)", (list(range(257)),)),
                     "too many ids in one call (at most 256)"),
                    ("GetProperty", GLib.Variant("(is)", (1, "p" * (10 << 20))), "a call larger than 65536 bytes"),
                    ("GetProperty", GLib.Variant("(is)", (1, "p" * 65)), "a name longer than 64 bytes"),
                ]
                for method, args, text in calls:
                    with self.subTest(method=method, text=text):
                        with self.assertRaises(GLib.Error) as raised:
                            host._call(bus, path, "com.canonical.dbusmenu", method, args)
                        message = raised.exception.message
                        # Compared whole but shown cut: an echoing error would be megabytes long.
                        self.assertTrue(message == "GDBus.Error:org.freedesktop.DBus.Error.LimitsExceeded: " + text,
                                        message[:200])
                # Within the bounds the menu answers as before.
                self.assertEqual([label for _, label in host.menu_entries()], ["Show Zorla", "Quit"])
                self.assertEqual(missing_lines(app), [])
            finally:
                app.finish()


class NoTrayTest(unittest.TestCase):
    def test_no_tray_host_keeps_the_window_reachable(self):
        with Desktop(window_manager=True) as desktop:
            app = App(desktop, BINARY)
            try:
                self.assertTrue(wait_until(lambda: len(missing_lines(app)) == 1), app.lines())
                assert_minimise_keeps_the_window(self, desktop, app)
                self.assertEqual(len(missing_lines(app)), 1)
            finally:
                app.finish()

    def test_xembed_tray_going_away_shows_the_window(self):
        with Desktop(window_manager=True, tray=True) as desktop:
            app = App(desktop, BINARY)
            try:
                app.wait_tray_icon()
                app.tray_click(1)
                self.assertTrue(app.wait_visible(False))
                app.close_menu()
                self.assertEqual(missing_lines(app), [])
                desktop.stop_tray()
                self.assertTrue(app.wait_visible(True), "the hidden window stayed hidden with no tray left")
                self.assertTrue(wait_until(lambda: len(missing_lines(app)) == 1), app.lines())
                assert_minimise_keeps_the_window(self, desktop, app)
            finally:
                app.finish()


if __name__ == "__main__":
    unittest.main()

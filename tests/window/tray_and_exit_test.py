"""The real binary with a tray host: tray clicks, the tray menu, minimising, closing and quitting."""
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from app_process import TRAY_NAME, App, covering_window, descendants, kill_all, logged, survivors, wait_until  # noqa: E402
from desktop import Desktop  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
SIDECAR = sys.argv.pop(1) if len(sys.argv) > 1 else None


class TrayTest(unittest.TestCase):
    def test_tray_clicks_menu_and_minimise(self):
        with Desktop(window_manager=True, tray=True) as desktop:
            app = App(desktop, BINARY)
            try:
                app.wait_tray_icon()
                app.tray_click(1)
                self.assertTrue(app.wait_visible(False), "a left click did not hide the window")
                self.assertTrue(app.wait_menu(True), "a left release did not open the menu")
                app.close_menu()
                app.tray_click(1)
                self.assertTrue(app.wait_shown_and_focused(), "a left click did not show and focus the window")
                self.assertTrue(app.wait_menu(True), "a left release did not open the menu")
                app.close_menu()

                x, y = app.tray_point()
                desktop.xdotool("mousemove", str(x), str(y))
                desktop.xdotool("mousedown", "1")
                time.sleep(1)
                self.assertTrue(app.visible(), "pressing without releasing changed the window")
                self.assertFalse(app.menu_open(), "pressing without releasing opened the menu")
                desktop.xdotool("mouseup", "1")
                self.assertTrue(app.wait_visible(False), "the release did not hide the window")
                app.close_menu()
                app.tray_click(1)
                self.assertTrue(app.wait_visible(True))
                app.close_menu()

                app.tray_click(3)
                self.assertTrue(app.wait_menu(True), "a right release did not open the menu")
                self.assertTrue(app.visible(), "a right click changed the window")
                app.close_menu()

                app.tray_click(2)
                self.assertFalse(app.menu_open(), "a middle click opened the menu")
                app.tray_click(3)  # its menu opens only once the middle click has been handled
                app.close_menu()
                self.assertTrue(app.visible() and app.focused(), "a middle click changed the window")

                with covering_window(desktop):
                    self.assertTrue(wait_until(lambda: not app.focused()), "the covering window took no focus")
                    app.choose_from_menu(1)  # "Show Zorla"
                    self.assertTrue(app.wait_shown_and_focused(), "Show Zorla did not focus a covered window")

                desktop.xdotool("windowminimize", app.window)
                self.assertTrue(app.wait_visible(False), "minimising did not hide the window")
                app.choose_from_menu(1)  # "Show Zorla"
                self.assertTrue(app.wait_shown_and_focused(), "Show Zorla did not bring the window back focused")
                self.assertIsNone(app.process.poll())
            finally:
                app.finish()

    def test_double_clicks_change_nothing(self):
        # A long double-click time makes the second press of each pair a double click however slow the machine.
        config = tempfile.mkdtemp()
        os.makedirs(os.path.join(config, "gtk-3.0"))
        with open(os.path.join(config, "gtk-3.0", "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-double-click-time=20000\n")
        with Desktop(window_manager=True, tray=True) as desktop:
            app = App(desktop, BINARY, XDG_CONFIG_HOME=config)
            try:
                x, y = app.tray_point()
                desktop.xdotool("mousemove", str(x), str(y))
                desktop.xdotool("click", "1")
                self.assertTrue(app.wait_visible(False))
                self.assertTrue(app.wait_menu(True))
                app.close_menu()
                desktop.xdotool("mousedown", "1")  # the double click
                time.sleep(1)
                self.assertFalse(app.visible(), "a double click showed the window")
                self.assertFalse(app.menu_open(), "a double click opened the menu")
                desktop.xdotool("mouseup", "1")  # a release like any other
                self.assertTrue(app.wait_shown_and_focused())
                app.close_menu()

                desktop.xdotool("click", "--repeat", "2", "--delay", "200", "2")
                time.sleep(1)
                self.assertFalse(app.menu_open(), "a middle double click opened the menu")
                app.tray_click(3)  # its menu opens only once the middle clicks have been handled
                app.close_menu()
                self.assertTrue(app.visible() and app.focused(), "a middle double click changed the window")
            finally:
                app.finish()

    def test_standard_error_holds_only_our_lines(self):
        # The XEmbed icon is embedded at every start; what goes wrong there shows up as a toolkit line, and not
        # at every start, so there are a few.
        with Desktop(window_manager=True, tray=True) as desktop:
            for run in range(4):
                app = App(desktop, BINARY)
                try:
                    self.assertTrue(wait_until(lambda: desktop.find_windows(TRAY_NAME)), "the icon was not embedded")
                    app.wait_for_line("get_setup_status called")  # the page is up, its web processes too
                    time.sleep(1)
                    app.close()
                    self.assertEqual(app.process.wait(120), 0)
                    foreign = [l for l in app.lines() if not l.startswith("[zorla-desktop] ")]
                    self.assertEqual(foreign, [], f"start {run + 1}")
                finally:
                    app.finish()


class ExitTest(unittest.TestCase):
    def start_with_sidecar(self, desktop):
        app = App(desktop, BINARY, sidecar=SIDECAR, SIDECAR_CHILDREN="2")
        pid = app.sidecar_pid()
        app.wait_for_line("Navigated webview to sidecar UI")
        # The substitute starts its descendants once it listens, so they may still be on their way.
        self.assertTrue(wait_until(lambda: len(descendants(pid)) == 2),
                        "the substitute sidecar did not start its two descendants")
        tree = [pid] + descendants(pid)
        return app, pid, tree

    def assert_tree_ended(self, tree):
        self.assertEqual(survivors(tree), [])

    def test_close_kills_the_sidecar_tree(self):
        with Desktop(window_manager=True, tray=True) as desktop:
            app, pid, tree = self.start_with_sidecar(desktop)
            try:
                self.assertTrue(wait_until(lambda: logged(app.request_log, "GET /")),
                                "the window never asked the sidecar for its interface")
                app.close()
                self.assertEqual(app.process.wait(120), 0)
                self.assertIn(f"[zorla-desktop] Killing sidecar on close (PID {pid})", app.lines())
                self.assert_tree_ended(tree)
            finally:
                app.finish()
                kill_all(tree)

    def test_quit_kills_the_sidecar_tree(self):
        with Desktop(window_manager=True, tray=True) as desktop:
            app, pid, tree = self.start_with_sidecar(desktop)
            try:
                app.choose_from_menu(2)  # "Quit"
                self.assertEqual(app.process.wait(120), 0)
                self.assertIn(f"[zorla-desktop] Killing sidecar (PID {pid})", app.lines())
                self.assert_tree_ended(tree)
            finally:
                app.finish()
                kill_all(tree)


if __name__ == "__main__":
    unittest.main()

"""The real binary with a tray host: tray clicks, the tray menu, minimising, closing and quitting."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from app_process import App, descendants, kill_all, logged, survivors, wait_until  # noqa: E402
from desktop import Desktop  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
SIDECAR = sys.argv.pop(1) if len(sys.argv) > 1 else None


class TrayTest(unittest.TestCase):
    def test_tray_clicks_menu_and_minimise(self):
        with Desktop(window_manager=True, tray=True) as desktop:
            app = App(desktop, BINARY)
            try:
                time.sleep(1)
                app.tray_click(1)
                self.assertTrue(app.wait_visible(False), "a left click did not hide the window")
                app.close_menu()
                app.tray_click(1)
                self.assertTrue(app.wait_visible(True), "a left click did not show the window")
                app.close_menu()

                x, y = app.tray_point()
                desktop.xdotool("mousemove", str(x), str(y))
                desktop.xdotool("mousedown", "1")
                time.sleep(1)
                self.assertTrue(app.visible(), "pressing without releasing changed the window")
                desktop.xdotool("mouseup", "1")
                self.assertTrue(app.wait_visible(False), "the release did not hide the window")
                app.close_menu()
                app.tray_click(1)
                self.assertTrue(app.wait_visible(True))
                app.close_menu()

                app.tray_click(3)
                time.sleep(0.5)
                self.assertTrue(app.visible(), "a right click changed the window")
                app.close_menu()

                desktop.xdotool("windowminimize", app.window)
                self.assertTrue(app.wait_visible(False), "minimising did not hide the window")
                app.choose_from_menu(1)  # "Show Zorla"
                self.assertTrue(app.wait_visible(True), "Show Zorla did not bring the window back")
                self.assertIsNone(app.process.poll())
            finally:
                app.finish()


class ExitTest(unittest.TestCase):
    def start_with_sidecar(self, desktop):
        app = App(desktop, BINARY, sidecar=SIDECAR, SIDECAR_CHILDREN="2")
        line = app.wait_for_line("Sidecar started (PID ")
        pid = int(line.rsplit("PID ", 1)[1].rstrip(")"))
        app.wait_for_line("Navigated webview to sidecar UI", timeout=60)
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
                self.assertEqual(app.process.wait(30), 0)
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
                self.assertEqual(app.process.wait(30), 0)
                self.assertIn(f"[zorla-desktop] Killing sidecar (PID {pid})", app.lines())
                self.assert_tree_ended(tree)
            finally:
                app.finish()
                kill_all(tree)


if __name__ == "__main__":
    unittest.main()

"""The real binary's window under a private X display: title, size, minimum size, the served page, and that it
keeps running."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from app_process import IDENTIFIER, App, wait_until  # noqa: E402
from desktop import Desktop  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None


class MainWindowTest(unittest.TestCase):
    def geometry(self, desktop, window):
        shell = dict(line.split("=") for line in desktop.xdotool("getwindowgeometry", "--shell", window).splitlines())
        return shell["WIDTH"], shell["HEIGHT"]

    def test_window_geometry_page_and_lifetime(self):
        with Desktop(window_manager=True) as desktop:
            app = App(desktop, BINARY, args=("--ignored", "arguments"))
            try:
                self.assertEqual(self.geometry(desktop, app.window), ("900", "700"))
                desktop.xdotool("windowsize", app.window, "100", "100")
                # The window manager and the toolkit settle the size in their own time.
                wait_until(lambda: self.geometry(desktop, app.window) == ("500", "400"))
                self.assertEqual(self.geometry(desktop, app.window), ("500", "400"))
                # The embedded page was served and its script runs: it asks for the setup status.
                app.wait_for_line("[zorla-desktop] get_setup_status called")
                time.sleep(2)
                self.assertIsNone(app.process.poll(), "the application ended on its own")
            finally:
                app.finish()

    def test_window_identity_and_icon_sizes(self):
        with Desktop(window_manager=True) as desktop:
            app = App(desktop, BINARY)
            try:
                # Shells match the window to the desktop entry of the same name.
                self.assertEqual(desktop.window_class(app.window), (IDENTIFIER, IDENTIFIER))
                out = subprocess.run(["xprop", "-id", app.window, "-notype", "32c", "_NET_WM_ICON"],
                                     env=desktop.env(), capture_output=True, text=True).stdout
                values = [int(v) for v in out.split("=", 1)[1].replace(",", " ").split()]
                sizes = []
                while values:
                    width, height = values[0], values[1]
                    sizes.append((width, height))
                    values = values[2 + width * height:]
                self.assertEqual(sizes, [(16, 16), (32, 32), (48, 48)])
            finally:
                app.finish()

    def test_a_failed_build_stops_with_exit_code_101(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["XDG_DATA_HOME"] = tempfile.mkdtemp()
        result = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 101)
        self.assertIn("error while building the application: cannot open the display", result.stderr)
        self.assertNotIn("Sidecar", result.stderr, "nothing may start before the application is built")


if __name__ == "__main__":
    unittest.main()

"""The real binary with a tray host: tray clicks, the tray menu, minimising, closing and quitting."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from desktop import Desktop  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
SIDECAR = sys.argv.pop(1) if len(sys.argv) > 1 else None
TRAY_NAME = "Zorla Desktop \u2014 Agent running in background"


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


def descendants(pid):
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(") ", 1)[1].split()
            except (FileNotFoundError, ProcessLookupError):
                continue
            if int(fields[1]) == parent:
                found.append(int(entry))
                frontier.append(int(entry))
    return found


class App:
    """The binary under a desktop, with a data folder of its own."""

    def __init__(self, desktop, with_sidecar=False):
        self.desktop = desktop
        self.data_home = tempfile.mkdtemp()
        self.folder = os.path.join(self.data_home, "com.dravoken.zorla-desktop")
        self.request_log = os.path.join(self.data_home, "sidecar-requests.log")
        os.makedirs(self.folder)
        if with_sidecar:
            shutil.copy(SIDECAR, os.path.join(self.folder, "litert-sidecar.exe"))
        self.stderr_path = os.path.join(self.data_home, "stderr.log")
        self.stderr = open(self.stderr_path, "w")
        env = desktop.env(XDG_DATA_HOME=self.data_home, SIDECAR_CHILDREN="2", SIDECAR_REQUEST_LOG=self.request_log)
        self.process = subprocess.Popen([BINARY], env=env, stdout=subprocess.DEVNULL, stderr=self.stderr)
        self.window = desktop.wait_for_window("Zorla Desktop")

    def lines(self):
        with open(self.stderr_path) as f:
            return f.read().splitlines()

    def wait_for_line(self, text, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            matching = [l for l in self.lines() if text in l]
            if matching:
                return matching[0]
            time.sleep(0.2)
        raise TimeoutError(f"no line with {text!r} in {self.lines()}")

    def visible(self):
        return bool(self.desktop.find_windows("Zorla Desktop"))

    def wait_visible(self, expected, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.visible() == expected:
                return True
            time.sleep(0.1)
        return False

    def tray_point(self):
        tray = self.desktop.xdotool("search", "--name", TRAY_NAME).split()[0]
        shell = dict(l.split("=") for l in self.desktop.xdotool("getwindowgeometry", "--shell", tray).splitlines())
        return int(shell["X"]) + int(shell["WIDTH"]) // 2, int(shell["Y"]) + int(shell["HEIGHT"]) // 2

    def tray_click(self, button):
        x, y = self.tray_point()
        self.desktop.xdotool("mousemove", str(x), str(y))
        self.desktop.xdotool("click", str(button))
        time.sleep(0.7)

    def close_menu(self):
        self.desktop.xdotool("key", "Escape")
        time.sleep(0.3)

    def choose_from_menu(self, downs):
        self.tray_click(3)
        for _ in range(downs):
            self.desktop.xdotool("key", "Down")
        self.desktop.xdotool("key", "Return")

    def finish(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.stderr.close()
        return self.process.returncode


class TrayTest(unittest.TestCase):
    def test_tray_clicks_menu_and_minimise(self):
        with Desktop(window_manager=True, tray=True) as desktop:
            app = App(desktop)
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
        app = App(desktop, with_sidecar=True)
        line = app.wait_for_line("Sidecar started (PID ")
        pid = int(line.rsplit("PID ", 1)[1].rstrip(")"))
        app.wait_for_line("Navigated webview to sidecar UI", timeout=60)
        tree = [pid] + descendants(pid)
        self.assertEqual(len(tree), 3, "the substitute sidecar did not start its two descendants")
        return app, pid, tree

    def assert_tree_ended(self, tree):
        deadline = time.time() + 10
        while time.time() < deadline and any(process_alive(p) for p in tree):
            time.sleep(0.1)
        self.assertEqual([p for p in tree if process_alive(p)], [])

    def test_close_kills_the_sidecar_tree(self):
        with Desktop(window_manager=True, tray=True) as desktop:
            app, pid, tree = self.start_with_sidecar(desktop)
            try:
                deadline = time.time() + 10
                while time.time() < deadline and not os.path.exists(app.request_log):
                    time.sleep(0.2)
                with open(app.request_log) as log:
                    self.assertIn("GET /", log.read().splitlines())
                desktop.xdotool("windowactivate", "--sync", app.window, check=False)
                desktop.xdotool("key", "alt+F4")
                self.assertEqual(app.process.wait(30), 0)
                self.assertIn(f"[zorla-desktop] Killing sidecar on close (PID {pid})", app.lines())
                self.assert_tree_ended(tree)
            finally:
                app.finish()
                for p in tree:
                    if process_alive(p):
                        os.kill(p, 9)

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
                for p in tree:
                    if process_alive(p):
                        os.kill(p, 9)


if __name__ == "__main__":
    unittest.main()

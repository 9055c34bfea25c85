"""The installed tree: `cmake --install` into a temporary prefix whose path holds a space, the program started as
its desktop entry says (through GIO as a desktop shell starts it), closed, and no process of it left. The taskkill
stand-in lies in libexec/, off PATH; without it the application ends the tree itself and says so."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from app_process import App, descendants, kill_all, marked_processes, process_alive, survivors  # noqa: E402
from desktop import Desktop  # noqa: E402

BUILD_DIR = sys.argv.pop(1) if len(sys.argv) > 1 else None
SIDECAR = sys.argv.pop(1) if len(sys.argv) > 1 else None

IDENTIFIER = "com.dravoken.zorla-desktop"
# No build folder on it: only what the installed tree brings can be found.
SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin"


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def desktop_entry(path):
    entry, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("["):
                group = line
            elif "=" in line and group == "[Desktop Entry]":
                key, value = line.split("=", 1)
                entry[key] = value
    return entry


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def processes_running_from(folder):
    """Live processes whose executable lies under `folder`, from the whole process table."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            exe = exe_of(int(entry))
            if exe and exe.startswith(folder + os.sep):
                found.append(int(entry))
    return [p for p in found if process_alive(p)]


class InstalledTreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A space, which the entry's Exec must quote.
        cls.prefix = tempfile.mkdtemp(prefix="zorla prefix-")
        result = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix],
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError(f"cmake --install failed: {result.stdout}{result.stderr}")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_layout_icons_and_desktop_entry(self):
        self.assertTrue(os.access(self.path("bin", "zorla-desktop"), os.X_OK))
        for helper in ("taskkill", "zorla-desktop-watcher"):
            self.assertTrue(os.access(self.path("libexec", "zorla-desktop", helper), os.X_OK), helper)
        self.assertEqual(os.listdir(self.path("bin")), ["zorla-desktop"], "the helpers are not commands on PATH")
        icons = {"32x32": (32, 32), "128x128": (128, 128), "128x128@2": (256, 256)}
        for folder, size in icons.items():
            icon = self.path("share", "icons", "hicolor", folder, "apps", IDENTIFIER + ".png")
            self.assertEqual(png_size(icon), size, icon)
        self.assertTrue(os.path.isfile(self.path("share", "man", "man1", "zorla-desktop.1")))
        metainfo = self.path("share", "metainfo", IDENTIFIER + ".metainfo.xml")
        result = subprocess.run(["appstreamcli", "validate", "--no-net", metainfo], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        entry_path = self.path("share", "applications", IDENTIFIER + ".desktop")
        entry = desktop_entry(entry_path)
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], "Zorla Desktop")
        self.assertEqual(entry["StartupWMClass"], IDENTIFIER)
        for key in ("GenericName", "Comment", "Keywords"):
            self.assertTrue(entry.get(key), key)
        self.assertEqual(entry["Icon"], IDENTIFIER)
        binary = self.path("bin", "zorla-desktop")
        self.assertEqual(entry["Exec"], f'"{binary}"')
        self.assertEqual(entry["TryExec"], binary)
        self.assertEqual(entry["Terminal"], "false")
        result = subprocess.run(["desktop-file-validate", entry_path], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_desktop_entry_starts_the_program_through_gio(self):
        entry_path = self.path("share", "applications", IDENTIFIER + ".desktop")
        binary = self.path("bin", "zorla-desktop")
        with Desktop(window_manager=True) as desktop:
            app = App(desktop, "gio", args=("launch", entry_path), sidecar=SIDECAR, PATH=SYSTEM_PATH)
            try:
                self.assertEqual(app.process.wait(30), 0, app.lines())
                started = [p for p in marked_processes(app.mark) if exe_of(p) == binary]
                self.assertEqual(len(started), 1, "GIO did not start the installed program")
                app.wait_for_line("Navigated webview to sidecar UI", timeout=60)
                desktop.xdotool("windowactivate", "--sync", app.window, check=False)
                desktop.xdotool("key", "alt+F4")
                app.wait_for_line("[zorla-desktop] Killing sidecar on close (PID ", timeout=30)
                self.assertEqual(app.left(timeout=30), [], "processes of the application outlived it")
            finally:
                app.finish()

    def start(self, desktop, binary):
        app = App(desktop, binary, sidecar=SIDECAR, SIDECAR_CHILDREN="2", PATH=SYSTEM_PATH)
        pid = app.sidecar_pid()
        app.wait_for_line("Navigated webview to sidecar UI")
        tree = [pid] + descendants(pid)
        self.assertEqual(len(tree), 3, "the substitute sidecar did not start its two descendants")
        return app, pid, tree

    def close(self, desktop, app):
        # An Alt+F4 that comes before the window has the focus goes nowhere: press it again now and then.
        for _ in range(6):
            desktop.xdotool("windowactivate", "--sync", app.window, check=False)
            desktop.xdotool("key", "alt+F4")
            try:
                return app.process.wait(20)
            except subprocess.TimeoutExpired:
                continue
        return app.process.wait(20)

    def run_and_close(self, binary):
        """Starts `binary`, closes its window, and returns its lines once everything it started has ended."""
        with Desktop(window_manager=True) as desktop:
            app, pid, tree = self.start(desktop, binary)
            started = tree + [p for p in descendants(app.process.pid) if p not in tree]
            try:
                self.assertEqual(self.close(desktop, app), 0)
                self.assertIn(f"[zorla-desktop] Killing sidecar on close (PID {pid})", app.lines())
                self.assertEqual(survivors(started), [], "processes of the application outlived it")
                self.assertEqual(processes_running_from(app.folder), [], "a sidecar still runs from the data folder")
                return app.lines(), pid
            finally:
                app.finish()
                kill_all(tree)

    def test_installed_program_finds_its_taskkill(self):
        lines, _ = self.run_and_close(self.path("bin", "zorla-desktop"))
        self.assertFalse([l for l in lines if "taskkill" in l], lines)

    def test_without_taskkill_the_tree_is_ended_in_process(self):
        alone = tempfile.mkdtemp(prefix="zorla-alone-")
        try:
            binary = os.path.join(alone, "zorla-desktop")
            shutil.copy2(self.path("bin", "zorla-desktop"), binary)
            lines, pid = self.run_and_close(binary)
            notes = [l for l in lines if "taskkill" in l]
            self.assertEqual(notes, ["[zorla-desktop] Could not start taskkill: No such file or directory (os error 2); "
                                     f"ending the process tree of PID {pid} in-process"])
        finally:
            shutil.rmtree(alone, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()

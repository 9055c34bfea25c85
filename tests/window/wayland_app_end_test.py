"""The real binary on a Wayland desktop (sway headless) whose compositor goes away under it: the toolkit ends the
process at once, no handler of ours runs, and the watcher alone ends the stored sidecar's tree."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from app_process import App, descendants, kill_all, survivors, wait_until  # noqa: E402
from wayland_desktop import WaylandDesktop  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
SIDECAR = sys.argv.pop(1) if len(sys.argv) > 1 else None
# The toolkit's own lines on this road: GDK writes one of these, whichever call first meets the closed socket,
# and leaves by _exit(1). The application and its web process each write one. Seen here: "Error reading events
# from display: Broken pipe" and "Error flushing display: Broken pipe".
LOST_COMPOSITOR = re.compile(r"^Gdk-Message: [0-9:.]+: (Lost connection to Wayland compositor\."
                             r"|Error reading events from display: .+|Error flushing display: .+"
                             r"|Error [0-9]+ \(.+\) dispatching to Wayland display\.)$")


def named(pids, program):
    found = []
    for pid in pids:
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == program:
                found.append(pid)
        except OSError:
            continue
    return found


class LostCompositorTest(unittest.TestCase):
    def test_a_lost_compositor_leaves_no_process_of_the_stored_tree(self):
        with WaylandDesktop(panel="swaybar") as desktop:
            app = App(desktop, BINARY, sidecar=SIDECAR, SIDECAR_CHILDREN="2")
            try:
                pid = app.sidecar_pid()
                # The page is up, so the web process is connected: one started after the compositor has gone
                # writes that it cannot open the display instead.
                app.wait_for_line("Navigated webview to sidecar UI", timeout=180)
                self.assertTrue(wait_until(lambda: len(descendants(pid)) == 2),
                                "the substitute sidecar did not start its two descendants")
                tree = [pid] + descendants(pid)
                self.addCleanup(kill_all, tree)
                watchers = named(descendants(app.process.pid), "zorla-desktop-watcher")
                self.assertEqual(len(watchers), 1, "no watcher runs beside the sidecar")
                self.addCleanup(kill_all, watchers)

                desktop.kill_compositor()
                self.assertEqual(app.process.wait(120), 1, "the application did not leave as GDK does")
                self.assertEqual(survivors(tree, timeout=60), [], "a process of the sidecar's tree outlived the application")
                self.assertEqual(survivors(watchers, timeout=60), [], "the watcher outlived its work")
                self.assertEqual(app.left(timeout=60), [])

                lines = app.lines()
                self.assertNotIn(f"[zorla-desktop] Killing sidecar (PID {pid})", lines, "a handler ran on this road")
                foreign = [l for l in lines if l and not l.startswith("[zorla-desktop] ")]
                self.assertIn(len(foreign), (1, 2), lines)
                for line in foreign:
                    self.assertRegex(line, LOST_COMPOSITOR)
            finally:
                app.finish()


if __name__ == "__main__":
    unittest.main()

"""How the real binary ends from outside, each time with a running substitute sidecar and its two descendants:
SIGTERM, SIGINT and SIGHUP, a lost display, a kill that no handler sees; and a close at several moments of the
boot. What is left is counted from the process table: every process of a run carries the run's mark."""
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from app_process import BOOT_MOMENTS, App, descendants, marked_processes, process_alive, reach_moment, survivors, wait_until  # noqa: E402
from desktop import Desktop  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
SIDECAR = sys.argv.pop(1) if len(sys.argv) > 1 else None


def start(desktop, **env):
    """The binary with the substitute sidecar installed; returns once the sidecar and its descendants run."""
    app = App(desktop, BINARY, sidecar=SIDECAR, SIDECAR_CHILDREN="2", **env)
    pid = app.sidecar_pid()
    if not wait_until(lambda: len(descendants(pid)) == 2):
        app.finish()
        raise AssertionError("the substitute sidecar did not start its two descendants")
    return app, pid


class OutsideEnds(unittest.TestCase):
    def test_each_terminating_signal_runs_the_exit_road_and_ends_by_that_signal(self):
        with Desktop(window_manager=True) as desktop:
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                with self.subTest(signal=sig.name):
                    app, pid = start(desktop)
                    try:
                        os.kill(app.process.pid, sig)
                        self.assertEqual(app.process.wait(120), -sig, "the process did not end by the signal")
                        self.assertIn(f"[zorla-desktop] Killing sidecar (PID {pid})", app.lines())
                        self.assertEqual(app.left(), [])
                    finally:
                        app.finish()

    def test_signal_after_standard_errors_reader_has_gone(self):
        # A terminal or pager that went away first: the kill line cannot be written, the kill still happens.
        with Desktop(window_manager=True) as desktop:
            read_end, write_end = os.pipe()
            app = App(desktop, BINARY, sidecar=SIDECAR, stderr=write_end, SIDECAR_CHILDREN="2")
            os.close(write_end)
            try:
                tree = []
                self.assertTrue(wait_until(lambda: len(sidecar_tree(app, tree)) == 3))
                os.close(read_end)
                os.kill(app.process.pid, signal.SIGHUP)
                self.assertEqual(app.process.wait(120), -signal.SIGHUP)
                self.assertEqual(app.left(), [])
            finally:
                app.finish()

    def test_a_lost_display_runs_the_exit_road(self):
        with Desktop(window_manager=True) as desktop:
            app, pid = start(desktop)
            try:
                desktop.kill_display()
                self.assertEqual(app.process.wait(120), 1)
                self.assertIn(f"[zorla-desktop] Killing sidecar (PID {pid})", app.lines())
                self.assertEqual(app.left(), [])
            finally:
                app.finish()

    def test_a_killed_application_leaves_no_process_of_the_stored_tree(self):
        # No handler runs: the watcher ends the stored sidecar and its descendants, at any moment of the boot.
        with Desktop(window_manager=True) as desktop:
            for moment in BOOT_MOMENTS:
                with self.subTest(moment=moment[0]):
                    app = App(desktop, BINARY, sidecar=SIDECAR, SIDECAR_CHILDREN="2")
                    try:
                        reach_moment(app, moment)
                        tree = []
                        sidecar_tree(app, tree)
                        app.process.kill()
                        app.process.wait()
                        self.assertEqual(app.left(timeout=30), [], app.lines())
                        self.assertEqual(survivors(tree, timeout=0), [])
                    finally:
                        app.finish()

    def test_a_killed_application_with_a_grown_tree_leaves_nothing(self):
        with Desktop(window_manager=True) as desktop:
            app, pid = start(desktop)
            try:
                tree = [pid] + descendants(pid)
                self.assertEqual(len(tree), 3)
                app.process.kill()
                app.process.wait()
                self.assertEqual(survivors(tree, timeout=30), [], "a process of the sidecar's tree outlived the application")
                self.assertEqual(app.left(timeout=30), [])
            finally:
                app.finish()


def sidecar_tree(app, found):
    """The sidecar among the application's children, with its descendants; filled into `found`."""
    for child in descendants(app.process.pid):
        try:
            if os.readlink(f"/proc/{child}/exe").endswith("litert-sidecar.exe"):
                found[:] = [child] + descendants(child)
                break
        except OSError:
            continue
    return found


class CloseDuringTheBoot(unittest.TestCase):
    def test_a_close_at_any_moment_of_the_boot_leaves_nothing(self):
        with Desktop(window_manager=True) as desktop:
            for moment in BOOT_MOMENTS:
                with self.subTest(moment=moment[0]):
                    app = App(desktop, BINARY, sidecar=SIDECAR, SIDECAR_CHILDREN="2")
                    try:
                        reach_moment(app, moment)
                        app.close()
                        self.assertEqual(app.process.wait(120), 0)
                        started = [l for l in app.lines() if "Sidecar started (PID " in l]
                        if started:
                            pid = started[0].rsplit("PID ", 1)[1].rstrip(")")
                            self.assertIn(f"[zorla-desktop] Killing sidecar on close (PID {pid})", app.lines())
                        self.assertEqual(app.left(), [])
                    finally:
                        app.finish()


if __name__ == "__main__":
    unittest.main()

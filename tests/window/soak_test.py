"""Sixty runs of the real binary, each started, booted with the substitute sidecar and its two descendants, and
ended at some moment of the boot by a close, Quit, SIGTERM, SIGHUP, a lost display or restart_app, every pair of
end and moment twice. After a restart the sidecar's tree runs on, whole, and the test ends it. After each run,
and at the end, no process of any run may be left, counted from the process table, and no watcher runs."""
import os
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from app_process import BOOT_MOMENTS, TRAY_NAME, App, descendants, kill_all, marked_processes, reach_moment, wait_until  # noqa: E402
from desktop import Desktop  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
SIDECAR = sys.argv.pop(1) if len(sys.argv) > 1 else None
# The application's assembly with the shipped set-up, where restart_app runs on request as the bootstrap page's
# button runs it.
RESTART_HARNESS = sys.argv.pop(1) if len(sys.argv) > 1 else None
WATCHER = os.path.join(os.path.dirname(os.path.abspath(BINARY or "")), "zorla-desktop-watcher")


def close(app, desktop):
    app.close()
    return 0


def quit_from_tray(app, desktop):
    # Early in the run the tray icon may not be there yet.
    if not wait_until(lambda: desktop.xdotool("search", "--name", TRAY_NAME, check=False)):
        raise AssertionError("no tray icon")
    app.choose_from_menu(2)
    return 0


def send(sig):
    def end(app, desktop):
        os.kill(app.process.pid, sig)
        return -sig
    return end


def lose_display(app, desktop):
    desktop.kill_display()
    return 1


def restart(app, desktop):
    open(app.restart_request, "w").close()
    return 0


ENDS = [("close", close), ("Quit", quit_from_tray), ("SIGTERM", send(signal.SIGTERM)),
        ("SIGHUP", send(signal.SIGHUP)), ("lost display", lose_display), ("restart_app", restart)]
RUNS = 2 * len(ENDS) * len(BOOT_MOMENTS)


def watchers():
    """Running watchers of this build."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink(f"/proc/{entry}/exe") == WATCHER:
                found.append(int(entry))
        except OSError:
            continue
    return found


def sidecar_tree_left(app):
    """What a restart left: the processes of the run, once its watcher has ended, if they are one sidecar's
    whole tree (the sidecar and its two descendants); None otherwise."""
    sidecar = os.path.join(app.folder, "litert-sidecar.exe")
    # The web view's helpers end by themselves once the application has gone.
    if not wait_until(lambda: not watchers() and all(exe(pid) == sidecar for pid in marked_processes(app.mark)), 30):
        return None
    left = marked_processes(app.mark)
    if not left:
        return [] if not any("Sidecar started (PID " in l for l in app.lines()) else None
    roots = [pid for pid in left if parent_exe(pid) != sidecar]
    if len(roots) != 1:
        return None
    tree = []
    wait_until(lambda: len(tree_of(roots[0], tree)) == 3)
    return tree if sorted(tree) == sorted(marked_processes(app.mark)) and len(tree) == 3 else None


def exe(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def parent_exe(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return exe(int(stat.read().rsplit(") ", 1)[1].split()[1]))
    except OSError:
        return None


def tree_of(root, found):
    found[:] = [root] + descendants(root)
    return found


class Soak(unittest.TestCase):
    def test_no_run_leaves_a_process(self):
        marks = []
        shared = Desktop(window_manager=True, tray=True).__enter__()
        try:
            for run in range(RUNS):
                end_name, end = ENDS[run % len(ENDS)]
                moment = BOOT_MOMENTS[(run // len(ENDS)) % len(BOOT_MOMENTS)]
                with self.subTest(run=run, end=end_name, moment=moment[0]):
                    # A lost display takes its desktop along: that end gets one of its own.
                    own = Desktop(window_manager=True).__enter__() if end == lose_display else None
                    desktop = own or shared
                    if end == restart:
                        request = os.path.join(tempfile.mkdtemp(), "restart")
                        app = App(desktop, RESTART_HARNESS, sidecar=SIDECAR, args=("restart",), SIDECAR_CHILDREN="2",
                                  ZORLA_RESTART_REQUEST=request)
                        app.restart_request = request
                    else:
                        app = App(desktop, BINARY, sidecar=SIDECAR, SIDECAR_CHILDREN="2")
                    marks.append(app.mark)
                    try:
                        reach_moment(app, moment)
                        expected = end(app, desktop)
                        self.assertEqual(app.process.wait(120), expected)
                        if end == restart:
                            tree = sidecar_tree_left(app)
                            self.assertIsNotNone(tree, app.lines())
                            kill_all(tree)
                        self.assertEqual(app.left(), [], app.lines())
                        self.assertTrue(wait_until(lambda: not watchers(), 60), "a watcher outlived its application")
                    finally:
                        app.finish()
                        if own:
                            own.__exit__(None, None, None)
        finally:
            shared.__exit__(None, None, None)
        self.assertEqual([pid for mark in marks for pid in marked_processes(mark)], [])


if __name__ == "__main__":
    unittest.main()

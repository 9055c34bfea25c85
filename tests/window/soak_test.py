"""Fifty runs of the real binary, each started, booted with the substitute sidecar and its two descendants, and
ended at some moment of the boot by a close, Quit, SIGTERM, SIGHUP or a lost display, every pair of end and
moment twice. After each run, and at the end, no process of any run may be left, counted from the process
table."""
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from app_process import BOOT_MOMENTS, TRAY_NAME, App, marked_processes, reach_moment, wait_until  # noqa: E402
from desktop import Desktop  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
SIDECAR = sys.argv.pop(1) if len(sys.argv) > 1 else None

RUNS = 50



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


ENDS = [("close", close), ("Quit", quit_from_tray), ("SIGTERM", send(signal.SIGTERM)),
        ("SIGHUP", send(signal.SIGHUP)), ("lost display", lose_display)]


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
                    app = App(desktop, BINARY, sidecar=SIDECAR, SIDECAR_CHILDREN="2")
                    marks.append(app.mark)
                    try:
                        reach_moment(app, moment)
                        expected = end(app, desktop)
                        self.assertEqual(app.process.wait(120), expected)
                        self.assertEqual(app.left(), [], app.lines())
                    finally:
                        app.finish()
                        if own:
                            own.__exit__(None, None, None)
        finally:
            shared.__exit__(None, None, None)
        self.assertEqual([pid for mark in marks for pid in marked_processes(mark)], [])


if __name__ == "__main__":
    unittest.main()

"""Files dropped onto the real window: delivered to the window's handler as DragDrop, and the page stays."""
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from desktop import Desktop  # noqa: E402
from harness import Harness  # noqa: E402

HARNESS = sys.argv.pop(1) if len(sys.argv) > 1 else None


class DropTest(unittest.TestCase):
    def centre(self, desktop, window):
        shell = dict(line.split("=") for line in desktop.xdotool("getwindowgeometry", "--shell", window).splitlines())
        return int(shell["X"]) + int(shell["WIDTH"]) // 2, int(shell["Y"]) + int(shell["HEIGHT"]) // 2

    def test_a_dropped_file_is_a_window_event_and_never_a_navigation(self):
        with Desktop() as desktop, tempfile.TemporaryDirectory() as folder:
            dropped = os.path.join(folder, "dropped file.txt")
            with open(dropped, "w") as f:
                f.write("dropped\n")
            harness = Harness(HARNESS, desktop.env(XDG_DATA_HOME=folder, DROP_FILE=dropped))
            try:
                first, _ = harness.report()
                target = self.centre(desktop, desktop.wait_for_window("Zorla Desktop"))
                source = self.centre(desktop, desktop.wait_for_window("drop source"))
                desktop.xdotool("mousemove", *map(str, source))
                desktop.xdotool("mousedown", "1")
                for step in range(1, 21):
                    x = source[0] + (target[0] - source[0]) * step // 20
                    y = source[1] + (target[1] - source[1]) * step // 20
                    desktop.xdotool("mousemove", str(x), str(y))
                    time.sleep(0.05)
                time.sleep(0.5)
                desktop.xdotool("mouseup", "1")
                after, printed = harness.report()
            finally:
                harness.stop()
        self.assertEqual(printed, ["DROP " + dropped])
        self.assertEqual(after, first)
        self.assertTrue(first["at"].startswith("zorla://localhost/"), first)


if __name__ == "__main__":
    unittest.main()

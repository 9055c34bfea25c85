"""The real binary's window under a private X display: title, size, minimum size, and that it keeps running."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from desktop import Desktop  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None


class MainWindowTest(unittest.TestCase):
    def test_window_geometry_and_lifetime(self):
        with Desktop(window_manager=True) as desktop:
            data = tempfile.mkdtemp()
            process = subprocess.Popen([BINARY, "--ignored", "arguments"], env=desktop.env(XDG_DATA_HOME=data),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                window = desktop.wait_for_window("Zorla Desktop")
                geometry = desktop.xdotool("getwindowgeometry", "--shell", window)
                values = dict(line.split("=") for line in geometry.splitlines())
                self.assertEqual((values["WIDTH"], values["HEIGHT"]), ("900", "700"))
                desktop.xdotool("windowsize", window, "100", "100")
                time.sleep(1)
                values = dict(line.split("=") for line in
                              desktop.xdotool("getwindowgeometry", "--shell", window).splitlines())
                self.assertEqual((values["WIDTH"], values["HEIGHT"]), ("500", "400"))
                time.sleep(2)
                self.assertIsNone(process.poll(), "the application ended on its own")
            finally:
                process.kill()
                process.wait()


if __name__ == "__main__":
    unittest.main()

"""The API key goes to the sidecar alone: read from /proc/PID/environ of the real binary and of every process
it started."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from app_process import App, descendants, kill_all, wait_until  # noqa: E402
from desktop import Desktop  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
SIDECAR = sys.argv.pop(1) if len(sys.argv) > 1 else None

KEY = "  key for the sidecar only  "


def environment(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        entries = f.read().split(b"\0")
    return [e.decode("utf-8", "replace") for e in entries if e]


def command_name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


class ChildEnvironmentTest(unittest.TestCase):
    def test_only_the_sidecar_tree_gets_the_api_key(self):
        with Desktop(window_manager=True) as desktop:
            app = App(desktop, BINARY, sidecar=SIDECAR, SIDECAR_CHILDREN="2", ZORLA_API_KEY=KEY)
            tree = []
            try:
                sidecar = app.sidecar_pid()
                tree = [sidecar]
                app.wait_for_line("Navigated webview to sidecar UI")
                # The substitute starts its descendants in its own time.
                self.assertTrue(wait_until(lambda: len(descendants(sidecar)) == 2),
                                "the substitute sidecar did not start its two descendants")
                tree = [sidecar] + descendants(sidecar)

                with open(f"/proc/{app.process.pid}/environ", "rb") as f:
                    own = f.read()
                self.assertNotIn(KEY.encode(), own, "the key is still in the application's initial environment")
                self.assertIn(b"ZORLA_API_KEY=", own)
                for pid in tree:
                    self.assertIn(f"ZORLA_API_KEY={KEY}", environment(pid), f"sidecar process {pid}")
                others = [pid for pid in descendants(app.process.pid) if pid not in tree]
                names = {command_name(pid) for pid in others}
                self.assertTrue(any(n.startswith("WebKitWebProces") for n in names), names)
                self.assertTrue(any(n.startswith("WebKitNetworkPr") for n in names), names)
                for pid in others:
                    keys = [e for e in environment(pid) if e.startswith("ZORLA_API_KEY=")]
                    self.assertEqual(keys, [], f"{command_name(pid)} ({pid}) inherited the key")
            finally:
                app.finish()
                kill_all(tree)


if __name__ == "__main__":
    unittest.main()

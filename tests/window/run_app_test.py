"""run_app's road past the build, under a private X display: the API key as read from the environment, and a
failing set-up hook."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from desktop import Desktop  # noqa: E402

HARNESS = sys.argv.pop(1) if len(sys.argv) > 1 else None


class RunAppTest(unittest.TestCase):
    def run_harness(self, desktop, mode, key=None):
        env = {os.fsencode(k): os.fsencode(v) for k, v in desktop.env().items() if k != "ZORLA_API_KEY"}
        if key is not None:
            env[b"ZORLA_API_KEY"] = key
        return subprocess.run([HARNESS, mode], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              timeout=180)

    def test_api_key_is_the_value_unchanged_or_empty(self):
        cases = [
            (None, b""),
            (b"", b""),
            (b"  key with blanks \t", b"  key with blanks \t"),
            (b"k\xc3\xa9y", b"k\xc3\xa9y"),
            (b"bad \xff byte", b""),
            (b"surrogate \xed\xa0\x80", b""),
        ]
        with Desktop() as desktop:
            for value, expected in cases:
                with self.subTest(value=value):
                    result = self.run_harness(desktop, "key", value)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stderr.splitlines(), [b"KEY [" + expected + b"]"])

    def test_failing_setup_hook_stops_with_101(self):
        with Desktop() as desktop:
            result = self.run_harness(desktop, "setup-error")
        self.assertEqual(result.returncode, 101)
        self.assertEqual(result.stderr.decode().splitlines(),
                         ["Failed to setup app: error encountered during setup hook: no tray today"])


if __name__ == "__main__":
    unittest.main()

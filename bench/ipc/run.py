"""Runs the invoke round-trip benchmark in a real window on a private X display."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
from desktop import Desktop  # noqa: E402

binary = sys.argv[1]
with Desktop() as desktop:
    env = desktop.env(XDG_DATA_HOME=tempfile.mkdtemp())
    sys.exit(subprocess.run([binary], env=env, timeout=600).returncode)

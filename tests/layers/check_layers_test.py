#!/usr/bin/env python3
"""Each include drawn against a layer's arrow, planted in a copy of the tree, fails the check."""
import argparse
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).with_name("check_layers.py")
SOURCE = None

# (file, planted include, the reason the check must give)
PLANTS = [
    ("src/shell/setup.cpp", '"commands/dispatcher.h"', "the shell includes a page command"),
    ("src/types/app_state.h", '"commands/command.h"', "the shell includes a page command"),
    ("src/shell/boot_sidecar.cpp", '"run_app.h"', "a subsystem includes the assembly"),
    ("src/commands/sidecar.cpp", '"run_app.h"', "a subsystem includes the assembly"),
    ("src/platform/framework/schemes_gtk.cpp", '"platform/builtin/builtin.h"',
     "the framework includes a built-in command set"),
    ("src/platform/framework/app_core.cpp", '"platform/builtin/plugins.h"',
     "the framework includes a built-in command set"),
    ("src/platform/fs.cpp", '"platform/framework/app.h"', "an operating-system service includes a framework header"),
    ("src/platform/builtin/core.cpp", '"shell/sidecar.h"', "the platform includes application code"),
    ("src/platform/framework/gate.cpp", '"run_app.h"', "the platform includes application code"),
    ("src/commands/status.cpp", "<curl/curl.h>", "application code includes an outside library"),
]


def run_check(root):
    return subprocess.run([sys.executable, str(CHECK), "--source-dir", str(root)],
                          capture_output=True, text=True, check=False)


class LayerCheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.tree = pathlib.Path(cls.scratch.name) / "tree"
        for part in ("src", "config"):
            shutil.copytree(SOURCE / part, cls.tree / part)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_the_tree_as_it_stands_passes(self):
        result = run_check(self.tree)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn(" 0 crossing includes", result.stdout)

    def test_each_backward_include_fails(self):
        for file, header, reason in PLANTS:
            with self.subTest(file=file, header=header):
                path = self.tree / file
                original = path.read_text(encoding="utf-8")
                try:
                    path.write_text(f"#include {header}\n" + original, encoding="utf-8")
                    result = run_check(self.tree)
                finally:
                    path.write_text(original, encoding="utf-8")
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"{file}:1: {reason}", result.stdout)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True, type=pathlib.Path)
    args, rest = parser.parse_known_args()
    SOURCE = args.source_dir
    unittest.main(argv=[sys.argv[0]] + rest)

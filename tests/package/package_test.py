"""The Debian package as a user gets it: `dpkg-buildpackage -us -uc -b` on a copy of the source tree makes the
package and its debug symbols, lintian finds nothing to warn of, apt can resolve its dependencies, and the
program unpacked from it runs the sidecar, closes, and leaves no process behind."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from app_process import App, descendants, kill_all, survivors  # noqa: E402
from desktop import Desktop  # noqa: E402

SOURCE_DIR, WORK_DIR, VERSION, SIDECAR = sys.argv[1:5]
del sys.argv[1:5]

IDENTIFIER = "com.dravoken.zorla-desktop"
SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin"
# Build output and local state that are no part of a checkout.
NOT_SOURCE = {"build", "node_modules", ".git", "__pycache__", "obj-x86_64-linux-gnu"}


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


def elf_text(path, option):
    return run(["readelf", "--wide", option, path]).stdout


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.copy = os.path.join(WORK_DIR, "zorla-desktop")
        shutil.rmtree(WORK_DIR, ignore_errors=True)
        shutil.copytree(SOURCE_DIR, cls.copy, symlinks=True,
                        ignore=lambda folder, names: [n for n in names if n in NOT_SOURCE])
        # As many jobs as processors this test may use (what nproc says).
        env = dict(os.environ, DEB_BUILD_OPTIONS=f"parallel={len(os.sched_getaffinity(0))}")
        if shutil.which("ccache"):
            # debhelper gives the build a HOME of its own, so the cache is named here.
            cache_dir = run(["ccache", "--get-config", "cache_dir"]).stdout.strip()
            env.update(CMAKE_C_COMPILER_LAUNCHER="ccache", CMAKE_CXX_COMPILER_LAUNCHER="ccache", CCACHE_DIR=cache_dir)
        result = run(["dpkg-buildpackage", "-us", "-uc", "-b"], cwd=cls.copy, env=env)
        if result.returncode != 0:
            raise AssertionError(f"dpkg-buildpackage failed:\n{result.stdout[-6000:]}{result.stderr[-4000:]}")
        cls.deb = os.path.join(WORK_DIR, f"zorla-desktop_{VERSION}_amd64.deb")
        cls.dbgsym = os.path.join(WORK_DIR, f"zorla-desktop-dbgsym_{VERSION}_amd64.deb")
        cls.changes = os.path.join(WORK_DIR, f"zorla-desktop_{VERSION}_amd64.changes")
        cls.root = tempfile.mkdtemp(prefix="zorla-deb-root-")
        if os.path.exists(cls.deb):
            subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def test_builds_the_package_and_its_debug_symbols(self):
        made = sorted(os.path.basename(p) for p in glob.glob(os.path.join(WORK_DIR, "*.deb")))
        self.assertEqual(made, [os.path.basename(self.dbgsym), os.path.basename(self.deb)])
        fields = run(["dpkg-deb", "--field", self.deb, "Package", "Version", "Architecture", "Depends"]).stdout
        self.assertIn(f"Version: {VERSION}\n", fields)
        self.assertIn("Architecture: amd64\n", fields)
        for library in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libcurl4"):
            self.assertIn(library, fields, "Depends does not come from the shared libraries")

    def test_lintian_reports_no_error_and_no_warning(self):
        result = run(["lintian", "--pedantic", "--fail-on", "error,warning", self.changes])
        tags = [l for l in result.stdout.splitlines() if l[:2] in ("E:", "W:")]
        self.assertEqual((result.returncode, tags), (0, []), result.stdout + result.stderr)

    def test_apt_resolves_the_dependencies(self):
        result = run(["apt-get", "install", "-s", "-o", "Debug::NoLocking=1", os.path.abspath(self.deb)])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Inst zorla-desktop ", result.stdout)

    def test_layout_hardening_and_stripping(self):
        binary, helper = self.path("usr", "bin", "zorla-desktop"), self.path("usr", "libexec", "zorla-desktop", "taskkill")
        self.assertEqual(sorted(os.listdir(self.path("usr", "bin"))), ["zorla-desktop"])
        for program in (binary, helper):
            self.assertTrue(os.access(program, os.X_OK), program)
            self.assertIn("DYN (Position-Independent Executable file)", elf_text(program, "--file-header"), program)
            self.assertIn("GNU_RELRO", elf_text(program, "--program-headers"), program)
            self.assertRegex(elf_text(program, "--dynamic"), r"FLAGS.*\bBIND_NOW\b|FLAGS_1.*\bNOW\b", program)
            self.assertNotIn(".debug_info", elf_text(program, "--sections"), program)
        self.assertRegex(run(["nm", "-D", binary]).stdout, r"__\w+_chk\b", "no fortified call")
        build_id = elf_text(binary, "--notes").split("Build ID: ")[1].split()[0]
        listing = run(["dpkg-deb", "--contents", self.dbgsym]).stdout
        self.assertIn(f"./usr/lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug", listing)

        for folder in ("32x32", "128x128", "128x128@2"):
            self.assertTrue(os.path.isfile(self.path("usr", "share", "icons", "hicolor", folder, "apps",
                                                     IDENTIFIER + ".png")), folder)
        self.assertTrue(os.path.isfile(self.path("usr", "share", "man", "man1", "zorla-desktop.1.gz")))
        with open(self.path("usr", "share", "doc", "zorla-desktop", "copyright")) as f:
            copyright_text = f.read()
        self.assertIn("License: Apache-2.0", copyright_text)
        self.assertIn("/usr/share/common-licenses/Apache-2.0", copyright_text)
        metainfo = self.path("usr", "share", "metainfo", IDENTIFIER + ".metainfo.xml")
        result = run(["appstreamcli", "validate", "--no-net", metainfo])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        entry = self.path("usr", "share", "applications", IDENTIFIER + ".desktop")
        with open(entry) as f:
            self.assertIn('Exec="/usr/bin/zorla-desktop"\n', f.read())
        result = run(["desktop-file-validate", entry])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_unpacked_program_runs_and_leaves_no_process(self):
        with Desktop(window_manager=True) as desktop:
            app = App(desktop, self.path("usr", "bin", "zorla-desktop"), sidecar=SIDECAR, SIDECAR_CHILDREN="2",
                      PATH=SYSTEM_PATH)
            tree = []
            try:
                pid = app.sidecar_pid()
                app.wait_for_line("Navigated webview to sidecar UI", timeout=60)
                tree = [pid] + descendants(pid)
                self.assertEqual(len(tree), 3, "the substitute sidecar did not start its two descendants")
                started = tree + [p for p in descendants(app.process.pid) if p not in tree]
                code = None
                for _ in range(3):
                    desktop.xdotool("windowactivate", "--sync", app.window, check=False)
                    desktop.xdotool("key", "alt+F4")
                    try:
                        code = app.process.wait(10)
                        break
                    except subprocess.TimeoutExpired:
                        continue
                self.assertEqual(code, 0, app.lines())
                self.assertIn(f"[zorla-desktop] Killing sidecar on close (PID {pid})", app.lines())
                # The unpacked stand-in ended the tree: the application did not fall back to its own walk.
                self.assertEqual([l for l in app.lines() if "taskkill" in l], [])
                self.assertEqual(survivors(started), [], "processes of the application outlived it")
                self.assertEqual(app.left(timeout=10), [], "processes of the application outlived it")
            finally:
                app.finish()
                kill_all(tree)


if __name__ == "__main__":
    unittest.main()

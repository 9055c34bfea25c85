"""The first-run road on the real binary: download, restart popup, next start with the sidecar, close; then the model."""
import os
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from app_process import App, descendants, kill_all, logged, survivors, wait_until  # noqa: E402
from desktop import Desktop  # noqa: E402

BINARY, SIDECAR, CERTS, PORT, SOURCE = sys.argv[1:6]
del sys.argv[1:6]


def press_close_app(desktop, app, timeout=120):
    """Presses the restart popup's button until the application ends. A later poll sees the download
    inactive and opens the popup, whose button is the page's only focusable element: Tab and Return press
    it once it is there, and do nothing before."""
    deadline = time.time() + timeout
    while app.process.poll() is None and time.time() < deadline:
        desktop.xdotool("windowactivate", "--sync", app.window, check=False)
        desktop.xdotool("key", "Tab")
        desktop.xdotool("key", "Return")
        try:
            app.process.wait(3)
        except subprocess.TimeoutExpired:
            pass


class DownloadServer:
    """The development download server on the port the binary was built for."""

    def __init__(self, work, modes=()):
        self.model = os.path.join(work, "full.litertlm")
        with open(self.model, "wb") as f:
            f.write(os.urandom(3 * 1024 * 1024 + 17))
        self.log_path = os.path.join(work, "server.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE, "tools", "download_server", "server.py"), "--port", PORT,
             "--cert", os.path.join(CERTS, "server.pem"), "--key", os.path.join(CERTS, "server.key"),
             "--sidecar", SIDECAR, "--model", self.model, *modes],
            stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.time() + 60
        while "serving" not in self.text():
            if time.time() > deadline or self.process.poll() is not None:
                raise RuntimeError("the download server did not start: " + self.text())
            time.sleep(0.1)

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.log.close()


class FirstRunRoad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.server = DownloadServer(cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_fresh_install_then_next_start(self):
        data_home = os.path.join(self.work, "fresh")
        with Desktop(window_manager=True, tray=True) as desktop:
            first = App(desktop, BINARY, data_home=data_home)
            try:
                first.wait_for_line("download_setup_file called: file_key=sidecar, filename=None")
                first.wait_for_line("Spawning download: https://localhost:%s/sidecar/linux/litert-sidecar.exe "
                                    "-> litert-sidecar.exe" % PORT)
                first.wait_for_line("download_file: litert-sidecar.exe from https://localhost:%s/sidecar/linux/"
                                    "litert-sidecar.exe" % PORT)
                # The page polls until it sees the file, then shows the restart popup.
                first.wait_for_line("sidecar exists: true")
                executable = os.path.join(first.folder, "litert-sidecar.exe")
                self.assertTrue(os.stat(executable).st_mode & stat.S_IXUSR, "the sidecar is not executable")
                self.assertEqual(os.path.getsize(executable), os.path.getsize(SIDECAR))
                self.assertIn('"GET /sidecar/linux/litert-sidecar.exe HTTP/1.1" 200', self.server.text())
                press_close_app(desktop, first)
                self.assertEqual(first.process.wait(10), 0)
                self.assertIn("[zorla-desktop] Force-quitting app for restart", first.lines())
            finally:
                first.finish()

            second = App(desktop, BINARY, data_home=data_home, SIDECAR_CHILDREN="1")
            tree = []
            try:
                pid = second.sidecar_pid()
                tree = [pid] + descendants(pid)
                second.wait_for_line("Sidecar health: OK (attempt ")
                second.wait_for_line("Navigated webview to sidecar UI")
                self.assertTrue(wait_until(lambda: logged(second.request_log, "GET /")),
                                "the window never asked for /")
                tree = [pid] + descendants(pid)
                second.close()
                self.assertEqual(second.process.wait(120), 0)
                self.assertIn(f"[zorla-desktop] Killing sidecar on close (PID {pid})", second.lines())
                self.assertEqual(survivors(tree), [])
            finally:
                second.finish()
                kill_all(tree)

    def test_model_is_fetched_when_only_the_sidecar_is_installed(self):
        data_home = os.path.join(self.work, "model")
        with Desktop(window_manager=True) as desktop:
            # A sidecar that does not answer yet keeps the bootstrap page in the window.
            app = App(desktop, BINARY, sidecar=SIDECAR, data_home=data_home, SIDECAR_LISTEN_DELAY_MS="600000")
            tree = []
            try:
                pid = app.sidecar_pid()
                tree = [pid]
                app.wait_for_line("download_setup_file called: file_key=model, filename=None")
                app.wait_for_line("Spawning download: https://localhost:%s/models/full.litertlm -> full.litertlm" % PORT)
                app.wait_for_line("model exists: true (full.litertlm)")
                model = os.path.join(app.folder, "full.litertlm")
                with open(model, "rb") as got, open(self.server.model, "rb") as expected:
                    self.assertEqual(got.read(), expected.read())
                self.assertFalse(os.stat(model).st_mode & stat.S_IXUSR, "the model must not be executable")
                self.assertFalse(any("Sidecar download URL" in l for l in app.lines()))
            finally:
                app.finish()
                kill_all(tree)

    def test_page_reads_the_health_of_an_answering_sidecar(self):
        data_home = os.path.join(self.work, "health")
        request_log = os.path.join(self.work, "health-requests.log")
        sidecar = subprocess.Popen([SIDECAR], env=dict(os.environ, SIDECAR_REQUEST_LOG=request_log),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            with Desktop(window_manager=True) as desktop:
                app = App(desktop, BINARY, data_home=data_home)
                try:
                    self.assertTrue(wait_until(lambda: logged(request_log, "GET /health")),
                                    "the page never asked for /health")
                    time.sleep(3)
                    # The page read the answer across origins, so it asked for no setup status.
                    self.assertFalse(any("get_setup_status called" in l for l in app.lines()), app.lines())
                finally:
                    app.finish()
        finally:
            sidecar.kill()
            sidecar.wait()


class FirstRunThroughDrops(unittest.TestCase):
    """The development server cuts every answer after 100,000 bytes: the first run still ends with the
    restart popup, the user doing nothing but close."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.server = DownloadServer(cls.work, ("--drop-after", "100000", "--drop-mode", "always"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_sidecar_arrives_whole_through_dropped_connections(self):
        size = os.path.getsize(SIDECAR)
        answers = -(-size // 100000)
        self.assertLessEqual(answers, 6, "the substitute sidecar outgrew the five retries of one call")
        data_home = os.path.join(self.work, "drops")
        with Desktop(window_manager=True, tray=True) as desktop:
            app = App(desktop, BINARY, data_home=data_home)
            try:
                app.wait_for_line("download_file: litert-sidecar.exe from", timeout=60)
                app.wait_for_line("sidecar exists: true", timeout=120)
                interrupted = [l for l in app.lines() if " interrupted at " in l]
                self.assertEqual(len(interrupted), answers - 1, app.lines())
                for i, line in enumerate(interrupted):
                    self.assertTrue(line.startswith("[zorla-desktop] Download sidecar interrupted at %d of %d bytes: "
                                                    % (100000 * (i + 1), size)), line)
                    self.assertTrue(line.endswith("; resuming in %d s" % (1 << i)), line)
                self.assertFalse(any("Download sidecar failed" in l for l in app.lines()), app.lines())
                executable = os.path.join(app.folder, "litert-sidecar.exe")
                with open(executable, "rb") as got, open(SIDECAR, "rb") as expected:
                    self.assertEqual(got.read(), expected.read())
                self.assertEqual([n for n in os.listdir(app.folder) if ".part" in n], [])
                self.assertEqual(self.server.text().count(" 206 - range=bytes="), answers - 1)
                # The page sees the file and the download over: the popup's button ends the run.
                press_close_app(desktop, app)
                self.assertEqual(app.process.wait(10), 0)
                self.assertIn("[zorla-desktop] Force-quitting app for restart", app.lines())
            finally:
                app.finish()


if __name__ == "__main__":
    unittest.main()

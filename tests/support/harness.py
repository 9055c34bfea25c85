"""For the window tests that run a harness program: the program with its output read line by line, and a
loopback site that plays a remote page."""
import http.server
import json
import os
import queue
import subprocess
import tempfile
import threading
import unittest

from desktop import Desktop


class Harness:
    """A harness program started with `env`; what it prints arrives, line by line, in `lines`."""

    def __init__(self, binary, env, stderr_path=None):
        # Standard error is never a pipe: one that nobody drains would block the program once full. It goes
        # to the file `stderr_path` when one is given.
        self.stderr = open(stderr_path, "w") if stderr_path else subprocess.DEVNULL
        self.process = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(l.rstrip("\n")) for l in self.process.stdout],
                         daemon=True).start()

    def report(self, timeout=180):
        """The page's report (the line "REPORT <json>") and the lines printed before it."""
        seen = []
        while True:
            line = self.lines.get(timeout=timeout)
            if line.startswith("REPORT "):
                return json.loads(line[len("REPORT "):]), seen
            seen.append(line)

    def printed_so_far(self):
        """The lines that arrived and were not yet taken."""
        late = []
        while not self.lines.empty():
            late.append(self.lines.get())
        return late

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        if self.stderr is not subprocess.DEVNULL:
            self.stderr.close()


class BackgroundSite(http.server.ThreadingHTTPServer):
    """An HTTP server that serves on a thread of its own inside a `with` block."""

    def __enter__(self):
        threading.Thread(target=self.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.shutdown()
        self.server_close()
        return False


class RemoteSite(BackgroundSite):
    """A site on 127.0.0.1 that serves `page` at every path and puts the JSON body of every POST in `reports`."""

    def __init__(self, page):
        self.page = page
        self.reports = queue.Queue()
        super().__init__(("127.0.0.1", 0), _RemoteHandler)

    def url(self, path="/remote.html"):
        return f"http://127.0.0.1:{self.server_address[1]}{path}"


class _RemoteHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        body = self.server.page.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.server.reports.put(json.loads(self.rfile.read(length)))
        self.send_response(204)
        self.end_headers()


class RecordingHandlerCase(unittest.TestCase):
    """A harness (the program `harness_binary`) in a real window under a window manager, with a stand-in for
    the desktop's default handler that records in `self.log` what it was given."""

    harness_binary = None

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(window_manager=True).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.__exit__(None, None, None)

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.dir.name, "opened.log")
        bin_dir = os.path.join(self.dir.name, "bin")
        os.mkdir(bin_dir)
        stand_in = os.path.join(bin_dir, "xdg-open")
        with open(stand_in, "w") as f:
            f.write('#!/bin/sh\nprintf \'%s\\n\' "$*" >> "$XDG_OPEN_LOG"\n')
        os.chmod(stand_in, 0o755)
        self.path = bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
        self.harness = None

    def tearDown(self):
        if self.harness is not None:
            self.harness.stop()
        self.dir.cleanup()

    def start(self, page, stderr_path=None, **env):
        """Starts the harness on `page`, with no API key and a data folder of its own."""
        page_file = os.path.join(self.dir.name, "page.html")
        with open(page_file, "w") as f:
            f.write(page)
        env = self.desktop.env(XDG_DATA_HOME=os.path.join(self.dir.name, "data"), TEST_PAGE_FILE=page_file,
                               XDG_OPEN_LOG=self.log, PATH=self.path, **env)
        env.pop("ZORLA_API_KEY", None)
        self.harness = Harness(self.harness_binary, env, stderr_path=stderr_path)

    def read_log(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

"""For the window tests that run a harness program: the program with its output read line by line, and a
loopback site that plays a remote page."""
import http.server
import json
import queue
import subprocess
import threading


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

    def report(self, timeout=60):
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


class RemoteSite(http.server.ThreadingHTTPServer):
    """A site on 127.0.0.1 that serves `page` at every path and puts the JSON body of every POST in `reports`;
    it serves, on a thread of its own, inside a `with` block."""

    def __init__(self, page):
        self.page = page
        self.reports = queue.Queue()
        super().__init__(("127.0.0.1", 0), _RemoteHandler)

    def __enter__(self):
        threading.Thread(target=self.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.shutdown()
        self.server_close()
        return False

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

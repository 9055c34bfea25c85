"""Events during a real download reach the local page and no page from elsewhere: the page that the window
shows from 127.0.0.1:9379 while the download goes on hears nothing, not even its end, while the local page
hears every event as before."""
import errno
import http.server
import json
import os
import queue
import ssl
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import RecordingHandlerCase  # noqa: E402

HARNESS, CERTS, PORT, SOURCE = sys.argv[1:5]
del sys.argv[1:5]
sys.path.insert(0, os.path.join(SOURCE, "tools", "download_server"))
from tls_server import TLSServer  # noqa: E402

SIDECAR_BYTES = b"s" * (64 * 1024)
MODEL_SIZE = 2 * 1024 * 1024

LISTEN = """const heard = [];
for (const key of ['model', 'sidecar']) {
  for (const kind of ['progress', 'done', 'error']) {
    window.__ZORLA__.listen(key + '-download-' + kind, e => heard.push({event: e.event, payload: e.payload}));
  }
}
const heardOne = names => new Promise(resolve => {
  const timer = setInterval(() => {
    if (heard.some(h => names.includes(h.event))) { clearInterval(timer); resolve(); }
  }, 50);
});"""

LOCAL_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>t</title></head><body><script>
%s
(async () => {
  await window.__ZORLA__.invoke('download_setup_file', {fileKey: 'sidecar'});
  await heardOne(['sidecar-download-done', 'sidecar-download-error']);
  await window.__ZORLA__.invoke('download_setup_file', {fileKey: 'model'});
  await heardOne(['model-download-progress', 'model-download-error']);
  await window.__ZORLA__.invoke('test_report', heard);
  location.href = 'http://127.0.0.1:9379/';
})();
</script></body></html>""" % LISTEN

REMOTE_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>remote</title></head><body><script>
%s
(async () => {
  await fetch('/loaded', {method: 'POST', body: '{}'});
  while (!(await (await fetch('/state')).json()).report) await new Promise(resolve => setTimeout(resolve, 100));
  await fetch('/report', {method: 'POST', body: JSON.stringify(heard)});
})();
</script></body></html>""" % LISTEN


class DownloadSite(TLSServer):
    """The download server: the sidecar at once; the model's first half, then the rest once `release` is set."""

    def __init__(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(CERTS, "server.pem"), os.path.join(CERTS, "server.key"))
        self.release = threading.Event()
        super().__init__(("127.0.0.1", int(PORT)), _DownloadHandler, context)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.shutdown()
        self.server_close()


class _DownloadHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/sidecar/linux/litert-sidecar.exe":
            parts = [SIDECAR_BYTES]
        elif self.path == "/models/full.litertlm":
            parts = [b"m" * (MODEL_SIZE // 2), b"m" * (MODEL_SIZE - MODEL_SIZE // 2)]
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(sum(len(p) for p in parts)))
        self.end_headers()
        for i, part in enumerate(parts):
            if i > 0:
                self.server.release.wait(timeout=120)
            self.wfile.write(part)
            self.wfile.flush()


class SidecarSite(http.server.ThreadingHTTPServer):
    """The page on 127.0.0.1:9379: says when it is loaded, reports what it heard once `report` is set."""

    def __init__(self):
        self.loaded = threading.Event()
        self.report = threading.Event()
        self.reports = queue.Queue()
        super().__init__(("127.0.0.1", 9379), _SidecarHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


class _SidecarHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/state":
            self.reply(json.dumps({"report": self.server.report.is_set()}).encode(), "application/json")
        else:
            self.reply(REMOTE_PAGE.encode(), "text/html; charset=utf-8")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/loaded":
            self.server.loaded.set()
        elif self.path == "/report":
            self.server.reports.put(json.loads(body))
        self.reply(b"{}", "application/json")


def bound(make, timeout=120):
    """`make()`, tried again while its port is taken (by a sidecar that another run has not yet ended)."""
    deadline = time.time() + timeout
    while True:
        try:
            return make()
        except OSError as error:
            if error.errno != errno.EADDRINUSE or time.time() > deadline:
                raise
            time.sleep(0.5)


def wait_until(condition, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


class EventsToPagesTest(RecordingHandlerCase):
    harness_binary = HARNESS

    def test_a_page_from_elsewhere_hears_no_download_event(self):
        downloads = DownloadSite()
        self.addCleanup(downloads.close)
        sidecar = bound(SidecarSite)
        self.addCleanup(sidecar.close)
        self.start(LOCAL_PAGE)
        local, _ = self.harness.report(timeout=120)
        names = [h["event"] for h in local]
        # The local page heard the sidecar's download from its progress to its end, and the model's start.
        self.assertIn("sidecar-download-progress", names)
        self.assertEqual(names.count("sidecar-download-done"), 1, names)
        done = next(h for h in local if h["event"] == "sidecar-download-done")
        self.assertTrue(done["payload"]["path"].endswith("/litert-sidecar.exe"), done)
        self.assertLess(names.index("sidecar-download-done"), names.index("model-download-progress"))
        self.assertNotIn("model-download-error", names)

        # The window now shows the page from 127.0.0.1:9379; the model's second half and its end come now.
        self.assertTrue(sidecar.loaded.wait(timeout=60), "the page on 127.0.0.1:9379 did not load")
        downloads.release.set()
        model = os.path.join(self.dir.name, "data", "com.dravoken.zorla-desktop", "full.litertlm")
        self.assertTrue(wait_until(lambda: os.path.exists(model) and os.path.getsize(model) == MODEL_SIZE, 60),
                        "the model download did not end")
        # The events of the download's end are on their way by now; a slow machine can only make a leak
        # harder to see here, never invent one.
        time.sleep(2)
        sidecar.report.set()
        self.assertEqual(sidecar.reports.get(timeout=60), [])


if __name__ == "__main__":
    unittest.main()

"""The command channel in a real WebKitGTK window: answers, rejections, events, and the gate for remote pages."""
import http.server
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from desktop import Desktop  # noqa: E402

HARNESS = sys.argv.pop(1) if len(sys.argv) > 1 else None

COMMANDS = ["get_settings", "get_api_key", "save_settings", "get_setup_status", "get_model_status",
            "download_setup_file", "get_download_progress", "start_sidecar", "delete_sidecar", "restart_app"]

REMOTE_PAGE = """<!doctype html><html><body><script>
(async () => {
  const names = %s;
  const out = [];
  for (const name of names) {
    try { out.push({name, ok: true, value: await window.__ZORLA__.invoke(name, {fileKey: 'sidecar'})}); }
    catch (e) { out.push({name, ok: false, value: e}); }
  }
  await fetch('/report', {method: 'POST', body: JSON.stringify(out)});
})();
</script></body></html>""" % json.dumps(COMMANDS + ["window:title"])


class RemoteSite(http.server.ThreadingHTTPServer):
    def __init__(self):
        self.reports = queue.Queue()
        super().__init__(("127.0.0.1", 0), RemoteHandler)


class RemoteHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        body = REMOTE_PAGE.encode()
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


def run_harness(desktop, api_key=None, remote_url=""):
    """Starts the harness; returns (process, queue of its stdout lines)."""
    env = desktop.env(XDG_DATA_HOME=tempfile.mkdtemp(), TEST_REMOTE_URL=remote_url)
    env.pop("ZORLA_API_KEY", None)
    if api_key is not None:
        env["ZORLA_API_KEY"] = api_key
    process = subprocess.Popen([HARNESS], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l.rstrip("\n")) for l in process.stdout], daemon=True).start()
    return process, lines


def wait_for_report(lines, timeout=60):
    seen = []
    while True:
        line = lines.get(timeout=timeout)
        if line.startswith("REPORT "):
            return json.loads(line[len("REPORT "):]), seen
        seen.append(line)


def stop(process):
    process.kill()
    process.wait()
    process.stdout.close()
    process.stderr.close()


class CommandChannelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.__exit__(None, None, None)

    def test_local_page_answers_and_rejections(self):
        process, lines = run_harness(self.desktop)
        try:
            outcomes, dispatched = wait_for_report(lines)
        finally:
            stop(process)
        got = [(o["name"], o["ok"], o["value"]) for o in outcomes]
        self.assertEqual(got, [
            ("get_settings", True, {"has_key": False}),
            ("get_api_key", True, ""),
            ("Get_settings", False, "Command Get_settings not found"),
            ("get_settings ", False, "Command get_settings  not found"),
            ("get_download_progress", False,
             "invalid args `fileKey` for command `get_download_progress`: command get_download_progress expected "
             "a value for key fileKey but the IPC call used a bytes payload"),
            ("get_settings", True, {"has_key": False}),
            ("save_settings", False,
             "invalid args `apiKey` for command `save_settings`: invalid type: integer `5`, expected a string"),
            ("save_settings", True, None),
            ("get_api_key", True, "  spaced  "),
            ("window:set_title", False, "Command window:set_title not allowed by ACL"),
            ("test_emit", True, None),
            ("event", True, {"from": "native", "n": 1}),
        ])
        self.assertIn("DISPATCHED Get_settings", dispatched)

    def test_key_from_environment(self):
        process, lines = run_harness(self.desktop, api_key="secret")
        try:
            outcomes, _ = wait_for_report(lines)
        finally:
            stop(process)
        self.assertEqual(outcomes[0]["value"], {"has_key": True})
        self.assertEqual(outcomes[1]["value"], "secret")

    def test_remote_page_is_refused_every_command(self):
        site = RemoteSite()
        threading.Thread(target=site.serve_forever, daemon=True).start()
        url = f"http://127.0.0.1:{site.server_address[1]}/remote.html"
        process, lines = run_harness(self.desktop, remote_url=url)
        try:
            wait_for_report(lines)
            remote = site.reports.get(timeout=60)
            late = []
            while not lines.empty():
                late.append(lines.get())
        finally:
            stop(process)
            site.shutdown()
        for outcome in remote:
            self.assertEqual((outcome["ok"], outcome["value"]),
                             (False, f"Command {outcome['name']} not allowed by ACL"))
        self.assertEqual(len(remote), len(COMMANDS) + 1)
        self.assertEqual([l for l in late if l.startswith("DISPATCHED")], [])


if __name__ == "__main__":
    unittest.main()

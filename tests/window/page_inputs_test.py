"""The command channel against careless and hostile pages in a real WebKitGTK window: every call is answered,
numbers are described in the JSON reader's words, unreadable bodies change nothing, names arrive as written,
invoke always returns a promise, the URL opener reads schemes as URLs do, and a remote page cannot lead the
window back to the application's own pages."""
import json
import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import RecordingHandlerCase, RemoteSite  # noqa: E402

HARNESS = sys.argv.pop(1) if len(sys.argv) > 1 else None

MAX_DOUBLE = "17976931348623157" + "0" * 292 + ".0"
MIN_DOUBLE = "0." + "0" * 323 + "5"

# Each case is [label, script of a function that makes the call]; the page reports, for each, whether the
# call threw, whether it returned a promise, and how that promise settled.
INPUTS_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>t</title></head><body><script>
const invoke = window.__ZORLA__.invoke;
// The bare transport, as a page could use it without the bridge.
function raw(kind, name, body) {
  return fetch('ipc://localhost/' + kind + '?' + encodeURIComponent(name), {method: 'POST', body})
    .then(r => r.text().then(t => { const v = JSON.parse(t); if (r.ok) return v; throw v; }));
}
const circular = {}; circular.self = circular;
const cases = [%(cases)s];
(async () => {
  const out = [];
  for (const [label, make] of cases) {
    let returned;
    try { returned = make(); } catch (e) { out.push({label, threw: String(e)}); continue; }
    const promise = returned instanceof Promise;
    try { out.push({label, promise, ok: true, value: await returned}); }
    catch (e) { out.push({label, promise, ok: false, value: typeof e === 'string' ? e : 'not a text: ' + e}); }
  }
  await invoke('test_report', out);
})();
</script></body></html>"""


def case(label, script):
    return "[%s, () => %s]" % (json.dumps(label), script)


def arg_error(key, command, found):
    return f"invalid args `{key}` for command `{command}`: invalid type: {found}, expected a string"


class PageCase(RecordingHandlerCase):
    harness_binary = HARNESS

    def setUp(self):
        super().setUp()
        self.stderr = os.path.join(self.dir.name, "stderr.txt")

    def start(self, page):
        super().start(page, stderr_path=self.stderr)

    def run_cases(self, cases):
        self.start(INPUTS_PAGE % {"cases": ",\n".join(case(label, script) for label, script, _ in cases)})
        outcomes, _ = self.harness.report()
        self.assertEqual([o["label"] for o in outcomes], [label for label, _, _ in cases])
        for (label, _, expected), outcome in zip(cases, outcomes):
            with self.subTest(label):
                self.assertNotIn("threw", outcome)
                self.assertTrue(outcome["promise"])
                if callable(expected):
                    expected(outcome)
                else:
                    self.assertEqual((outcome["ok"], outcome["value"]), expected)
        return outcomes

    def standard_error(self):
        self.harness.stop()
        self.harness = None
        with open(self.stderr) as f:
            lines = f.read().splitlines()
        # WebKit's own processes may warn (an accessibility bus that is absent); those are not ours.
        return "\n".join(l for l in lines if l.strip() and not re.match(r"\*\* \(WebKit\w+:\d+\): WARNING", l))


class PageInputsTest(PageCase):
    def test_numbers_are_answered_in_the_readers_words(self):
        self.run_cases([
            ("max in a task", "invoke('save_settings', {apiKey: Number.MAX_VALUE})",
             (False, arg_error("apiKey", "save_settings", f"floating point `{MAX_DOUBLE}`"))),
            ("min in a task", "invoke('get_download_progress', {fileKey: 5e-324})",
             (False, arg_error("fileKey", "get_download_progress", f"floating point `{MIN_DOUBLE}`"))),
            ("1e20", "invoke('download_setup_file', {fileKey: 1e20})",
             (False, arg_error("fileKey", "download_setup_file", "floating point `100000000000000000000.0`"))),
            ("1e-7", "invoke('download_setup_file', {fileKey: 1e-7})",
             (False, arg_error("fileKey", "download_setup_file", "floating point `0.0000001`"))),
            ("2**64 as integer text", "raw('json', 'download_setup_file', '{\"fileKey\": 18446744073709551616}')",
             (False, arg_error("fileKey", "download_setup_file", "floating point `18446744073709552000.0`"))),
            ("integer", "invoke('download_setup_file', {fileKey: 100})",
             (False, arg_error("fileKey", "download_setup_file", "integer `100`"))),
            ("max in a built-in", "invoke('opener:open_url', {url: Number.MAX_VALUE})",
             (False, arg_error("url", "opener:open_url", f"floating point `{MAX_DOUBLE}`"))),
            ("min in a built-in", "invoke('window:title', {}).then(() => invoke('path:basename', {path: 5e-324}))",
             (False, f"invalid args `path` for command `path:basename`: invalid type: floating point `{MIN_DOUBLE}`, "
                     "expected a string")),
            ("still running", "invoke('window:title', {})", (True, "Zorla Desktop")),
            ("key untouched", "invoke('get_api_key', {})", (True, "")),
        ])
        self.assertEqual(self.standard_error(), "")

    def test_an_unreadable_body_changes_nothing(self):
        def not_json(command):
            def check(outcome):
                self.assertFalse(outcome["ok"])
                self.assertTrue(outcome["value"].startswith(f"the body of command `{command}` is not valid JSON: "),
                                outcome["value"])
            return check
        invalid_utf8 = "new Uint8Array([123, 34, 97, 112, 105, 75, 101, 121, 34, 58, 34, 255, 34, 125])"
        self.run_cases([
            ("lone surrogate", "invoke('save_settings', {apiKey: '\\ud800'})", not_json("save_settings")),
            ("truncated", "raw('json', 'save_settings', '{\"apiKey\": \"abc\"')", not_json("save_settings")),
            ("invalid UTF-8", f"raw('json', 'save_settings', {invalid_utf8})", not_json("save_settings")),
            ("truncated progress query", "raw('json', 'get_download_progress', '{\"fileKey\":')",
             not_json("get_download_progress")),
            ("not JSON to a built-in", "raw('json', 'window:title', '{')", not_json("window:title")),
            ("key unchanged", "invoke('get_settings', {})", (True, {"has_key": False})),
            ("an empty body is no arguments", "raw('json', 'save_settings', '')", (True, None)),
            ("bytes stay bytes", "raw('bytes', 'get_download_progress', new Uint8Array([255]))",
             (False, "invalid args `fileKey` for command `get_download_progress`: command get_download_progress "
                     "expected a value for key fileKey but the IPC call used a bytes payload")),
        ])

    def test_names_arrive_as_written(self):
        cases = [(name, f"invoke({json.dumps(name)}, {{}})", (False, f"Command {name} not found"))
                 for name in [".", "..", "%2e%2e", "./get_settings", "a/../get_settings", "get_settings\0",
                              "get_settings?x=1#y", "get_settings/", "/get_settings", " get_settings", "Ünïcode",
                              "%", "%zz", "a+b", ""]]
        cases += [
            ("exact name", "invoke('get_settings', {})", (True, {"has_key": False})),
            ("built-in name", "invoke('window:title', {})", (True, "Zorla Desktop")),
        ]
        self.run_cases(cases)

    def test_invoke_always_returns_a_promise(self):
        def rejected(outcome):
            self.assertFalse(outcome["ok"])
            self.assertNotIn("not a text", outcome["value"])
        self.run_cases([
            ("lone surrogate in the name", "invoke('get_settings\\ud800', {})", rejected),
            ("a BigInt", "invoke('save_settings', {apiKey: 1n})", rejected),
            ("a circular object", "invoke('save_settings', circular)", rejected),
            ("a symbol as name", "invoke(Symbol('x'), {})", rejected),
            ("still answering", "invoke('get_settings', {})", (True, {"has_key": False})),
        ])

    def test_the_url_opener_reads_schemes_as_urls_do(self):
        allowed = ["HTTP://EXAMPLE.COM/", "Https://example.com/a", "MAILTO:a@example.com", "TeL:+15551234",
                   "http://example.com/MiXeD"]
        refused = ["FILE:///etc/passwd", "HTTPX://example.com/", "javascript:alert(1)", " http://example.com/",
                   "http:/example.com", "xhttp://example.com/"]
        cases = [(url, f"invoke('opener:open_url', {{url: {json.dumps(url)}}})", (True, None)) for url in allowed]
        cases += [(url, f"invoke('opener:open_url', {{url: {json.dumps(url)}}})",
                   (False, f"Not allowed to open url {url}")) for url in refused]
        self.run_cases(cases)
        deadline = time.time() + 60
        while time.time() < deadline and len(self.read_log()) < len(allowed):
            time.sleep(0.1)
        time.sleep(0.5)
        # The default handler gets each address with its scheme as a URL parser writes it.
        self.assertEqual(sorted(self.read_log()), sorted(["http://EXAMPLE.COM/", "https://example.com/a",
                                                          "mailto:a@example.com", "tel:+15551234",
                                                          "http://example.com/MiXeD"]))


ARRAYS = "'['.repeat(1e6) + ']'.repeat(1e6)"
OBJECTS = "'{\"a\":'.repeat(1e6) + '1' + '}'.repeat(1e6)"


def too_deep(command):
    return (False, f"the body of command `{command}` nests arrays and objects deeper than 128 levels")


class BoundedInputsTest(PageCase):
    def test_deep_bodies_and_files_that_are_not_images_leave_the_application_answering(self):
        fifo = os.path.join(self.dir.name, "fifo")
        os.mkfifo(fifo)
        sparse = os.path.join(self.dir.name, "sparse")
        with open(sparse, "wb") as f:
            f.truncate(1 << 30)
        missing = os.path.join(self.dir.name, "missing.png")

        def unreadable(path, reason):
            return (False, f"cannot read the image file {json.dumps(path)}: {reason}")
        title = ("window:title", (True, "Zorla Desktop"))
        settings = ("get_settings", (True, {"has_key": False}))
        calls = [
            ("arrays to a command", f"raw('json', 'save_settings', {ARRAYS})", too_deep("save_settings"), settings),
            ("objects to a command", f"raw('json', 'get_download_progress', {OBJECTS})",
             too_deep("get_download_progress"), settings),
            ("arrays to a built-in", f"raw('json', 'app:version', {ARRAYS})", too_deep("app:version"), title),
            ("objects to a built-in", f"raw('json', 'opener:open_url', {OBJECTS})", too_deep("opener:open_url"),
             title),
            ("/dev/zero", "invoke('image:from_path', {path: '/dev/zero'})",
             unreadable("/dev/zero", "it is not a regular file"), title),
            ("a FIFO with no writer", f"invoke('image:from_path', {{path: {json.dumps(fifo)}}})",
             unreadable(fifo, "it is not a regular file"), title),
            ("a sparse file of 1 GiB", f"invoke('image:from_path', {{path: {json.dumps(sparse)}}})",
             unreadable(sparse, "it is larger than 33554432 bytes"), title),
            ("a missing file", f"invoke('image:from_path', {{path: {json.dumps(missing)}}})",
             unreadable(missing, "No such file or directory (os error 2)"), title),
        ]
        cases = []
        for label, script, expected, (after, answer) in calls:
            cases.append((label, script, expected))
            cases.append((f"{after} after {label}", f"invoke('{after}', {{}})", answer))
        self.run_cases(cases)
        # The main loop is free: SIGTERM still takes the exit road, which ends the process by that signal.
        self.harness.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.harness.process.wait(timeout=60), -signal.SIGTERM)


# Each visit of the remote page tries one road back to the application's own page, waits, and reports that it
# is still there; then it replaces itself with the next road (a remote page may still open remote pages).
REMOTE_ROADS_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>remote</title></head><body>
<a id="link" href="zorla://localhost/index.html">back</a>
<script>
const LOCAL = 'zorla://localhost/index.html';
const roads = {
  'history.back': () => history.back(),
  'history.go': () => history.go(-1),
  'location.href': () => { location.href = LOCAL; },
  'location.replace': () => location.replace(LOCAL),
  'link': () => document.getElementById('link').click(),
  'form': () => { const f = document.createElement('form'); f.action = LOCAL; document.body.appendChild(f); f.submit(); },
  'command scheme': () => { location.href = 'ipc://localhost/json?get_settings'; },
};
const names = Object.keys(roads);
const step = Number(new URLSearchParams(location.search).get('step') || 0);
(async () => {
  const length = history.length;
  roads[names[step]]();
  await new Promise(resolve => setTimeout(resolve, 1500));
  await fetch('/report', {method: 'POST', body: JSON.stringify({road: names[step], length, at: location.href})});
  if (step + 1 < names.length) location.replace('/remote.html?step=' + (step + 1));
})();
</script></body></html>"""

ROADS = ["history.back", "history.go", "location.href", "location.replace", "link", "form", "command scheme"]

LOCAL_THEN_REMOTE = """<!doctype html><html><head><meta charset="utf-8"><title>t</title></head><body><script>
(async () => {
  await window.__ZORLA__.invoke('test_report', await window.__ZORLA__.invoke('get_settings', {}));
  location.href = %s;
})();
</script></body></html>"""


class RemotePageTest(PageCase):
    def test_no_road_leads_back_to_the_local_page(self):
        with RemoteSite(REMOTE_ROADS_PAGE) as site:
            self.start(LOCAL_THEN_REMOTE % json.dumps(site.url("/remote.html?step=0")))
            first, _ = self.harness.report()
            reports = [site.reports.get(timeout=180) for _ in ROADS]
            time.sleep(1)
            late = self.harness.printed_so_far()
        self.assertEqual(first, {"has_key": False})
        self.assertEqual([r["road"] for r in reports], ROADS)
        for report in reports:
            self.assertTrue(report["at"].startswith(site.url("/remote.html?step=")), report)
        # The local page was forgotten when the remote one came: nothing lies behind it.
        self.assertEqual([r["length"] for r in reports], [1] * len(ROADS))
        self.assertEqual([l for l in late if l.startswith(("DISPATCHED", "REPORT"))], [])


if __name__ == "__main__":
    unittest.main()

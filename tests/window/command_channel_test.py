"""The command channel in a real WebKitGTK window: answers, rejections, events, and the gate for remote pages."""
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from desktop import Desktop  # noqa: E402
from harness import Harness, RemoteSite  # noqa: E402

HARNESS = sys.argv.pop(1) if len(sys.argv) > 1 else None

COMMANDS = ["get_settings", "get_api_key", "save_settings", "get_setup_status", "get_model_status",
            "download_setup_file", "get_download_progress", "start_sidecar", "delete_sidecar", "restart_app"]

REMOTE_PAGE = """<!doctype html><html><body><script>
(async () => {
  // The application's own page must not load inside a page of another origin.
  const frame = document.createElement('iframe');
  frame.src = 'zorla://localhost/index.html';
  document.body.appendChild(frame);
  await new Promise(resolve => setTimeout(resolve, 2000));
  const names = %s;
  const out = [];
  for (const name of names) {
    try { out.push({name, ok: true, value: await window.__ZORLA__.invoke(name, {fileKey: 'sidecar'})}); }
    catch (e) { out.push({name, ok: false, value: e}); }
  }
  await fetch('/report', {method: 'POST', body: JSON.stringify(out)});
})();
</script></body></html>""" % json.dumps(COMMANDS + ["window:title"])


def run_harness(desktop, api_key=None, remote_url=""):
    """Starts the harness with a data folder of its own."""
    env = desktop.env(XDG_DATA_HOME=tempfile.mkdtemp(), TEST_REMOTE_URL=remote_url)
    env.pop("ZORLA_API_KEY", None)
    if api_key is not None:
        env["ZORLA_API_KEY"] = api_key
    return Harness(HARNESS, env)


class CommandChannelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.__exit__(None, None, None)

    def test_local_page_answers_and_rejections(self):
        harness = run_harness(self.desktop)
        try:
            outcomes, dispatched = harness.report()
        finally:
            harness.stop()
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
            ("events", True, [{"from": "native", "n": n} for n in range(1, 21)]),
        ])
        self.assertIn("DISPATCHED Get_settings", dispatched)

    def test_key_from_environment(self):
        harness = run_harness(self.desktop, api_key="secret")
        try:
            outcomes, _ = harness.report()
        finally:
            harness.stop()
        self.assertEqual(outcomes[0]["value"], {"has_key": True})
        self.assertEqual(outcomes[1]["value"], "secret")

    def test_remote_page_is_refused_every_command(self):
        with RemoteSite(REMOTE_PAGE) as site:
            harness = run_harness(self.desktop, remote_url=site.url())
            try:
                harness.report()
                remote = site.reports.get(timeout=180)
                late = harness.printed_so_far()
            finally:
                harness.stop()
        for outcome in remote:
            self.assertEqual((outcome["ok"], outcome["value"]),
                             (False, f"Command {outcome['name']} not allowed by ACL"))
        self.assertEqual(len(remote), len(COMMANDS) + 1)
        self.assertEqual([l for l in late if l.startswith(("DISPATCHED", "REPORT"))], [])


if __name__ == "__main__":
    unittest.main()

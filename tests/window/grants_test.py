"""The capability grants in a real WebKitGTK window: granted queries, refusals, remote pages, the URL opener
with its link script, and program launching."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import RecordingHandlerCase, RemoteSite  # noqa: E402

HARNESS = sys.argv.pop(1) if len(sys.argv) > 1 else None

# Calls a list of [name, args] and reports each outcome; then goes to `next` when given.
CALLS_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>t</title></head><body><script>
(async () => {
  const calls = %(calls)s;
  const out = [];
  for (const [name, args] of calls) {
    try { out.push({name, ok: true, value: await window.__ZORLA__.invoke(name, args)}); }
    catch (e) { out.push({name, ok: false, value: e}); }
  }
  await %(report)s(out);
  const next = %(next)s;
  if (next) location.href = next;
})();
</script></body></html>"""

LOCAL_REPORT = "(out => window.__ZORLA__.invoke('test_report', out))"
REMOTE_REPORT = "(out => fetch('/report', {method: 'POST', body: JSON.stringify(out)}))"

# Clicks on links, as a user would make them; a late listener keeps the page from navigating.
LINKS_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>t</title></head><body>
<a id="blank" href="https://example.com/blank" target="_blank">a</a>
<a id="plain" href="http://example.com/plain">b</a>
<a id="mail" href="mailto:someone@example.com">c</a>
<a id="tel" href="tel:+15551234" target="_blank"><span id="inner">d</span></a>
<a id="handled" href="https://example.com/handled" target="_blank">e</a>
<a id="file" href="file:///etc/passwd" target="_blank">f</a>
<a id="self" href="https://example.com/self">g</a>
<script>
document.getElementById('handled').addEventListener('click', e => e.preventDefault());
function click(id, init) {
  const event = new MouseEvent('click', Object.assign({bubbles: true, cancelable: true, button: 0}, init));
  document.getElementById(id).dispatchEvent(event);
}
(async () => {
  window.addEventListener('click', e => e.preventDefault());
  click('blank', {});                            // opened: a _blank link
  click('plain', {ctrlKey: true});               // opened: Ctrl-click
  click('mail', {shiftKey: true});               // opened: Shift-click
  click('inner', {});                            // opened: a click inside a _blank link
  click('blank', {altKey: true});                // Alt held
  click('plain', {ctrlKey: true, metaKey: true}); // Meta held
  click('blank', {button: 1});                   // not the left button
  click('handled', {});                          // the page handled it
  click('file', {ctrlKey: true});                // not an allowed scheme
  click('self', {});                             // a plain click on an ordinary link
  await new Promise(resolve => setTimeout(resolve, 1500));
  await window.__ZORLA__.invoke('test_report', []);
})();
</script></body></html>"""

# The core sets against the real window and tray: each step's answer, in order.
CORE_SETS_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>t</title></head><body><script>
(async () => {
  const out = [];
  const call = async (name, args) => {
    try { const value = await window.__ZORLA__.invoke(name, args || {}); out.push({name, ok: true, value}); return value; }
    catch (e) { out.push({name, ok: false, value: e}); return null; }
  };
  const got = new Promise(resolve => window.__ZORLA__.listen('page-event', e => resolve(e.payload)));
  await call('event:emit', {event: 'page-event', payload: {n: 1}});
  out.push({name: 'received', ok: true, value: await got});
  await call('window:scale_factor');
  await call('window:theme');
  await call('window:available_monitors');
  await call('window:current_monitor');
  await call('webview:get_all_webviews');
  await call('webview:webview_size');
  const image = await call('image:new', {rgba: Array(16 * 16 * 4).fill(200), width: 16, height: 16});
  const item = await call('menu:new', {id: 'hello', text: 'Hello'});
  const menu = await call('menu:new', {kind: 'menu', items: [item.rid]});
  const tray = await call('tray:new', {id: 'page-tray', icon: image, menu: menu.rid, tooltip: 'From a page'});
  await call('tray:get_by_id', {id: 'page-tray'});
  await call('tray:set_tooltip', {rid: tray.rid, tooltip: 'Changed'});
  await call('tray:new', {id: 'page-tray'});
  await call('tray:remove_by_id', {id: 'page-tray'});
  await call('tray:get_by_id', {id: 'page-tray'});
  await call('menu:popup', {rid: menu.rid, at: {x: 10, y: 10}});
  await call('window:is_maximized');
  await call('window:internal_toggle_maximize');
  // The window manager maximizes in its own time.
  const until = Date.now() + 60000;
  while (Date.now() < until && !(await window.__ZORLA__.invoke('window:is_maximized'))) {
    await new Promise(resolve => setTimeout(resolve, 100));
  }
  await call('window:is_maximized');
  await window.__ZORLA__.invoke('test_report', out);
})();
</script></body></html>"""

OPENED = ["https://example.com/blank", "http://example.com/plain", "mailto:someone@example.com", "tel:+15551234"]

APP_COMMANDS = ["get_settings", "get_api_key", "save_settings", "get_setup_status", "get_model_status",
                "download_setup_file", "get_download_progress", "start_sidecar", "delete_sidecar", "restart_app"]
BUILT_INS = ["window:title", "window:is_visible", "window:inner_size", "window:set_title", "app:name",
             "app:framework_version", "event:emit", "path:join", "image:new", "menu:new", "tray:new",
             "resources:close", "webview:get_all_webviews", "opener:open_url", "opener:reveal_item_in_dir",
             "shell:execute", "shell:spawn"]


def calls_page(calls, report=LOCAL_REPORT, next_url=""):
    return CALLS_PAGE % {"calls": json.dumps(calls), "report": report, "next": json.dumps(next_url)}


class GrantsTest(RecordingHandlerCase):
    harness_binary = HARNESS

    def opened(self, count, timeout=60):
        """The addresses given to the default handler, once `count` have arrived (or the time is up)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            lines = self.read_log()
            if len(lines) >= count:
                break
            time.sleep(0.1)
        time.sleep(0.5)  # anything more that was on its way
        return self.read_log()

    def test_local_page_gets_granted_queries_and_refusals(self):
        urls = ["https://example.com/a?b=1", "http://127.0.0.1:1/x", "mailto:a@example.com", "tel:+15551234"]
        calls = [["window:title", {}], ["window:is_visible", {}], ["window:set_title", {"title": "x"}],
                 ["window:show", {}], ["window:close", {}], ["webview:create_webview", {}],
                 ["opener:open_path", {"path": "/etc"}], ["shell:kill", {}], ["window:no_such_query", {}],
                 ["window:get_all_windows", {}], ["app:name", {}], ["path:join", {"paths": ["/a", "b"]}],
                 ["window:inner_size", {}], ["get_settings", {}]]
        calls += [["opener:open_url", {"url": url}] for url in urls + ["file:///etc/passwd"]]
        calls += [["shell:execute", {"program": "sh", "args": ["-c", "touch /tmp/never"]}],
                  ["shell:spawn", {"program": "/bin/true", "args": []}]]
        self.start(calls_page(calls))
        outcomes, dispatched = self.harness.report()
        by_name = [(o["name"], o["ok"], o["value"]) for o in outcomes]
        self.assertEqual(len(by_name), len(calls), by_name)
        self.assertEqual(by_name[0], ("window:title", True, "Zorla Desktop"))
        self.assertEqual(by_name[1], ("window:is_visible", True, True))
        for name, ok, value in by_name[2:9]:
            self.assertEqual((ok, value), (False, f"Command {name} not allowed by ACL"))
        self.assertEqual(by_name[9], ("window:get_all_windows", True, ["main"]))
        self.assertEqual(by_name[10], ("app:name", True, "zorla-desktop"))
        self.assertEqual(by_name[11], ("path:join", True, "/a/b"))
        self.assertTrue(by_name[12][1] and by_name[12][2]["width"] > 0 and by_name[12][2]["height"] > 0, by_name[12])
        self.assertEqual(by_name[13], ("get_settings", True, {"has_key": False}))
        self.assertEqual(by_name[14:18], [("opener:open_url", True, None)] * 4)
        self.assertEqual(by_name[18], ("opener:open_url", False, "Not allowed to open url file:///etc/passwd"))
        for name, ok, value in by_name[19:]:
            self.assertFalse(ok, name)
            self.assertIn("not allowed", value)
        self.assertEqual(sorted(self.opened(4)), sorted(urls))
        self.assertEqual(dispatched, ["DISPATCHED get_settings"])
        self.assertFalse(os.path.exists("/tmp/never"))

    def test_link_clicks_go_to_the_default_handler(self):
        self.start(LINKS_PAGE)
        self.harness.report()
        self.assertEqual(sorted(self.opened(len(OPENED))), sorted(OPENED))

    def test_core_sets_serve_the_real_window_and_tray(self):
        self.start(CORE_SETS_PAGE)
        outcomes, _ = self.harness.report()
        failed = [o for o in outcomes if not o["ok"] and o["name"] != "tray:new"]
        self.assertEqual(failed, [])
        value = {}
        for o in outcomes:
            value.setdefault(o["name"], []).append(o["value"])
        self.assertEqual(value["received"], [{"n": 1}])
        self.assertEqual(value["window:scale_factor"], [1.0])
        self.assertIn(value["window:theme"][0], ("light", "dark"))
        monitors = value["window:available_monitors"][0]
        self.assertEqual(len(monitors), 1)
        self.assertEqual(monitors[0]["size"], {"width": 1280, "height": 1024})
        self.assertEqual(value["window:current_monitor"], [monitors[0]])
        self.assertEqual(value["webview:get_all_webviews"], [[{"label": "main", "window_label": "main"}]])
        self.assertGreater(value["webview:webview_size"][0]["width"], 0)
        made, refused = value["tray:new"]
        self.assertEqual(made["id"], "page-tray")
        self.assertEqual(refused, "a tray icon with id page-tray exists already")
        self.assertEqual(value["tray:get_by_id"], [made["rid"], None])
        self.assertEqual(value["window:is_maximized"], [False, True])

    def test_remote_page_is_refused_every_command(self):
        names = BUILT_INS + APP_COMMANDS
        args = {"fileKey": "sidecar", "url": "https://example.com/", "program": "sh", "title": "x",
                "paths": ["/a"], "event": "e", "path": "/tmp"}
        with RemoteSite(calls_page([[name, args] for name in names], report=REMOTE_REPORT)) as site:
            # The local page may call a query; once the window shows the remote page, nothing is allowed.
            self.start(calls_page([["window:title", {}]], next_url=site.url()))
            local, _ = self.harness.report()
            remote = site.reports.get(timeout=180)
            time.sleep(0.5)
            late = self.harness.printed_so_far()
        self.assertEqual(local, [{"name": "window:title", "ok": True, "value": "Zorla Desktop"}])
        self.assertEqual([o["name"] for o in remote], names)
        for outcome in remote:
            self.assertEqual((outcome["ok"], outcome["value"]), (False, f"Command {outcome['name']} not allowed by ACL"))
        self.assertEqual([l for l in late if l.startswith("DISPATCHED")], [])
        self.assertEqual(self.read_log(), [])


if __name__ == "__main__":
    unittest.main()

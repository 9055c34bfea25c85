"""A page of ours in the real window loads no file by its path: scripts, images, style sheets, fonts, media
and workers from file: addresses are refused, while the same files served over loopback HTTP load."""
import http.server
import os
import shutil
import struct
import sys
import unittest
import wave
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import BackgroundSite, RecordingHandlerCase  # noqa: E402

HARNESS = sys.argv.pop(1) if len(sys.argv) > 1 else None

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
KINDS = ["script", "image", "style sheet", "font", "media", "worker"]

# For each kind, a probe that settles with "loaded" or "refused". `base` is the folder's address, file: or http:.
PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>t</title></head><body>
<div id="styled"></div><script>
const settle = (make) => new Promise(resolve => {
  const timer = setTimeout(() => resolve('refused'), 15000);
  const done = (how) => { clearTimeout(timer); resolve(how); };
  try { make(() => done('loaded'), () => done('refused')); } catch (e) { done('refused'); }
});
const probes = {
  'script': (base) => settle((ok, no) => {
    const s = document.createElement('script');
    s.src = base + 'probe.js';
    s.onload = () => (window.probeRan === base ? ok() : no());
    s.onerror = no;
    document.head.appendChild(s);
  }),
  'image': (base) => settle((ok, no) => {
    const i = new Image();
    i.onload = () => (i.naturalWidth === 3 ? ok() : no());
    i.onerror = no;
    i.src = base + 'probe.png';
  }),
  'style sheet': (base) => settle((ok, no) => {
    const l = document.createElement('link');
    l.rel = 'stylesheet';
    l.href = base + 'probe.css';
    l.onload = () => (getComputedStyle(document.getElementById('styled')).width === '123px' ? ok() : no());
    l.onerror = no;
    document.head.appendChild(l);
  }),
  'font': (base) => settle((ok, no) => {
    new FontFace('probe' + base.length, 'url(' + base + 'probe.ttf)').load().then(ok, no);
  }),
  'media': (base) => settle((ok, no) => {
    const a = document.createElement('audio');
    a.preload = 'auto';
    a.onloadedmetadata = () => (a.duration > 0 ? ok() : no());
    a.onerror = no;
    a.src = base + 'probe.wav';
  }),
  // A worker of ours (served beside the page) that takes its script from the folder.
  'worker': (base) => settle((ok, no) => {
    const w = new Worker('worker.js?src=' + encodeURIComponent(base + 'worker.js'));
    w.onmessage = (e) => (e.data === 'worker ran' ? ok() : no());
    w.onerror = no;
  }),
};
(async () => {
  const out = {};
  for (const base of %(bases)s) {
    for (const kind of Object.keys(probes)) {
      // Each probe runs once for each folder, one after the other.
      document.getElementById('styled').removeAttribute('style');
      out[base.split(':')[0] + ' ' + kind] = await probes[kind](base);
      for (const l of document.querySelectorAll('link')) l.remove();
    }
  }
  await window.__ZORLA__.invoke('test_report', out);
})();
</script></body></html>"""

# Our worker: it imports the script named in its address and says whether that ran.
WORKER = """try { importScripts(new URL(location.href).searchParams.get('src')); }
catch (e) { postMessage('refused: ' + e); }
"""


def png_of_three_pixels():
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"\x00" + b"\xff\x00\x00\xff" * 3
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 1, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def write_probe_files(folder):
    os.makedirs(folder)
    with open(os.path.join(folder, "probe.js"), "w") as f:
        f.write("window.probeRan = document.currentScript.src.replace(/probe\\.js$/, '');\n")
    with open(os.path.join(folder, "probe.png"), "wb") as f:
        f.write(png_of_three_pixels())
    with open(os.path.join(folder, "probe.css"), "w") as f:
        f.write("#styled { width: 123px; }\n")
    shutil.copyfile(FONT, os.path.join(folder, "probe.ttf"))
    with wave.open(os.path.join(folder, "probe.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(b"\x00\x00" * 8000)
    with open(os.path.join(folder, "worker.js"), "w") as f:
        f.write("postMessage('worker ran');\n")


class FolderSite(BackgroundSite):
    """The folder over loopback HTTP, open to every origin, inside a `with` block."""

    def __init__(self, folder):
        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=folder, **kwargs)

            def end_headers(self):
                self.send_header("Access-Control-Allow-Origin", "*")
                super().end_headers()

            def log_message(self, *args):
                pass

        Handler.extensions_map = {**Handler.extensions_map, ".js": "text/javascript", ".wav": "audio/wav"}
        super().__init__(("127.0.0.1", 0), Handler)


class LocalFilesTest(RecordingHandlerCase):
    harness_binary = HARNESS

    def test_file_addresses_are_refused_for_every_kind(self):
        folder = os.path.join(self.dir.name, "files")
        write_probe_files(folder)
        with FolderSite(folder) as site:
            http_base = "http://127.0.0.1:%d/" % site.server_address[1]
            file_base = "file://" + folder + "/"
            worker = os.path.join(self.dir.name, "our-worker.js")
            with open(worker, "w") as f:
                f.write(WORKER)
            self.start(PAGE % {"bases": repr([http_base, file_base])}, TEST_WORKER_FILE=worker)
            outcomes, _ = self.harness.report(timeout=180)
        for kind in KINDS:
            with self.subTest(kind):
                # The probe itself works: over HTTP the file loads, from these pages too.
                self.assertEqual(outcomes["http " + kind], "loaded")
                self.assertEqual(outcomes["file " + kind], "refused")


if __name__ == "__main__":
    unittest.main()

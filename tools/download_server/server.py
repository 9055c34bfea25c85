"""The development download server: HTTPS on loopback, serving the sidecar and the model file.

    python3 server.py --cert server.pem --key server.key --sidecar PATH --model PATH [--port 8443]
                      [--drop-after BYTES [--drop-mode once|always]] [--change once|always]
                      [--ignore-range] [--misfit-range]

Serves /sidecar/linux/litert-sidecar.exe and /models/full.litertlm with their
Content-Length as application/octet-stream, an ETag and a Last-Modified,
anything else 404; every request is logged to standard error. --port 0 takes
a free port (printed at start).

A request with "Range: bytes=N-" (or N-M) gets 206 with its Content-Range,
unless it carries an If-Range that names neither the file's ETag nor its
Last-Modified: then the whole file, 200. A range that starts at or beyond the
end gets 416.

Modes for trying what interruptions do to a download:
  --drop-after BYTES   close the connection after BYTES of a response's body,
                       for the first response of each file (--drop-mode once)
                       or for every one (--drop-mode always)
  --change MODE        the file changes between two requests: after the
                       first request of each file (once) or after every one
                       (always); version v of a file is its bytes XOR a
                       non-zero key of v, with an ETag and Last-Modified of
                       its own
  --ignore-range       answer every request with the whole file, 200
  --misfit-range       answer a Range request with a 206 that starts one byte
                       before the offset asked for
"""
import argparse
import email.utils
import http.server
import os
import socket
import ssl
import sys
import threading

from tls_server import TLSServer


def version_key(version):
    """The byte that version `version` of a file is XORed with; 0 for the file as it is."""
    return 0 if version == 0 else (version * 37) % 255 + 1


class FileState:
    """How often a file was asked for, and so which version of it is served."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = 0
        self.version = 0


class DownloadHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    files = {}
    states = {}
    drop_after = None
    drop_mode = "once"
    change = None
    ignore_range = False
    misfit_range = False

    def log_message(self, fmt, *args):
        sys.stderr.write("[download-server] %s %s\n" % (self.address_string(), fmt % args))
        sys.stderr.flush()

    def log_request(self, code="-", size="-"):
        extra = ""
        for name in ("Range", "If-Range"):
            value = self.headers.get(name)
            if value is not None:
                extra += " %s=%s" % (name.lower(), value)
        self.log_message('"%s" %s %s%s', self.requestline, str(getattr(code, "value", code)), size, extra)

    def not_found(self):
        body = b"not found\n"
        self.send_response(404)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def take_turn(self, state):
        """The request's number (0 for the first) and the version of the file it gets."""
        with state.lock:
            turn = state.requests
            state.requests += 1
            if self.change == "always" or (self.change == "once" and turn == 1):
                if turn > 0:
                    state.version += 1
            return turn, state.version

    def wanted_range(self, size, etag, last_modified):
        """(first, last) of the Range header when it is to be honoured; None for the whole file; "bad" for 416."""
        value = self.headers.get("Range")
        if value is None or self.ignore_range:
            return None
        if_range = self.headers.get("If-Range")
        if if_range is not None and if_range.strip() not in (etag, last_modified):
            return None
        unit, _, ranges = value.strip().partition("=")
        if unit.strip().lower() != "bytes" or "," in ranges:
            return None
        first_text, _, last_text = ranges.strip().partition("-")
        if not first_text.isdigit() or (last_text and not last_text.isdigit()):
            return None
        first = int(first_text)
        last = min(int(last_text), size - 1) if last_text else size - 1
        if first >= size or first > last:
            return "bad"
        return first, last

    def do_GET(self):
        path = self.files.get(self.path)
        if path is None:
            self.not_found()
            return
        state = self.states[self.path]
        turn, version = self.take_turn(state)
        size = os.path.getsize(path)
        mtime = os.stat(path).st_mtime_ns
        etag = '"%x-%x-%x"' % (mtime, size, version)
        last_modified = email.utils.formatdate(mtime // 1_000_000_000 + version, usegmt=True)

        wanted = self.wanted_range(size, etag, last_modified)
        if wanted == "bad":
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        first, last = wanted if wanted is not None else (0, size - 1)
        if wanted is not None and self.misfit_range and first > 0:
            first -= 1
        self.send_response(200 if wanted is None else 206)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(last - first + 1))
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", last_modified)
        self.send_header("Accept-Ranges", "bytes")
        if wanted is not None:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        self.end_headers()

        drop_after = None
        if self.drop_after is not None and (self.drop_mode == "always" or turn == 0):
            drop_after = self.drop_after
        table = bytes(i ^ version_key(version) for i in range(256))
        left = last - first + 1
        sent = 0
        try:
            with open(path, "rb") as f:
                f.seek(first)
                while left > 0:
                    piece = min(left, 1024 * 1024)
                    if drop_after is not None:
                        piece = min(piece, drop_after - sent)
                        if piece <= 0:
                            self.drop()
                            return
                    data = f.read(piece)
                    if not data:
                        break
                    self.wfile.write(data.translate(table) if version else data)
                    sent += len(data)
                    left -= len(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def drop(self):
        """Cuts the connection as a failing network would: no TLS close, no rest of the body."""
        self.wfile.flush()
        self.log_message("dropped the connection of %s", self.path)
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.close_connection = True


def log_handshake_failure(client_address, error):
    sys.stderr.write("[download-server] %s TLS handshake failed: %s\n" % (client_address[0], error))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=8443)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--sidecar", required=True, help="the file served as the sidecar executable")
    parser.add_argument("--model", required=True, help="the file served as the model")
    parser.add_argument("--drop-after", type=int, help="close the connection after this many body bytes")
    parser.add_argument("--drop-mode", choices=("once", "always"), default="once")
    parser.add_argument("--change", choices=("once", "always"), help="the file changes between requests")
    parser.add_argument("--ignore-range", action="store_true", help="answer Range requests with 200")
    parser.add_argument("--misfit-range", action="store_true", help="answer Range requests with a 206 that misfits")
    args = parser.parse_args()
    for path in (args.sidecar, args.model):
        if not os.path.isfile(path):
            parser.error(f"no such file: {path}")
    if args.drop_after is not None and args.drop_after < 0:
        parser.error("--drop-after takes a byte count")
    DownloadHandler.files = {
        "/sidecar/linux/litert-sidecar.exe": args.sidecar,
        "/models/full.litertlm": args.model,
    }
    DownloadHandler.states = {name: FileState() for name in DownloadHandler.files}
    DownloadHandler.drop_after = args.drop_after
    DownloadHandler.drop_mode = args.drop_mode
    DownloadHandler.change = args.change
    DownloadHandler.ignore_range = args.ignore_range
    DownloadHandler.misfit_range = args.misfit_range
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = TLSServer(("127.0.0.1", args.port), DownloadHandler, context, log_handshake_failure)
    print(f"[download-server] serving https://localhost:{server.server_address[1]}", file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

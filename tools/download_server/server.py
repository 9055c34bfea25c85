"""The development download server: HTTPS on loopback, serving the sidecar and the model file.

    python3 server.py --cert server.pem --key server.key --sidecar PATH --model PATH [--port 8443]

Serves /sidecar/linux/litert-sidecar.exe and /models/full.litertlm with their
Content-Length as application/octet-stream, anything else 404; every request
is logged to standard error. --port 0 takes a free port (printed at start).
"""
import argparse
import http.server
import os
import shutil
import ssl
import sys

from tls_server import TLSServer


class DownloadHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    files = {}

    def log_message(self, fmt, *args):
        sys.stderr.write("[download-server] %s %s\n" % (self.address_string(), fmt % args))
        sys.stderr.flush()

    def do_GET(self):
        path = self.files.get(self.path)
        if path is None:
            body = b"not found\n"
            self.send_response(404)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        try:
            with open(path, "rb") as f:
                shutil.copyfileobj(f, self.wfile, 1024 * 1024)
        except (BrokenPipeError, ConnectionResetError):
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
    args = parser.parse_args()
    for path in (args.sidecar, args.model):
        if not os.path.isfile(path):
            parser.error(f"no such file: {path}")
    DownloadHandler.files = {
        "/sidecar/linux/litert-sidecar.exe": args.sidecar,
        "/models/full.litertlm": args.model,
    }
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

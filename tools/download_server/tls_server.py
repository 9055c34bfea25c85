"""An HTTPS server whose TLS handshakes run on each connection's own thread, so a slow or failing client never
holds up the others."""
import http.server
import ssl


class TLSServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, handler, context, on_handshake_failure=None):
        super().__init__(address, handler)
        self.context = context
        self.on_handshake_failure = on_handshake_failure

    def finish_request(self, request, client_address):
        try:
            connection = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            if self.on_handshake_failure:
                self.on_handshake_failure(client_address, error)
            return
        try:
            self.RequestHandlerClass(connection, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            connection.close()

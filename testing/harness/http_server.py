#!/usr/bin/env python3
"""A small HTTP/1.1 server on loopback for the download tests.

Serves the files of a folder under /files/ and a few answers that real
servers give when things go wrong, under /case/; any other path is a file
of the folder at that path (a product's fixed server paths). Binds the port
given as second argument (default 0: a free one), prints the port on its
first line of output, appends each request's path and query to the file
named by the third argument when given, and runs until it is killed or its
standard input ends (the test that started it holds the other end, so the
server goes with the test however the test ends)."""
import http.server
import os
import socketserver
import sys
import threading
import time
import urllib.parse

ROOT = sys.argv[1] if len(sys.argv) > 1 else "."
PORT = int(sys.argv[2]) if len(sys.argv) > 2 else 0
LOG = sys.argv[3] if len(sys.argv) > 3 else ""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, body, status=200, length=None, headers=()):
        self.send_response(status)
        if length is not False:
            self.send_header("Content-Length", str(len(body) if length is None else length))
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def serve_file(self, name):
        full = os.path.realpath(os.path.join(ROOT, name))
        if not full.startswith(os.path.realpath(ROOT) + os.sep) or not os.path.isfile(full):
            return self.send_body(b"not found", status=404)
        with open(full, "rb") as f:
            return self.send_body(f.read())

    def do_GET(self):
        if LOG:
            with open(LOG, "a") as log:
                log.write(self.path + "\n")
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        if path.startswith("/files/"):
            return self.serve_file(urllib.parse.unquote(path[len("/files/"):]))
        if not path.startswith("/case/"):
            return self.serve_file(urllib.parse.unquote(path.lstrip("/")))
        case = path[len("/case/"):] if path.startswith("/case/") else ""
        size = int(query.get("size", ["3000"])[0])
        body = bytes((i * 7) & 0xFF for i in range(size))
        if case == "ok":
            return self.send_body(body)
        if case == "missing":
            return self.send_body(b"no such thing", status=404)
        if case == "nolength":
            self.close_connection = True
            return self.send_body(body, length=False)
        if case == "empty":
            return self.send_body(b"")
        if case == "slow":
            # Half the body, then silence past the client's read wait.
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(float(query.get("pause", ["5"])[0]))
            return
        if case == "cut":
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if case == "redirect":
            hops = int(query.get("hops", ["1"])[0])
            target = "/case/ok?size=%d" % size if hops <= 1 else "/case/redirect?hops=%d&size=%d" % (hops - 1, size)
            return self.send_body(b"", status=302, headers=[("Location", target)])
        if case == "redirect-https":
            return self.send_body(b"", status=302, headers=[("Location", "https://127.0.0.1:1/x")])
        if case == "huge":
            # Declares 600 MiB; sends a little and closes.
            self.send_response(200)
            self.send_header("Content-Length", str(600 * 1024 * 1024))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body[:1024])
            self.close_connection = True
            return
        return self.send_body(b"unknown case", status=404)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", PORT), Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.buffer.read()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Local HTTP(S) peer for the HTTP client tests.

Binds 127.0.0.1 on a free port, prints "PORT <n>" once it listens, and serves
until SIGTERM or until the process that started it is gone. With --cert and
--key it speaks TLS.

Paths (any method):
  /echo...          200; body: method, request target, headers, blank line, body
  /setcookie        200 with Set-Cookie: session=s3cret
  /status/<n>       answers status n
  /bytes/<n>        200 with n bytes of digits
  /r301?to=<loc>    301 with Location: <loc> (query-decoded)
  /r307?to=<loc>    307 with Location: <loc>
  /r301none         301 without Location
  /chain/<n>        301 to /chain/<n-1>; /chain/0 answers 200 "end"
  /sleep/<ms>       answers 200 after that many milliseconds
  /trickle          reads the request body slowly (256 KiB every 20 ms), then 200
  /bigerror         500 with a 7 MB body that starts with secrets
"""
import argparse
import http.server
import os
import ssl
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self, slowly=False):
        length = int(self.headers.get("Content-Length") or 0)
        data = bytearray()
        while len(data) < length:
            chunk = self.rfile.read(min(262144, length - len(data)))
            if not chunk:
                break
            data += chunk
            if slowly:
                time.sleep(0.02)
        return bytes(data)

    def handle_any(self):
        target = self.path
        parsed = urllib.parse.urlsplit(target)
        path = parsed.path
        if path == "/trickle":
            body = self.read_body(slowly=True)
            return self.answer(200, b"read %d" % len(body))
        body = self.read_body()
        if path.startswith("/echo") or target.startswith("http://"):
            text = "%s\n%s\n%s\n" % (self.command, target, str(self.headers))
            return self.answer(200, text.encode() + body)
        if path == "/bigerror":
            head = b'{"error":"denied","api_secret":"TOPSECRET1","detail":"password=TOPSECRET2&x=1"} '
            return self.answer(500, head + b"x" * (7000000 - len(head)))
        if path == "/setcookie":
            return self.answer(200, b"cookie set", [("Set-Cookie", "session=s3cret; Path=/")])
        if path.startswith("/sleep/"):
            time.sleep(int(path[len("/sleep/"):]) / 1000)
            return self.answer(200, b"slept")
        if path.startswith("/status/"):
            code = int(path[len("/status/"):])
            return self.answer(code, b"status %d" % code)
        if path.startswith("/bytes/"):
            n = int(path[len("/bytes/"):])
            return self.answer(200, bytes(ord("0") + i % 10 for i in range(n)))
        if path in ("/r301", "/r307"):
            to = urllib.parse.parse_qs(parsed.query).get("to", ["/echo"])[0]
            return self.answer(int(path[2:]), b"moved", [("Location", to)])
        if path == "/r301none":
            return self.answer(301, b"moved nowhere")
        if path.startswith("/chain/"):
            n = int(path[len("/chain/"):])
            if n <= 0:
                return self.answer(200, b"end")
            return self.answer(301, b"", [("Location", "/chain/%d" % (n - 1))])
        return self.answer(404, b"no such path")

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # aborted uploads and refused handshakes are part of the tests


def end_with_parent():
    """Ends the process once its parent is gone (a test run that crashed)."""
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(1)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        # The handshake runs on the handler thread, so an idle client blocks nobody.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=end_with_parent, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

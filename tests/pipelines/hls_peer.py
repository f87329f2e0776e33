#!/usr/bin/env python3
"""Local HTTP peer for the HLS source tests.

Binds 127.0.0.1 on a free port, prints "PORT <n>" once it listens, and serves
the files under --root until SIGTERM or until its parent is gone.

Paths:
  /_log            200; the paths of the file requests so far, one a line
  /_reset          200; empties the log
  /status/<n>      answers status n
  /q?f=<path>      the file under the root at path (a CDN that names its
                   segments in the query); logged as "/q?f=<path>"
  /r<n>?to=<url>   answers status n (301, 302, 303, 307, 308) with the
                   Location url (a path from the root, or any URL)
  /stall/<path>    the file under the root, announced 1 MB longer than it
                   is; the rest never comes (the connection closes after 30 s)
  anything else    the file under the root (404 when missing); logged
"""
import argparse
import http.server
import os
import threading
import time
import urllib.parse

LOG = []
LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, *args):
        pass

    def answer(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        query = urllib.parse.parse_qs(split.query)
        if path in ("/r301", "/r302", "/r303", "/r307", "/r308") and "to" in query:
            self.send_response(int(path[2:]))
            self.send_header("Location", query["to"][0])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path == "/q" and "f" in query:
            with LOCK:
                LOG.append("/q?f=" + query["f"][0])
            path = "/" + query["f"][0]
            return self.serve(path, False)
        if path == "/_log":
            with LOCK:
                return self.answer(200, "".join(p + "\n" for p in LOG).encode())
        if path == "/_reset":
            with LOCK:
                LOG.clear()
            return self.answer(200)
        if path.startswith("/status/"):
            return self.answer(int(path[len("/status/"):]))
        stall = path.startswith("/stall/")
        if stall:
            path = path[len("/stall"):]
        with LOCK:
            LOG.append(path)
        self.serve(path, stall)

    def serve(self, path, stall):
        full = os.path.realpath(os.path.join(self.root, path.lstrip("/")))
        if not full.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(full):
            return self.answer(404, b"no such file")
        with open(full, "rb") as f:
            body = f.read()
        if not stall:
            return self.answer(200, body)
        self.send_response(200)
        self.send_header("Content-Length", str(len(body) + 1000000))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        time.sleep(30)
        self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def end_with_parent():
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(1)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    Handler.root = args.root
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=end_with_parent, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Stand-in for the streaming service's caption endpoint.

Listens on <host>:<port> (127.0.0.1:8080 by default), prints "PORT <n>" once it
listens and serves until SIGTERM. Every POST to /closed_caption is answered
with the next status of --statuses (then 200) and recorded as one JSON line
in --log: its index, stream_key, discontinuity and the decoded cc_payload.
With --silent it reads requests and never answers.
"""
import argparse
import base64
import http.server
import json
import time
import urllib.parse


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8080)
    ap.add_argument("--log", required=True)
    ap.add_argument("--statuses", default="")
    ap.add_argument("--silent", action="store_true")
    args = ap.parse_args()
    statuses = [int(s) for s in args.statuses.split(",") if s]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode()
            form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
            entry = {"path": self.path, "index": form.get("index"), "stream_key": form.get("stream_key"),
                     "discontinuity": form.get("discontinuity"),
                     "vtt": base64.b64decode(form.get("cc_payload", "")).decode()}
            with open(args.log, "a") as f:
                f.write(json.dumps(entry) + "\n")
            if args.silent:
                time.sleep(30)
                return
            status = statuses.pop(0) if statuses else 200
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

    srv = http.server.ThreadingHTTPServer((args.host, args.port), Handler)
    srv.daemon_threads = True
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Local stand-in for the content-management service, for tests of any area.

Binds 127.0.0.1 on a free port, prints "PORT <n>" once it listens and serves
until SIGTERM. Service methods live under /services/ (the engine's transport
is given "http://127.0.0.1:<n>/services/" as its base URL).

  --account USER:KEY   an API-key account (repeatable; default u:k)
  --port N             listen on port N (default 0: a free port)
  --cert C --key K     speak TLS with that certificate and key

Service paths (POST, form-encoded body):
  clocksync            {"error": 0}
  dralox/draloxlogin   checks the signed login: "msg" is base64 of a zlib
                       stream of the login JSON, "sig" the lower-case hex
                       HMAC-SHA256 of the "msg" text keyed with the account's
                       API key, "authType" "apikey", "username" a known
                       account and "passwordHash" its key. Success: a new
                       session cookie and {"error": 0, "use_brokers": 1,
                       "auth_token": ..., "slicedur": 4}; failure: {"error": 3,
                       "msg": "Login failed"}.
  dralox/begin         {"error": 0, "vuskID": 32 hex digits counting from
                       0, "slicingKey", "encrypt" (when configured),
                       "profile" (a JSON text), "brokers",
                       "max_failures", "max_active_slices"}
  dralox/getbrokers    {"error": 0, "brokers", "max_failures",
                       "max_active_slices"}
  dralox/poster        {"error": 0, "posterUrl": ...}
  dralox/checkin       {"error": 0, "commands": null, "schedule": null}
  dralox/setupssl      {"error": 0, "dralox_ssl_cert": "", "quarlo_dns": ...}
  anything else        {"error": 0}
  Every path but clocksync and the login needs a valid session cookie;
  without one the answer is {"error": 1, "msg": "Invalid session"}.
A scripted reply queued for a path is used first, then a default reply set
for the path; both answer without a session (the login is still checked and
recorded, but a scripted login reply opens no session).

Control paths:
  POST /_mock/script   body {"path": "dralox/checkin", "replies": [reply, ...]}
                       appends replies for that path. A reply is
                       {"status": 200, "body": <JSON value, or a text sent as is>,
                        "delay_ms": 0}; a reply without "status"/"body"
                       members is itself the JSON body of a 200 answer.
  POST /_mock/default  body {"path": p, "reply": reply}: answers every call of
                       p with that reply (same form as a scripted one) while
                       no scripted reply is queued; "reply": null removes it
  POST /_mock/config   body {"brokers": [...], "slicingKey": hex,
                       "encrypt": text, "profile": text, "max_failures": n,
                       "max_active_slices": n, "use_brokers": n}: members
                       replace those of the canned dralox replies above
                       (use_brokers: of the login)
  POST /_mock/expire   forgets every session (the next call is "Invalid session")
  GET  /_mock/requests the recorded service requests, oldest first, as a JSON
                       array of {"path", "form" (decoded name -> value),
                       "body", "cookie", "status", "t0"/"t1" (monotonic
                       seconds at arrival and answer), and for logins "login"
                       (the inflated login object or null) and "sig_ok"}
  POST /_mock/clear    forgets the recorded requests
  POST /_mock/reset    back to the state of a fresh start: no session, script,
                       default, record or configuration change, vusk ids
                       counting from 0 again; a request still under way
                       (a delayed reply) is no longer recorded
The mock ends by itself once the process that started it is gone.
"""
import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import secrets
import ssl
import threading
import time
import urllib.parse
import zlib

PREFIX = "/services/"
NOTHING = object()  # no scripted reply queued (a scripted reply may be null)


class State:
    def __init__(self, accounts):
        self.lock = threading.Lock()
        self.accounts = accounts
        self.epoch = 0  # counts the resets
        self.reset()

    def reset(self):
        """Everything but the accounts as at the start (caller holds the lock or runs alone)."""
        self.epoch += 1
        self.sessions = set()
        self.scripts = {}
        self.requests = []
        self.defaults = {}
        self.next_vusk = 0
        self.config = {"brokers": [], "slicingKey": "3a91c7e05b2d84f6a1c3e9d7052b8f4e", "encrypt": "",
                       "profile": json.dumps({"id": "mockprofile", "rays": []}),
                       "max_failures": 5, "max_active_slices": 16, "use_brokers": 1}


def canned_reply(state, method, form):
    """The service's own answer to a logged-in call of method."""
    config = state.config
    if method == "dralox/begin":
        with state.lock:
            vusk = "%032x" % state.next_vusk
            state.next_vusk += 1
        reply = {"error": 0, "vuskID": vusk, "slicingKey": config["slicingKey"], "profile": config["profile"],
                 "brokers": config["brokers"], "max_failures": config["max_failures"],
                 "max_active_slices": config["max_active_slices"]}
        if config["encrypt"]:
            reply["encrypt"] = config["encrypt"]
        return reply
    if method == "dralox/getbrokers":
        return {"error": 0, "brokers": config["brokers"], "max_failures": config["max_failures"],
                "max_active_slices": config["max_active_slices"]}
    if method == "dralox/poster":
        return {"error": 0, "posterUrl": "http://127.0.0.1/poster" + form.get("ext", ".jpg")}
    if method == "dralox/checkin":
        return {"error": 0, "commands": None, "schedule": None}
    if method == "dralox/setupssl":
        return {"error": 0, "dralox_ssl_cert": "", "quarlo_dns": "0" * 32 + ".mock.invalid"}
    return {"error": 0}


def check_login(form, accounts):
    """The inflated login object (or None) and whether the signature holds."""
    msg = form.get("msg", "")
    sig = form.get("sig", "")
    try:
        login = json.loads(zlib.decompress(base64.b64decode(msg, validate=True)).decode("utf-8"))
    except Exception:
        return None, False
    if not isinstance(login, dict):
        return None, False
    key = accounts.get(login.get("username"))
    if key is None:
        return login, False
    expected = hmac.new(key.encode(), msg.encode(), hashlib.sha256).hexdigest()
    ok = (hmac.compare_digest(expected, sig) and login.get("authType") == "apikey"
          and login.get("passwordHash") == key and isinstance(login.get("_timestamp"), int))
    return login, ok


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def session(self):
        cookie = self.headers.get("Cookie") or ""
        for part in cookie.split(";"):
            name, _, value = part.strip().partition("=")
            if name == "session":
                return value
        return None

    def control(self, path, body):
        state = self.server.state
        if path == "/_mock/script":
            request = json.loads(body)
            with state.lock:
                state.scripts.setdefault(request["path"], []).extend(request["replies"])
            return self.answer(200, {"ok": True})
        if path == "/_mock/default":
            request = json.loads(body)
            with state.lock:
                if request.get("reply") is None:
                    state.defaults.pop(request["path"], None)
                else:
                    state.defaults[request["path"]] = request["reply"]
            return self.answer(200, {"ok": True})
        if path == "/_mock/config":
            request = json.loads(body)
            with state.lock:
                state.config.update(request)
            return self.answer(200, {"ok": True})
        if path == "/_mock/expire":
            with state.lock:
                state.sessions.clear()
            return self.answer(200, {"ok": True})
        if path == "/_mock/requests":
            with state.lock:
                return self.answer(200, list(state.requests))
        if path == "/_mock/clear":
            with state.lock:
                state.requests.clear()
            return self.answer(200, {"ok": True})
        if path == "/_mock/reset":
            with state.lock:
                state.reset()
            return self.answer(200, {"ok": True})
        return self.answer(404, {"error": "no such control path"})

    def handle_any(self):
        path = urllib.parse.urlsplit(self.path).path
        body = self.read_body()
        if path.startswith("/_mock/"):
            return self.control(path, body)
        if not path.startswith(PREFIX):
            return self.answer(404, {"error": "no such path"})
        method = path[len(PREFIX):]
        state = self.server.state
        started = time.monotonic()
        text = body.decode("utf-8", "replace")
        form = dict(urllib.parse.parse_qsl(text, keep_blank_values=True))
        record = {"path": method, "form": form, "body": text, "cookie": self.headers.get("Cookie")}
        with state.lock:
            epoch = state.epoch
            queue = state.scripts.get(method)
            scripted = queue.pop(0) if queue else state.defaults.get(method, NOTHING)
            valid_session = self.session() in state.sessions
        status, reply, headers = 200, {"error": 0}, []
        if method == "dralox/draloxlogin":
            login, ok = check_login(form, state.accounts)
            record["login"] = login
            record["sig_ok"] = ok
            if scripted is NOTHING:
                if ok:
                    token = secrets.token_hex(20)
                    with state.lock:
                        if state.epoch == epoch:
                            state.sessions.add(token)
                    headers.append(("Set-Cookie", "session=%s; Path=/" % token))
                    reply = {"error": 0, "use_brokers": state.config["use_brokers"], "auth_token": token, "slicedur": 4}
                else:
                    reply = {"error": 3, "msg": "Login failed"}
        elif method != "clocksync" and scripted is NOTHING and not valid_session:
            reply = {"error": 1, "msg": "Invalid session"}
        elif method != "clocksync" and scripted is NOTHING:
            reply = canned_reply(state, method, form)
        if scripted is not NOTHING:
            if isinstance(scripted, dict) and ("status" in scripted or "body" in scripted):
                status = int(scripted.get("status", 200))
                reply = scripted.get("body", b"")
                if isinstance(reply, str):
                    reply = reply.encode()
                time.sleep(scripted.get("delay_ms", 0) / 1000)
            else:
                reply = scripted
        record["status"] = status
        record["t0"] = started
        record["t1"] = time.monotonic()
        with state.lock:
            if state.epoch == epoch:
                state.requests.append(record)
        return self.answer(status, reply, headers)

    do_GET = do_POST = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up early are part of the tests


def end_with_parent():
    """Ends the process once its parent is gone (a test run that crashed)."""
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(1)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--account", action="append", default=[])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    accounts = dict(a.split(":", 1) for a in (args.account or ["u:k"]))
    server = Server(("127.0.0.1", args.port), Handler)
    server.state = State(accounts)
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

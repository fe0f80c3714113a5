#!/usr/bin/env python3
"""A stand-in for the artifact repository server, for tests and the demo.

It accepts the components upload (POST /service/rest/v1/components?repository=NAME with a
multipart/form-data form of raw.directory, raw.asset1.filename and raw.asset1), checks
Basic authentication, stores the file under ROOT/NAME/DIRECTORY/FILENAME and answers
"204 No Content". Every request is recorded as it arrived on the wire: LOG/NNNN.raw holds
its bytes, LOG/NNNN.json the connection number, method, target, header fields, announced body
length and whether the whole body arrived.

What it answers can be changed with a JSON rules file (--rules), read again for every
request, so a test can rewrite it between runs:

    {"rules": [{"path": "/service/rest/v1/components", "times": 1,
                "action": {"kind": "redirect", "status": 307, "location": "/other"}}]}

A rule matches when its "path" (default: any) equals the request path and its "method"
(default: any) the method; "times" limits how often it applies. Actions by "kind":
  upload    the normal upload (also what an unmatched request gets)
  reply     "status", "reason", "body" (text), "headers", "gzip": true to gzip the body
  redirect  "status" (default 302), "location"
  stall     read the request, then stay silent for "seconds" (default 3600)
  stall_body  send the header and "sent" bytes of a longer body, then stay silent
  short_body  a "status" (default 200) reply that announces "length" bytes, sends "sent"
             of them and closes
  big_reply  a "status" (default 200) reply of "size" bytes made as it is sent, never held
             whole: the 16 bytes "0123456789abcdef" over and over, or with "gzip": true
             that many zero bytes gzip-encoded (a small reply that inflates far)
  drop      read the request and close the connection without a reply
Any action may carry "pause_before_body": seconds to wait after the request's header
before its body is read; "hold_body_until": a path, the body left unread (up to 60 s)
until it exists, with LOG/NNNN.header made as the header has arrived; "hold_reply_until": a path, the reply waiting (up to 60 s) until
it exists, after the whole request has been recorded; "close": true to close the connection right after the reply
(without "Connection: close"); "close_on_next": true to keep the connection open after
the reply until the next request's header arrives on it, and then close it with that
request's body unread (a server whose keep-alive ran out while the client reused the
connection: the client sees a reset).

It listens on loopback only (127.0.0.0/8 or ::1), by default on port 8081, so several
servers run at once on different 127.0.0.x addresses. With --tls-cert and --tls-key it
speaks TLS (the handshake is made on the connection's own thread) and records the
request bytes as they arrive inside the TLS layer. On start it prints "ready" on
standard output; it exits with status 3 when the address is taken.
"""
import argparse
import base64
import errno
import gzip
import ipaddress
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import zlib
from pathlib import Path

REASONS = {200: "OK", 201: "Created", 204: "No Content", 301: "Moved Permanently", 302: "Found",
           303: "See Other", 307: "Temporary Redirect", 308: "Permanent Redirect",
           400: "Bad Request", 401: "Unauthorized", 404: "Not Found", 408: "Request Timeout",
           411: "Length Required", 429: "Too Many Requests", 500: "Internal Server Error", 502: "Bad Gateway",
           503: "Service Unavailable", 504: "Gateway Timeout"}


class Config:
    def __init__(self, args):
        self.root = Path(args.root) if args.root else None
        self.log = Path(args.log) if args.log else None
        self.user = args.user
        self.password = args.password
        self.rules_file = Path(args.rules) if args.rules else None
        self.discard = args.discard
        self.read_rate = args.read_rate
        self.lock = threading.Lock()
        self.counter = 0
        self.connections = 0
        self.used = {}  # rule index -> times applied

    def next_request_number(self):
        with self.lock:
            self.counter += 1
            return self.counter

    def next_connection(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def action_for(self, method, path):
        rules = []
        if self.rules_file and self.rules_file.exists():
            try:
                rules = json.loads(self.rules_file.read_text()).get("rules", [])
            except ValueError:
                rules = []
        with self.lock:
            for i, rule in enumerate(rules):
                if "path" in rule and rule["path"] != path:
                    continue
                if "method" in rule and rule["method"] != method:
                    continue
                times = rule.get("times")
                if times is not None and self.used.get(i, 0) >= times:
                    continue
                self.used[i] = self.used.get(i, 0) + 1
                return rule.get("action", {"kind": "upload"})
        return {"kind": "upload"}


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.cfg = self.server.cfg
        self.conn_id = self.cfg.next_connection()
        self.buf = b""

    def read_more(self):
        data = self.request.recv(1 << 20)
        if not data:
            raise EOFError
        self.buf += data

    def handle(self):
        try:
            while self.one_request():
                pass
        except (EOFError, ConnectionError, OSError):
            pass

    def one_request(self):
        while b"\r\n\r\n" not in self.buf:
            try:
                self.read_more()
            except EOFError:
                return False
        if getattr(self, "close_on_next", False):
            # Closing with unread bytes makes the system send a reset.
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        head += b"\r\n\r\n"
        lines = head.split(b"\r\n")
        request_line = lines[0].decode("latin-1")
        parts = request_line.split(" ")
        method = parts[0]
        target = " ".join(parts[1:-1]) if len(parts) >= 3 else (parts[1] if len(parts) > 1 else "")
        headers = []
        for line in lines[1:]:
            if not line:
                continue
            name, _, value = line.decode("latin-1").partition(":")
            headers.append([name, value.strip()])
        hmap = {k.lower(): v for k, v in headers}
        number = self.cfg.next_request_number()
        # The absolute form reaches us through an HTTP proxy.
        parsed = urllib.parse.urlsplit(target)
        path = parsed.path if parsed.scheme else target.split("?", 1)[0]
        query = parsed.query if parsed.scheme else (target.split("?", 1)[1] if "?" in target else "")
        action = self.cfg.action_for(method, path)
        if action.get("pause_before_body"):
            time.sleep(action["pause_before_body"])
        raw_path = self.cfg.log / ("%04d.raw" % number) if self.cfg.log else None
        raw_file = open(raw_path, "wb") if raw_path else None
        if raw_file:
            raw_file.write(head)
        length = int(hmap.get("content-length", "0") or 0)
        record = {"number": number, "connection": self.conn_id, "method": method, "target": target,
                  "path": path, "query": query, "headers": headers, "body_length": length,
                  "complete": False, "peer": self.client_address[0]}
        self.write_record(record)
        if action.get("hold_body_until") and self.cfg.log:
            # The header is recorded; the body stays unread until the test says so.
            (self.cfg.log / ("%04d.header" % number)).touch()
            deadline = time.monotonic() + 60
            while not os.path.exists(action["hold_body_until"]) and time.monotonic() < deadline:
                time.sleep(0.01)
        if hmap.get("expect", "").lower() == "100-continue":
            self.request.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        body_parts = []
        remaining = length
        keep = not self.cfg.discard
        if not keep and not raw_file:
            # The fast path for benchmarks: count the bytes, keep none.
            take = min(remaining, len(self.buf))
            self.buf = self.buf[take:]
            remaining -= take
            rate = self.cfg.read_rate
            sink = bytearray(1 << 16 if rate else 1 << 20)
            started, taken = time.monotonic(), 0
            while remaining > 0:
                n = self.request.recv_into(sink, min(remaining, len(sink)))
                if n == 0:
                    raise EOFError
                remaining -= n
                taken += n
                if rate:  # no faster than `rate` bytes a second, however fast the machine
                    ahead = started + taken / rate - time.monotonic()
                    if ahead > 0:
                        time.sleep(ahead)
        while remaining > 0:
            if not self.buf:
                try:
                    self.read_more()
                except EOFError:
                    if raw_file:
                        raw_file.close()
                    raise
            take = self.buf[:remaining]
            self.buf = self.buf[len(take):]
            remaining -= len(take)
            if raw_file:
                raw_file.write(take)
            if keep:
                body_parts.append(take)
        body = b"".join(body_parts)
        if raw_file:
            raw_file.close()
        record["complete"] = True
        self.write_record(record)
        self.closing = hmap.get("connection", "").lower() == "close"
        self.close_on_next = bool(action.get("close_on_next"))
        return self.act(action, method, path, query, hmap, body) and not self.closing and not action.get("close")

    def write_record(self, record):
        if self.cfg.log:
            path = self.cfg.log / ("%04d.json" % record["number"])
            tmp = path.with_suffix(".tmp")
            tmp.write_text(json.dumps(record))
            os.replace(tmp, path)

    def send(self, status, body=b"", headers=None, reason=None):
        reason = reason if reason is not None else REASONS.get(status, "Status")
        out = ["HTTP/1.1 %d %s" % (status, reason) if reason != "" else "HTTP/1.1 %d" % status]
        hdrs = dict(headers or {})
        if status != 204 and status != 304:
            hdrs.setdefault("Content-Length", str(len(body)))
        if getattr(self, "closing", False):
            hdrs["Connection"] = "close"
        for k, v in hdrs.items():
            out.append("%s: %s" % (k, v))
        self.request.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + body)

    def act(self, action, method, path, query, hmap, body):
        kind = action.get("kind", "upload")
        if action.get("hold_reply_until"):
            # The request is recorded whole; the reply waits until the test says so.
            deadline = time.monotonic() + 60
            while not os.path.exists(action["hold_reply_until"]) and time.monotonic() < deadline:
                time.sleep(0.01)
        if kind == "upload":
            return self.upload(action, method, path, query, hmap, body)
        if kind == "reply":
            data = action.get("body", "").encode("utf-8")
            headers = dict(action.get("headers", {}))
            if action.get("gzip"):
                data = gzip.compress(data) if data or not action.get("empty_gzip") else b""
                headers["Content-Encoding"] = "gzip"
            if action.get("raw_body_hex") is not None:
                data = bytes.fromhex(action["raw_body_hex"])
            self.send(action.get("status", 200), data, headers, action.get("reason"))
            return True
        if kind == "redirect":
            status = action.get("status", 302)
            headers = {"Location": action["location"]} if "location" in action else {}
            self.send(status, action.get("body", "").encode(), headers)
            return True
        if kind == "stall":
            time.sleep(action.get("seconds", 3600))
            return False
        if kind == "stall_body":
            data = b"x" * action.get("sent", 10)
            status = action.get("status", 200)
            self.request.sendall(b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\n\r\n"
                                 % (status, REASONS.get(status, "Reply").encode(), action.get("length", 100)) + data)
            time.sleep(action.get("seconds", 3600))
            return False
        if kind == "short_body":
            data = b"x" * action.get("sent", 5)
            status = action.get("status", 200)
            self.request.sendall(b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\n\r\n"
                                 % (status, REASONS.get(status, "Reply").encode(), action.get("length", 100)) + data)
            return False
        if kind == "big_reply":
            self.big_reply(action)
            return True
        if kind == "drop":
            return False
        self.send(500, b"unknown action")
        return True

    def big_reply(self, action):
        size = action["size"]
        chunk = 1 << 20
        head = "HTTP/1.1 %d %s\r\n" % (action.get("status", 200), REASONS.get(action.get("status", 200), "Status"))
        if action.get("gzip"):
            packer = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
            zeros = bytes(chunk)
            packed = []
            for start in range(0, size, chunk):
                packed.append(packer.compress(zeros[:min(chunk, size - start)]))
            packed.append(packer.flush())
            data = b"".join(packed)
            self.request.sendall(("%sContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n"
                                  % (head, len(data))).encode() + data)
            return
        self.request.sendall(("%sContent-Length: %d\r\n\r\n" % (head, size)).encode())
        block = b"0123456789abcdef" * (chunk // 16)
        for start in range(0, size, chunk):
            self.request.sendall(block[:min(chunk, size - start)])

    def upload(self, action, method, path, query, hmap, body):
        if path != "/service/rest/v1/components" or method != "POST":
            self.send(404, b"not found")
            return True
        expected = "Basic " + base64.b64encode(
            ("%s:%s" % (self.cfg.user, self.cfg.password)).encode("utf-8")).decode()
        if hmap.get("authorization") != expected:
            self.send(401, b"unauthorized", {"WWW-Authenticate": 'Basic realm="repository"'})
            return True
        repository = None
        for piece in query.split("&"):
            if piece.startswith("repository="):
                # Decoded as servers decode a query value ("%20" is a space).
                repository = urllib.parse.unquote(piece[len("repository="):])
                break
        if not repository:
            self.send(400, b"missing repository")
            return True
        if self.cfg.discard:
            self.send(204)
            return True
        form = parse_form(hmap.get("content-type", ""), body)
        if form is None or not {"raw.directory", "raw.asset1.filename", "raw.asset1"} <= form.keys():
            self.send(400, b"bad form")
            return True
        if self.cfg.root:
            base = (self.cfg.root / repository).resolve()
            dest = (base / form["raw.directory"].decode("utf-8").lstrip("/")
                    / form["raw.asset1.filename"].decode("utf-8")).resolve()
            if base != dest and base not in dest.parents:
                self.send(400, b"path outside the repository")
                return True
            dest.parent.mkdir(parents=True, exist_ok=True)
            dest.write_bytes(form["raw.asset1"])
        self.send(action.get("status", 204), action.get("body", "").encode())
        return True


def parse_form(content_type, body):
    """The parts of a multipart/form-data body by field name, or None."""
    marker = "boundary="
    if not content_type.startswith("multipart/form-data;") or marker not in content_type:
        return None
    boundary = content_type.split(marker, 1)[1].strip().strip('"').encode()
    delim = b"--" + boundary
    if not body.startswith(delim + b"\r\n") or not body.endswith(b"\r\n" + delim + b"--\r\n"):
        return None
    inner = body[len(delim) + 2:-(len(delim) + 6)]
    form = {}
    for part in inner.split(b"\r\n" + delim + b"\r\n"):
        head, sep, content = part.partition(b"\r\n\r\n")
        if not sep:
            return None
        name = None
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-disposition:"):
                value = line.split(b":", 1)[1]
                start = value.find(b'name="')
                if start >= 0:
                    rest = value[start + 6:]
                    name = rest[:rest.find(b'"')].decode()
        if name is None:
            return None
        form[name] = content
    return form


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, host, port, cfg, tls=None):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.cfg = cfg
        super().__init__((host, port), Handler)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self.socket = ctx.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)


# ---------------------------------------------------------------------------------------
# For tests: start a server in a child process and read what it recorded.

class RunningServer:
    """A server process on HOST:PORT with its store, its request log and its rules file."""

    def __init__(self, proc, host, port, workdir, user, password):
        self.proc = proc
        self.host = host
        self.port = port
        self.workdir = Path(workdir)
        self.root = self.workdir / "root"
        self.log = self.workdir / "log"
        self.rules_file = self.workdir / "rules.json"
        self.user = user
        self.password = password

    def set_rules(self, rules):
        tmp = self.rules_file.with_suffix(".tmp")
        tmp.write_text(json.dumps({"rules": rules}))
        os.replace(tmp, self.rules_file)

    def requests(self):
        """Every recorded request, in arrival order: (record, raw bytes)."""
        out = []
        for meta in sorted(self.log.glob("*.json")):
            out.append((json.loads(meta.read_text()), meta.with_suffix(".raw").read_bytes()))
        return out

    def env(self, **extra):
        env = {"DRAVO_SERVER_HOST": self.host if self.port == 8081 else "%s:%d" % (self.host, self.port),
               "DRAVO_SERVER_USER": self.user, "DRAVO_SERVER_PASSWORD": self.password}
        env.update(extra)
        return env

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except Exception:
                self.proc.kill()
                self.proc.wait()


def start_server(workdir, host=None, port=8081, user="admin", password="admin123", prefix=(), discard=False,
                 tls=None):
    """Starts a server; with no host, takes the first free one of 127.0.0.2 to 127.0.0.254
    (by binding it), so that tests may run side by side. prefix runs it inside another
    namespace (e.g. ["nsenter", "-t", PID, "-n", "-m"]); tls is (certificate file, key file)."""
    import random
    import subprocess
    candidates = [host] if host else ["127.0.0.%d" % i for i in random.sample(range(2, 255), 253)]
    for candidate in candidates:
        wd = Path(workdir) / candidate
        wd.mkdir(parents=True, exist_ok=True)
        cmd = list(prefix) + [sys.executable, os.path.abspath(__file__), "--host", candidate, "--port", str(port),
                              "--root", str(wd / "root"), "--log", str(wd / "log"), "--user", user,
                              "--password", password, "--rules", str(wd / "rules.json")]
        if discard:
            cmd.append("--discard")
        if tls:
            cmd += ["--tls-cert", str(tls[0]), "--tls-key", str(tls[1])]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = proc.stdout.readline()
        if line.strip() == b"ready":
            return RunningServer(proc, candidate, port, wd, user, password)
        proc.wait()
        if proc.returncode != 3:
            raise RuntimeError("repo_server did not start on %s (status %s)" % (candidate, proc.returncode))
    raise RuntimeError("no free loopback address for repo_server")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8081)
    ap.add_argument("--root", help="where uploaded files are stored")
    ap.add_argument("--log", help="where every request is recorded")
    ap.add_argument("--user", default="admin")
    ap.add_argument("--password", default="admin123")
    ap.add_argument("--rules", help="JSON rules file, read for every request")
    ap.add_argument("--discard", action="store_true", help="accept uploads without storing or recording bodies")
    ap.add_argument("--read-rate", type=float, default=0,
                    help="with --discard: read a body at most this many bytes a second (0: as fast as it comes)")
    ap.add_argument("--tls-cert", help="certificate chain (PEM): speak TLS")
    ap.add_argument("--tls-key", help="the certificate's private key (PEM)")
    args = ap.parse_args()
    if not ipaddress.ip_address(args.host).is_loopback:
        sys.exit("repo_server: listens on loopback addresses only")
    if args.log:
        Path(args.log).mkdir(parents=True, exist_ok=True)
    if args.discard:
        args.log = None
    cfg = Config(args)
    try:
        server = Server(args.host, args.port, cfg, (args.tls_cert, args.tls_key) if args.tls_cert else None)
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            sys.exit(3)
        raise
    print("ready", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

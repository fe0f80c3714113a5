#!/usr/bin/env python3
"""A recording forward proxy for https targets: it answers CONNECT with a tunnel and
nothing else, and records what it sees.

For every connection NNNN it writes LOG/NNNN.head (the request head as it arrived, up to
and including the empty line) and LOG/NNNN.tunnel (every byte the client sent through the
tunnel). With --auth USER:PASSWORD a CONNECT without that Basic Proxy-Authorization gets
407; with --refuse every CONNECT gets 403; any other method gets 405. Tunnels lead only
to loopback addresses. With --tls-cert and --tls-key it is an https proxy: the client
speaks TLS to the proxy itself (the handshake is made on the connection's thread). It
prints "ready" once listening.
"""
import argparse
import base64
import ipaddress
import socket
import socketserver
import ssl
import sys
import threading
from pathlib import Path


class Handler(socketserver.BaseRequestHandler):
    def reply(self, text):
        self.request.sendall(("HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" % text).encode())

    def handle(self):
        try:
            self.serve()
        except (OSError, ValueError):  # a TLS handshake the client gave up, a reset
            pass

    def serve(self):
        cfg = self.server.cfg
        with cfg["lock"]:
            cfg["count"] += 1
            number = cfg["count"]
        buf = b""
        while b"\r\n\r\n" not in buf:
            data = self.request.recv(65536)
            if not data:
                return
            buf += data
        head, rest = buf.split(b"\r\n\r\n", 1)
        (cfg["log"] / ("%04d.head" % number)).write_bytes(head + b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, target = (lines[0].split(" ") + ["", ""])[:2]
        fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        if method != "CONNECT":
            return self.reply("405 Method Not Allowed")
        if cfg["refuse"]:
            return self.reply("403 Forbidden")
        if cfg["auth"] and fields.get("proxy-authorization") != "Basic " + base64.b64encode(cfg["auth"]).decode():
            return self.request.sendall(b'HTTP/1.1 407 Proxy Authentication Required\r\n'
                                        b'Proxy-Authenticate: Basic realm="proxy"\r\nContent-Length: 0\r\n\r\n')
        host, _, port = target.rpartition(":")
        try:
            address = socket.getaddrinfo(host.strip("[]"), int(port), type=socket.SOCK_STREAM)[0][4]
            if not ipaddress.ip_address(address[0]).is_loopback:
                return self.reply("403 Forbidden")
            upstream = socket.create_connection(address[:2], timeout=10)
        except (OSError, ValueError):
            return self.reply("502 Bad Gateway")
        upstream.settimeout(None)
        self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        record = open(cfg["log"] / ("%04d.tunnel" % number), "wb")
        if rest:
            record.write(rest)
            upstream.sendall(rest)

        def back():
            try:
                while True:
                    data = upstream.recv(65536)
                    if not data:
                        break
                    self.request.sendall(data)
            except OSError:
                pass
            try:
                self.request.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        t = threading.Thread(target=back, daemon=True)
        t.start()
        try:
            while True:
                data = self.request.recv(65536)
                if not data:
                    break
                record.write(data)
                record.flush()
                upstream.sendall(data)
        except OSError:
            pass
        try:
            upstream.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        t.join(10)
        upstream.close()
        record.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--host", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--auth", help="USER:PASSWORD the proxy asks for")
    ap.add_argument("--refuse", action="store_true", help="answer every CONNECT with 403")
    ap.add_argument("--tls-cert", help="certificate chain (PEM): speak TLS to the client")
    ap.add_argument("--tls-key", help="the certificate's private key (PEM)")
    args = ap.parse_args()
    if not ipaddress.ip_address(args.host).is_loopback:
        sys.exit("tunnel_proxy: listens on loopback addresses only")
    log = Path(args.log)
    log.mkdir(parents=True, exist_ok=True)
    server = Server((args.host, args.port), Handler)
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.cfg = {"log": log, "auth": args.auth.encode() if args.auth else None, "refuse": args.refuse,
                  "lock": threading.Lock(), "count": 0}
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

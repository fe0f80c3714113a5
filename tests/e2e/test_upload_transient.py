"""What counts as a transient failure of an upload, against peers that do what a server, a
TLS front end or a proxy does when it goes wrong: an answer given before the file has
been read (python, nginx), a TLS handshake broken off (python, and openssl s_server for
one the client refuses), a proxy that could not reach the server (tinyproxy, microsocks),
and a reply cut inside its status line."""
import shutil
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import WINDOWS, run_dravo
from netns import AVAILABLE, Namespace

TARGET = "/service/rest/v1/components?repository=raw"
NGINX = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Peer:
    """A loopback listener that hands each connection to `play` on a thread of its own."""

    def __init__(self, play):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.play = play
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.one, args=(c,), daemon=True).start()

    def one(self, c):
        try:
            self.play(c)
        except OSError:
            pass
        finally:
            c.close()

    def close(self):
        self.listener.close()


def wait_listening(port, seconds=10):
    """Waits until a server on 127.0.0.1:port accepts connections (or the time is up)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)


def read_head(c):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def reset(c):
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def upload(base, path, env=None, timeout=60):
    e = {"DRAVO_SERVER_HOST": base, "DRAVO_SERVER_USER": "admin", "DRAVO_SERVER_PASSWORD": "pw"}
    e.update(env or {})
    return run_dravo("upload", "-f", path, "-r", "raw", "-g", "app", "-v", "1.0", "--no_latest", env=e,
                     timeout=timeout)


def retry_lines(r):
    return [line for line in r.stderr.split("\n") if "重试" in line]


@pytest.fixture
def big(tmp_path):
    path = tmp_path / "big.bin"
    path.write_bytes(bytes(range(256)) * (64 << 10))  # 16 MiB: still being sent when the answer comes
    return path


# --- an answer before the file was read ----------------------------------------------------

@pytest.mark.parametrize("status", ["401 Unauthorized", "403 Forbidden", "413 Payload Too Large"])
def test_an_answer_before_the_body_is_the_reply_and_a_refusal_is_not_retried(big, status):
    # The server answers once it has the header and resets the connection without
    # reading the body: one refused login, not one per retry.
    def play(c):
        read_head(c)
        c.sendall(("HTTP/1.1 %s\r\nConnection: close\r\nContent-Length: 7\r\n\r\nrefused" % status).encode())
        time.sleep(0.05)
        reset(c)

    peer = Peer(play)
    try:
        for _ in range(3):
            before = peer.connections
            r = upload("127.0.0.1:%d" % peer.port, big, env={"DRAVO_RETRIES": "3"})
            assert r.code == 1, r
            assert r.stdout.startswith('refused\n文件 %s(1.0) 上传失败. Post "http://127.0.0.1:%d%s": unexpected '
                                       'status %s\n' % (big, peer.port, TARGET, status)), r.stdout
            assert retry_lines(r) == []
            assert peer.connections - before == 1
    finally:
        peer.close()


@pytest.mark.skipif(not NGINX, reason="needs nginx")
def test_nginx_refusing_a_file_too_large_is_not_asked_again(tmp_path, big):
    d = tmp_path / "nginx"
    d.mkdir()
    port = free_port()
    (d / "nginx.conf").write_text("""daemon off;
master_process off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 16; }}
http {{
    access_log {d}/access.log;
    client_body_temp_path {d}/body;
    client_max_body_size 1k;
    server {{
        listen 127.0.0.1:{port};
        location / {{ return 204; }}
    }}
}}
""".format(d=d, port=port))
    proc = subprocess.Popen([NGINX, "-p", str(d), "-c", str(d / "nginx.conf"), "-e", str(d / "error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port)
        r = upload("127.0.0.1:%d" % port, big, env={"DRAVO_RETRIES": "2"})
        assert r.code == 1, r
        assert "unexpected status 413 Request Entity Too Large" in r.stdout, r.stdout
        assert retry_lines(r) == []
        assert (d / "access.log").read_text().count(" 413 ") == 1
    finally:
        proc.terminate()
        proc.wait(10)


# --- a TLS handshake broken off ------------------------------------------------------------

def at_accept(c):
    reset(c)


def after_hello_reset(c):
    c.recv(65536)
    reset(c)


def after_hello_close(c):
    c.recv(65536)


@pytest.mark.parametrize("play", [at_accept, after_hello_reset, after_hello_close],
                         ids=["reset at accept", "reset after the hello", "closed after the hello"])
def test_a_tls_handshake_broken_off_is_retried_as_a_failure_to_connect(afile, play):
    peer = Peer(play)
    try:
        r = upload("https://127.0.0.1:%d" % peer.port, afile, env={"DRAVO_RETRIES": "1"})
    finally:
        peer.close()
    assert r.code == 1, r
    [line] = retry_lines(r)
    assert line.startswith("文件 %s(1.0) 上传未成功, 1 秒后第 1 次重试 (共 1 次). Post \"https://127.0.0.1:%d%s\": "
                           % (afile, peer.port, TARGET)), line
    assert peer.connections == 2


@pytest.mark.skipif(WINDOWS, reason="the Windows build: wine's TLS verifies no certificate")
def test_a_certificate_refused_is_not_retried(tmp_path, afile):
    # openssl s_server with a certificate nobody vouches for: the refusal stands.
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "2", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    port = free_port()
    proc = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", str(cert), "-key",
                             str(key), "-www", "-quiet"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_listening(port)
        r = upload("https://127.0.0.1:%d" % port, afile, env={"DRAVO_RETRIES": "2"})
    finally:
        proc.terminate()
        proc.wait(10)
    assert r.code == 1, r
    assert "SSL certificate problem" in r.stdout, r.stdout
    assert retry_lines(r) == []


# --- a proxy that could not reach the server -----------------------------------------------
# Loopback addresses are always reached directly, so the server has a name here, in a
# private network namespace, and nothing listens on it.

HOSTS = "127.0.0.1 localhost\n127.0.0.8 down.test\n127.0.0.9 proxy.test\n"
needs_ns = pytest.mark.skipif(not AVAILABLE or WINDOWS, reason="needs root, unshare and nsenter, and the Linux "
                              "build (wine's sockets are made outside the namespace)")


@pytest.fixture
def ns(tmp_path):
    n = Namespace(tmp_path, HOSTS)
    yield n
    n.close()


def ns_upload(ns, base, path, env):
    e = {"DRAVO_SERVER_HOST": base, "DRAVO_SERVER_USER": "admin", "DRAVO_SERVER_PASSWORD": "pw",
         "DRAVO_RETRIES": "1"}
    e.update(env)
    return ns.dravo("upload", "-f", path, "-r", "raw", "-g", "app", "-v", "1.0", "--no_latest", env=e)


@needs_ns
@pytest.mark.skipif(not shutil.which("tinyproxy"), reason="needs tinyproxy")
def test_tinyproxy_unable_to_connect_is_retried(ns, tmp_path, afile):
    conf = tmp_path / "tinyproxy.conf"
    conf.write_text("Port 8888\nListen 127.0.0.9\nTimeout 10\nAllow 127.0.0.0/8\nLogLevel Critical\nMaxClients 8\n")
    ns.start(["tinyproxy", "-d", "-c", str(conf)])
    ns.wait_port("127.0.0.9", 8888)
    r = ns_upload(ns, "https://down.test:9443", afile, {"HTTPS_PROXY": "http://proxy.test:8888"})
    assert r.code == 1, r
    [line] = retry_lines(r)
    assert "1 秒后第 1 次重试" in line and "CONNECT tunnel failed, response 500" in line, line


@needs_ns
@pytest.mark.skipif(not shutil.which("microsocks"), reason="needs microsocks")
@pytest.mark.parametrize("scheme", ["socks5", "socks5h"])
def test_socks5_connection_refused_is_retried(ns, afile, scheme):
    ns.start(["microsocks", "-i", "127.0.0.9", "-p", "1080"])
    ns.wait_port("127.0.0.9", 1080)
    r = ns_upload(ns, "down.test:8081", afile, {"HTTP_PROXY": "%s://proxy.test:1080" % scheme})
    assert r.code == 1, r
    [line] = retry_lines(r)
    assert "1 秒后第 1 次重试" in line and line.endswith(': the proxy answered "connection refused"'), line


# --- a reply cut inside its status line ----------------------------------------------------

@pytest.mark.skipif(WINDOWS, reason="the Windows build under wine: how much arrived is not counted there")
@pytest.mark.parametrize("sent", [b"H", b"HTTP/1.1 200 OK\r"])
def test_a_reply_cut_inside_its_status_line_is_not_sent_again(afile, sent):
    def play(c):
        head = read_head(c)
        length = int(head.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
        body = head.split(b"\r\n\r\n", 1)[1]
        while len(body) < length:
            body += c.recv(65536)
        c.sendall(sent)
        time.sleep(0.1)
        reset(c)

    peer = Peer(play)
    try:
        r = upload("127.0.0.1:%d" % peer.port, afile, env={"DRAVO_RETRIES": "2"})
    finally:
        peer.close()
    assert r.code == 1, r
    assert retry_lines(r) == []
    assert peer.connections == 1

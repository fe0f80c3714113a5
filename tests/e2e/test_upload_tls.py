"""dravo upload over https: a TLS front (nginx) before the stand-in repository server, a
TLS stand-in that records the bytes inside TLS, the trust settings, the refusals of bad
certificates, the handshake limit, redirects between http and https, and https through a
forward proxy's CONNECT tunnel.

Everything runs in a private network namespace (netns.py) where repo.test and the other
names resolve, with a private copy of the system's certificate bundle mounted over the
system's path, holding the system's authorities and, unless a test says otherwise, the
test authority made here with openssl.
"""
import base64
import re
import shutil
import socket
import threading
import time
from pathlib import Path

import pytest

import form_peers
from certs import Authority
from conftest import WINDOWS, run_dravo
from netns import AVAILABLE, Namespace
from repo_server import start_server
from test_upload import PASSWORD, SEP, boundary_of, check_request, expected_body

HERE = Path(__file__).resolve().parent
HOSTS = """127.0.0.1 localhost
127.0.0.5 repo.test
127.0.0.6 other.test
127.0.0.7 proxy.test
"""
SYSTEM_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")
TARGET = "/service/rest/v1/components?repository=raw"
FRONT = "https://repo.test:8443"  # nginx, in front of the stand-in on repo.test:8081
DIRECT = "https://repo.test:9443"  # the stand-in itself, speaking TLS
CONTENT = b"dravo-tls-payload-7f3a9c\n"

# Debian puts nginx in /usr/sbin, which a user's PATH may lack.
NGINX = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin")
pytestmark = pytest.mark.skipif(
    not AVAILABLE or not NGINX or not shutil.which("openssl") or not SYSTEM_BUNDLE.exists(),
    reason="needs root, unshare, nsenter, nginx, openssl and the system's certificate bundle")
linux_only = pytest.mark.skipif(WINDOWS, reason="the Windows build: wine's TLS verifies no certificate")

NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    client_max_body_size 0;
    server {{
        listen 127.0.0.5:8443 ssl;
        listen 127.0.0.5:443 ssl;
        server_name repo.test;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location / {{
            proxy_pass http://127.0.0.5:8081;
            proxy_set_header Host $http_host;
            proxy_redirect off;
        }}
    }}
}}
"""


class Pki:
    def __init__(self, root):
        self.ca = Authority(root / "ca", "dravo test authority")
        self.stranger = Authority(root / "stranger", "dravo unknown authority")
        self.good = self.ca.issue("repo", ["DNS:repo.test"])
        self.wrong_name = self.ca.issue("wrong", ["DNS:wrong.test"])
        self.expired = self.ca.issue("expired", ["DNS:repo.test"], ("20240101000000Z", "20240201000000Z"))
        self.unknown = self.stranger.issue("repo", ["DNS:repo.test"])
        self.ca_dir = self.ca.hashed_dir(root / "trust-dir")


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


class Bundle:
    """The private certificate bundle seen at the system's path inside the namespace."""

    def __init__(self, path, pki):
        self.path = path
        self.pki = pki
        self.trust_test_authority(True)

    def trust_test_authority(self, yes):
        # Rewritten in place: the bind mount follows the file, not the name.
        with open(self.path, "wb") as f:
            f.write(SYSTEM_BUNDLE.read_bytes() + (self.pki.ca.cert.read_bytes() if yes else b""))


@pytest.fixture
def bundle(tmp_path, pki):
    return Bundle(tmp_path / "bundle.crt", pki)


@pytest.fixture
def ns(tmp_path, bundle):
    n = Namespace(tmp_path, HOSTS, binds=[(bundle.path, SYSTEM_BUNDLE)])
    yield n
    n.close()


def judge_forms(server):
    # Every form that reached a stand-in, through TLS, nginx or a tunnel, reads the same
    # to independent parsers.
    if form_peers.missing() is None:
        form_peers.judge_recorded(server.log)


@pytest.fixture
def repo(ns, tmp_path):
    server = start_server(tmp_path / "repo", host="127.0.0.5", password=PASSWORD, prefix=ns.prefix())
    yield server
    server.stop()
    judge_forms(server)


@pytest.fixture
def front(ns, repo, tmp_path, pki):
    """nginx terminating TLS for repo.test:8443 and passing requests to the stand-in."""
    d = tmp_path / "nginx"
    d.mkdir()
    conf = d / "nginx.conf"
    conf.write_text(NGINX_CONF.format(dir=d, cert=pki.good[0], key=pki.good[1]))
    ns.start([NGINX, "-p", str(d), "-c", str(conf), "-e", str(d / "error.log")])
    try:
        ns.wait_port("127.0.0.5", 8443)
    except Exception:
        pytest.fail("nginx did not start: " + (d / "error.log").read_text(errors="replace"))
    return repo


def tls_server(ns, tmp_path, cert, port=9443):
    return start_server(tmp_path / "tls", host="127.0.0.5", port=port, password=PASSWORD, prefix=ns.prefix(),
                        tls=cert)


@pytest.fixture
def payload(tmp_path):
    path = tmp_path / "app.bin"
    path.write_bytes(CONTENT)
    return path


def upload(ns, base, path, *extra, env=None, timeout=60):
    e = {"DRAVO_SERVER_HOST": base, "DRAVO_SERVER_USER": "admin", "DRAVO_SERVER_PASSWORD": PASSWORD}
    e.update(env or {})
    return ns.dravo("upload", "-f", path, "-r", "raw", "-g", "app", "-v", "1.0", *extra, env=e, timeout=timeout)


def ok_lines(path):
    return "\n文件 %s(1.0) 上传成功.\n\n文件 %s(latest) 上传成功.\n" % (path, path)


def assert_first_failed(r, path, url, reason_pattern):
    """The whole output of a run whose first upload failed: its red line, "latest" not
    tried, and the command's failure report with the same text."""
    assert r.code == 1, r
    sep = re.escape(SEP)
    pattern = r"文件 %s\(1\.0\) 上传失败\. (Post \"%s\": %s)\n%s命令执行出错! \n\1\n%s" % (
        re.escape(str(path)), re.escape(url), reason_pattern, sep, sep)
    assert re.fullmatch(pattern, r.stdout), r.stdout


def auth_value():
    return "Basic " + base64.b64encode(("admin:" + PASSWORD).encode()).decode()


# --- through a TLS front -------------------------------------------------------------

@linux_only
@pytest.mark.parametrize("base,host", [(FRONT, "repo.test:8443"), ("https://repo.test/", "repo.test")])
def test_upload_through_a_tls_front(ns, front, payload, base, host):
    r = upload(ns, base, payload)
    assert r.code == 0, r
    assert r.stdout == ok_lines(payload)
    for version in ("1.0", "latest"):
        assert (front.root / "raw/app" / version / "app.bin").read_bytes() == CONTENT
    (m1, raw1), (m2, raw2) = front.requests()
    for (m, raw), directory in (((m1, raw1), b"/app/1.0"), ((m2, raw2), b"/app/latest")):
        # What nginx passes on carries our fields and body unchanged.
        assert m["target"] == TARGET
        h = dict(m["headers"])
        assert h["Host"] == host  # https without a port is port 443
        assert h["Authorization"] == auth_value()
        assert re.fullmatch(r"curl/\d+\.\d+\.\d+", h["User-Agent"])
        assert h["Accept-Encoding"] == "gzip"
        body = expected_body(boundary_of(m), directory, b"app.bin", CONTENT)
        assert h["Content-Length"] == str(len(body))
        assert raw.split(b"\r\n\r\n", 1)[1] == body


@pytest.fixture
def stand_in(tmp_path, pki, bundle):
    """The TLS stand-in on a free loopback address of the machine's own network, and a
    namespace of private files only, where repo.test names that address and the bundle at
    the system's path holds the test authority. The Windows build runs here too (wine's
    TLS accepts any certificate, so there this shows the https exchange, not the trust)."""
    server = start_server(tmp_path / "tls", port=9443, password=PASSWORD, tls=pki.good)
    n = Namespace(tmp_path, "127.0.0.1 localhost\n%s repo.test\n" % server.host,
                  binds=[(bundle.path, SYSTEM_BUNDLE)], net=False)
    yield n, server
    n.close()
    server.stop()
    judge_forms(server)


def test_bytes_inside_tls_are_the_plain_layout(stand_in, payload):
    ns, server = stand_in
    r = upload(ns, DIRECT, payload)
    assert r.code == 0, r
    assert r.stdout == ok_lines(payload)
    (m1, raw1), (m2, raw2) = server.requests()
    for (m, raw), directory in (((m1, raw1), b"/app/1.0"), ((m2, raw2), b"/app/latest")):
        check_request(server, m, raw, target=TARGET, directory=directory, filename=b"app.bin",
                      content=CONTENT, host="repo.test:9443")
    assert m1["connection"] == m2["connection"]  # the TLS connection is kept for the second upload


def test_trust_file_variable(stand_in, tmp_path, payload):
    # A file that cannot be read is a failure on Linux; the Windows build reads its own
    # store and not the variable.
    ns, server = stand_in
    r = upload(ns, DIRECT, payload, "--no_latest", env={"SSL_CERT_FILE": str(tmp_path / "no-such.pem")})
    if WINDOWS:
        assert r.code == 0, r
        assert len(server.requests()) == 1
    else:
        assert_first_failed(r, payload, DIRECT + TARGET, "error setting certificate file: %s" %
                            re.escape(str(tmp_path / "no-such.pem")))
        assert server.requests() == []


# --- trust ---------------------------------------------------------------------------

@linux_only
@pytest.mark.parametrize("system,cert_file,cert_dir,trusted", [
    (True, None, None, True),           # the system bundle
    (False, "ca", None, True),          # SSL_CERT_FILE
    (False, None, "dir", True),         # SSL_CERT_DIR, a hashed directory
    (False, None, "dir:", True),        # SSL_CERT_DIR as a list
    (True, "stranger", None, False),    # SSL_CERT_FILE stands instead of the system bundle
    (False, None, None, False),
])
def test_trust_locations(ns, bundle, tmp_path, pki, payload, system, cert_file, cert_dir, trusted):
    bundle.trust_test_authority(system)
    env = {}
    if cert_file:
        env["SSL_CERT_FILE"] = str({"ca": pki.ca.cert, "stranger": pki.stranger.cert}[cert_file])
    if cert_dir:
        env["SSL_CERT_DIR"] = cert_dir.replace("dir", str(pki.ca_dir)) + ("/etc/ssl/certs" if cert_dir.endswith(":")
                                                                          else "")
    server = tls_server(ns, tmp_path, pki.good)
    try:
        r = upload(ns, DIRECT, payload, "--no_latest", env=env)
        if trusted:
            assert r.code == 0, r
            assert len(server.requests()) == 1
        else:
            assert_first_failed(r, payload, DIRECT + TARGET,
                                "SSL certificate problem: unable to get local issuer certificate")
            assert server.requests() == []
    finally:
        server.stop()


@linux_only
@pytest.mark.parametrize("kind,reason", [
    ("unknown", "SSL certificate problem: unable to get local issuer certificate"),
    ("wrong_name", "SSL: no alternative certificate subject name matches target host name 'repo.test'"),
    ("expired", "SSL certificate problem: certificate has expired"),
])
def test_bad_certificate_is_refused_before_anything_is_sent(ns, tmp_path, pki, payload, kind, reason):
    server = tls_server(ns, tmp_path, getattr(pki, kind))
    try:
        r = upload(ns, DIRECT, payload)
        assert_first_failed(r, payload, DIRECT + TARGET, re.escape(reason))
        assert server.requests() == []
        assert CONTENT not in r.out + r.err
    finally:
        server.stop()


# --- the handshake limit -------------------------------------------------------------

def test_tls_handshake_gets_ten_seconds(payload):
    # The server takes the TCP connection and never answers the handshake; the stall limit
    # is set far beyond, and opening the connection has 30 s of its own. On Windows the
    # handshake is timed from the moment the connection is up.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    held = []

    def accept():
        try:
            while True:
                held.append(listener.accept()[0])
        except OSError:
            pass

    threading.Thread(target=accept, daemon=True).start()
    base = "https://127.0.0.1:%d" % listener.getsockname()[1]
    try:
        t0 = time.monotonic()
        r = run_dravo("upload", "-f", payload, "-r", "raw", "-g", "app", "-v", "1.0",
                      env={"DRAVO_SERVER_HOST": base, "DRAVO_SERVER_USER": "admin", "DRAVO_SERVER_PASSWORD": PASSWORD,
                           "DRAVO_STALL_TIMEOUT": "120"})
        elapsed = time.monotonic() - t0
    finally:
        listener.close()
        for c in held:
            c.close()
    assert_first_failed(r, payload, base + TARGET, "TLS handshake timeout")
    assert len(held) == 1
    assert 9.5 <= elapsed < 15, elapsed


# --- redirects between http and https ------------------------------------------------

def start_tunnel_proxy(ns, tmp_path, *args):
    log = tmp_path / "proxy-log"
    ns.start(["/usr/bin/python3", str(HERE / "tunnel_proxy.py"), "--host", "127.0.0.7", "--port", "3128",
              "--log", str(log), *args])
    ns.wait_port("127.0.0.7", 3128)
    return log


def tunnels(log):
    """(request head, bytes sent through the tunnel) for each connection the proxy took."""
    out = []
    for head in sorted(log.glob("*.head")):
        tunnel = head.with_suffix(".tunnel")
        out.append((head.read_bytes(), tunnel.read_bytes() if tunnel.exists() else b""))
    return out


@linux_only
def test_redirect_from_http_to_https_takes_the_https_proxy_and_not_the_password(ns, front, tmp_path, payload):
    # Another scheme and port is another service, though on the same host: the password
    # stays behind, so the server refuses the upload.
    front.set_rules([{"path": "/service/rest/v1/components", "times": 1,
                      "action": {"kind": "redirect", "status": 307, "location": FRONT + TARGET}}])
    log = start_tunnel_proxy(ns, tmp_path)
    r = upload(ns, "http://repo.test:8081", payload, "--no_latest",
               env={"HTTPS_PROXY": "http://proxy.test:3128", "HTTP_PROXY": None})
    assert r.code == 1, r
    assert r.stdout.startswith("unauthorized\n")
    (first, raw1), (second, raw2) = front.requests()
    h = dict(second["headers"])
    assert h["Host"] == "repo.test:8443"  # came through nginx, so over TLS
    assert "Authorization" not in h  # the same host, but another scheme and port
    assert "Authorization" in dict(first["headers"])
    assert h["Referer"] == "http://repo.test:8081" + TARGET
    assert raw2.split(b"\r\n\r\n", 1)[1] == raw1.split(b"\r\n\r\n", 1)[1]
    [(head, _)] = tunnels(log)  # only the https hop went through the proxy
    assert head.startswith(b"CONNECT repo.test:8443 HTTP/1.1\r\n")


@linux_only
@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("host", ["repo.test", "other.test"])
def test_redirect_from_https_to_plain_http_is_not_followed(ns, front, tmp_path, payload, status, host):
    # Neither the plain hop's server nor a proxy on the way to it gets a byte: no
    # password, no file.
    other = start_server(tmp_path / "other", host="127.0.0.6", password=PASSWORD, prefix=ns.prefix())
    proxy = start_server(tmp_path / "proxy", host="127.0.0.7", port=3128, password=PASSWORD, prefix=ns.prefix())
    try:
        location = "http://%s:8081/back" % host
        front.set_rules([{"path": "/service/rest/v1/components",
                          "action": {"kind": "redirect", "status": status, "location": location}}])
        r = upload(ns, FRONT, payload, env={"HTTP_PROXY": "http://proxy.test:3128"})
        assert_first_failed(r, payload, location, re.escape("refused a redirect from https to plain http"))
        assert len(front.requests()) == 1
        assert other.requests() == [] and proxy.requests() == []
    finally:
        other.stop()
        proxy.stop()


@linux_only
def test_redirect_between_https_addresses_keeps_the_referer(ns, front, payload):
    # Between two https addresses the Referer is sent; the chain may end on https.
    front.set_rules([{"path": "/service/rest/v1/components", "times": 1,
                      "action": {"kind": "redirect", "status": 307, "location": FRONT + "/again"}},
                     {"path": "/again", "action": {"kind": "reply", "status": 200, "body": "over tls"}}])
    r = upload(ns, FRONT, payload, "--no_latest")
    assert r.code == 0, r
    assert r.stdout == "over tls\n文件 %s(1.0) 上传成功.\n" % payload
    (_, _), (hop, _) = front.requests()
    assert dict(hop["headers"])["Referer"] == FRONT + TARGET


# --- https through a forward proxy ---------------------------------------------------

@linux_only
def test_proxy_sees_only_the_connect_request(ns, front, tmp_path, payload):
    log = start_tunnel_proxy(ns, tmp_path, "--auth", "pu:ppw")
    r = upload(ns, FRONT, payload, env={"HTTPS_PROXY": "http://pu:ppw@proxy.test:3128"})
    assert r.code == 0, r
    assert r.stdout == ok_lines(payload)
    assert len(front.requests()) == 2
    [(head, tunnel)] = tunnels(log)  # one tunnel carries both uploads
    lines = head.decode().split("\r\n")
    assert lines[0] == "CONNECT repo.test:8443 HTTP/1.1"
    fields = dict(line.split(": ", 1) for line in lines[1:] if line)
    assert fields["Proxy-Authorization"] == "Basic " + base64.b64encode(b"pu:ppw").decode()
    assert set(fields) <= {"Host", "Proxy-Authorization", "User-Agent"}
    # Everything else went inside TLS: no field, password or byte of the file shows.
    assert len(tunnel) > 2 * len(CONTENT)
    for secret in (b"\nAuthorization", PASSWORD.encode(), base64.b64encode(("admin:" + PASSWORD).encode()),
                   CONTENT, b"raw.directory"):
        assert secret not in head + tunnel


@linux_only
@pytest.mark.parametrize("proxy_authority", ["ca", "stranger"])
def test_https_proxy_is_held_to_the_same_trust_as_the_server(ns, bundle, front, tmp_path, pki, payload,
                                                             proxy_authority):
    # Only SSL_CERT_FILE holds the test authority, which signed the server's certificate.
    bundle.trust_test_authority(False)
    cert = getattr(pki, proxy_authority).issue("proxy", ["DNS:proxy.test"])
    log = start_tunnel_proxy(ns, tmp_path, "--tls-cert", str(cert[0]), "--tls-key", str(cert[1]))
    r = upload(ns, FRONT, payload, env={"HTTPS_PROXY": "https://proxy.test:3128", "SSL_CERT_FILE": str(pki.ca.cert)})
    if proxy_authority == "ca":
        assert r.code == 0, r
        assert len(front.requests()) == 2
        [(head, _)] = tunnels(log)
        assert head.startswith(b"CONNECT repo.test:8443 HTTP/1.1\r\n")
    else:
        # The proxy's refusal says it is the proxy's, not the server's.
        assert_first_failed(r, payload, FRONT + TARGET, re.escape(
            'proxy "https://proxy.test:3128": SSL certificate problem: unable to get local issuer certificate'))
        assert front.requests() == []
        assert not any(tunnel for _, tunnel in tunnels(log))


@linux_only
def test_proxy_that_refuses_connect_is_not_asked_again(ns, front, tmp_path, payload):
    # A refusal is an answer, not a fault of the line: asking again with retries would
    # only repeat it (and repeated refusals of a proxy's login can lock an account).
    log = start_tunnel_proxy(ns, tmp_path, "--refuse")
    r = upload(ns, FRONT, payload, env={"HTTPS_PROXY": "proxy.test:3128", "DRAVO_RETRIES": "2"})
    assert_first_failed(r, payload, FRONT + TARGET, "CONNECT tunnel failed, response 403")
    assert "重试" not in r.stderr
    assert front.requests() == []
    [(head, tunnel)] = tunnels(log)
    assert tunnel == b""


@linux_only
def test_https_through_tinyproxy(ns, front, tmp_path, payload):
    # A real forward proxy: it tunnels to the TLS front with its password, refuses a wrong
    # one, and refuses CONNECT to a port it does not allow.
    def start(name, extra):
        conf = tmp_path / (name + ".conf")
        conf.write_text("\n".join(["Port 8888", "Listen 127.0.0.7", "Timeout 30", "Allow 127.0.0.0/8",
                                   "LogLevel Critical", "MaxClients 20", "BasicAuth puser p-secret"] + extra) + "\n")
        proc = ns.start(["tinyproxy", "-d", "-c", str(conf)])
        ns.wait_port("127.0.0.7", 8888)
        return proc

    proxy = start("open", [])
    r = upload(ns, FRONT, payload, env={"https_proxy": "http://puser:p-secret@proxy.test:8888"})
    assert r.code == 0, r
    assert len(front.requests()) == 2
    assert all("Via" not in dict(m["headers"]) for m, _ in front.requests())  # a tunnel, not a relay

    r = upload(ns, FRONT, payload, env={"https_proxy": "http://puser:wrong-pw@proxy.test:8888"})
    assert_first_failed(r, payload, FRONT + TARGET, "CONNECT tunnel failed, response 40[17]")
    assert "wrong-pw" not in r.stdout + r.stderr

    proxy.terminate()
    proxy.wait(5)
    start("port443", ["ConnectPort 443"])
    r = upload(ns, FRONT, payload, env={"https_proxy": "http://puser:p-secret@proxy.test:8888"})
    assert_first_failed(r, payload, FRONT + TARGET, "CONNECT tunnel failed, response 403")
    assert len(front.requests()) == 2

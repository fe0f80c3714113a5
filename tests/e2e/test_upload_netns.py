"""dravo upload through real proxies, NO_PROXY and redirects across hosts, inside a private
network namespace (netns.py) where the test host names resolve."""
import base64
import re

import pytest

import form_peers
from conftest import WINDOWS
from netns import AVAILABLE, Namespace
from repo_server import start_server

HOSTS = """127.0.0.1 localhost
127.0.0.5 repo.example cdn.repo.example
127.0.0.6 other.example
127.0.0.7 proxy.example
127.0.0.8 socks.example
"""
TARGET = "/service/rest/v1/components?repository=raw"
REPO_URL = "http://repo.example:8081" + TARGET
SEP = "=" * 37 + "\n"


def report(message):
    return SEP + "命令执行出错! \n" + message + "\n" + SEP


pytestmark = pytest.mark.skipif(WINDOWS or not AVAILABLE, reason="needs root, unshare and nsenter on Linux")


@pytest.fixture
def ns(tmp_path):
    n = Namespace(tmp_path, HOSTS)
    yield n
    n.close()


@pytest.fixture
def repo(ns, tmp_path):
    server = start_server(tmp_path / "repo", host="127.0.0.5", prefix=ns.prefix())
    yield server
    server.stop()
    # Every form that reached the server, through whatever proxy, reads the same to
    # independent parsers.
    if form_peers.missing() is None:
        form_peers.judge_recorded(server.log)


def env_for(repo, **extra):
    env = {"DRAVO_SERVER_HOST": "repo.example", "DRAVO_SERVER_USER": repo.user,
           "DRAVO_SERVER_PASSWORD": repo.password}
    env.update(extra)
    return env


def upload(ns, repo, path, *extra, env=None, hosts=True):
    return ns.dravo("upload", "-f", path, "-r", "raw", "-g", "app", "-v", "1.0", *extra,
                    env=env_for(repo, **(env or {})), hosts=hosts)


def start_tinyproxy(ns, tmp_path, auth=None):
    conf = tmp_path / "tinyproxy.conf"
    lines = ["Port 8888", "Listen 127.0.0.7", "Timeout 30", "Allow 127.0.0.0/8", "LogLevel Critical",
             "MaxClients 20"]
    if auth:
        lines.append("BasicAuth %s %s" % auth)
    conf.write_text("\n".join(lines) + "\n")
    ns.start(["tinyproxy", "-d", "-c", str(conf)])
    ns.wait_port("127.0.0.7", 8888)


def header_names(record):
    return [h[0] for h in record["headers"]]


def test_request_to_an_http_proxy_in_absolute_form(ns, repo, tmp_path, afile):
    # A recording stand-in as the proxy shows the bytes a proxy receives.
    proxy = start_server(tmp_path / "proxy", host="127.0.0.7", port=3128, prefix=ns.prefix())
    try:
        proxy.set_rules([{"action": {"kind": "reply", "status": 200, "body": "from the proxy"}}])
        r = upload(ns, repo, afile, env={"HTTP_PROXY": "http://pu:ppw@proxy.example:3128"})
        assert r.code == 0, r
        assert r.stdout == ("from the proxy\n文件 %s(1.0) 上传成功.\nfrom the proxy\n文件 %s(latest) 上传成功.\n"
                            % (afile, afile))
        (m1, raw1), (m2, _) = proxy.requests()
        assert raw1.startswith(("POST %s HTTP/1.1\r\nHost: repo.example:8081\r\n" % REPO_URL).encode())
        assert header_names(m1) == ["Host", "Proxy-Authorization", "User-Agent", "Content-Length", "Authorization",
                                    "Content-Type", "Accept-Encoding"]
        h = dict(m1["headers"])
        assert h["Proxy-Authorization"] == "Basic " + base64.b64encode(b"pu:ppw").decode()
        assert h["Content-Length"] == "511"
        assert m1["connection"] == m2["connection"]
        assert repo.requests() == []
    finally:
        proxy.stop()


@pytest.mark.parametrize("auth", [None, ("puser", "p-secret")])
def test_through_tinyproxy(ns, repo, tmp_path, afile, auth):
    start_tinyproxy(ns, tmp_path, auth)
    address = "http://%s@proxy.example:8888" % ":".join(auth) if auth else "proxy.example:8888"
    r = upload(ns, repo, afile, env={"http_proxy": address})
    assert r.code == 0, r
    reqs = repo.requests()
    assert len(reqs) == 2
    for m, _ in reqs:
        assert "tinyproxy" in dict(m["headers"]).get("Via", "")
        assert m["target"] == TARGET
    assert (repo.root / "raw/app/latest/a.txt").read_bytes() == b"hello"
    if auth:
        # A wrong proxy password: the proxy's refusal is a failure, and no password shows.
        r = upload(ns, repo, afile, env={"http_proxy": "http://puser:wrong-pw@proxy.example:8888"})
        # tinyproxy 1.11 answers 401 where RFC 9110 has 407, and closes at once without
        # reading the body, so the reset may also cut the refusal's body short.
        assert r.code == 1
        assert re.search(r'(^|\n)文件 %s\(1\.0\) 上传失败\. (Post "%s": unexpected status 40[17] |'
                         r'Post "%s": the reply 40[17] [^\n]* was cut short: Recv failure: Connection reset by peer\n)' % (re.escape(str(afile)), re.escape(REPO_URL), re.escape(REPO_URL)),
                         r.stdout), r.stdout
        assert "wrong-pw" not in r.stdout + r.stderr
        assert len(repo.requests()) == 2


def test_socks5_resolves_locally_and_socks5h_at_the_proxy(ns, repo, afile):
    # microsocks sees the machine's own hosts file, where repo.example is unknown: only an
    # address can reach the server through it.
    ns.start(["microsocks", "-i", "127.0.0.8", "-p", "1080"], hosts=False)
    ns.wait_port("127.0.0.8", 1080)
    r = upload(ns, repo, afile, "--no_latest", env={"HTTP_PROXY": "socks5://127.0.0.8:1080"})
    assert r.code == 0, r
    assert len(repo.requests()) == 1
    r = upload(ns, repo, afile, "--no_latest", env={"HTTP_PROXY": "socks5h://127.0.0.8:1080"})
    assert r.code == 1  # the name went to the proxy, which cannot resolve it
    assert len(repo.requests()) == 1


def test_socks5h_sends_the_name_to_the_proxy(ns, repo, afile):
    # Now the proxy knows the names and the program does not.
    ns.start(["microsocks", "-i", "127.0.0.8", "-p", "1080"])
    ns.wait_port("127.0.0.8", 1080)
    r = upload(ns, repo, afile, "--no_latest", env={"HTTP_PROXY": "socks5h://127.0.0.8:1080"}, hosts=False)
    assert r.code == 0, r
    [(m, _)] = repo.requests()
    assert dict(m["headers"])["Host"] == "repo.example:8081"
    r = upload(ns, repo, afile, "--no_latest", env={"HTTP_PROXY": "socks5://127.0.0.8:1080"}, hosts=False)
    assert r.code == 1  # a local lookup of repo.example fails here
    assert len(repo.requests()) == 1


@pytest.mark.parametrize("variable,value,direct", [
    ("NO_PROXY", "repo.example", True),
    ("no_proxy", "other.example, .example", True),
    ("NO_PROXY", "repo.example:8081", True),
    ("NO_PROXY", "*", True),
    ("NO_PROXY", "127.0.0.5", False),         # an address entry does not match a name
    ("NO_PROXY", ".repo.example", False),     # a leading dot: subdomains only
    ("NO_PROXY", "repo.example:9999", False),
    ("NO_PROXY", "repo.example.", True),      # a trailing dot is no part of the name
    ("NO_PROXY", "other.example,example.", True),
])
def test_no_proxy(ns, repo, afile, variable, value, direct):
    # The proxy address leads nowhere: only a direct connection can succeed.
    r = upload(ns, repo, afile, "--no_latest", env={"HTTP_PROXY": "http://proxy.example:9", variable: value})
    if direct:
        assert r.code == 0, r
        assert len(repo.requests()) == 1
    else:
        assert r.code == 1
        assert r.stdout.startswith('文件 %s(1.0) 上传失败. Post "%s": ' % (afile, REPO_URL))
        assert repo.requests() == []


def test_cgi_environment_refuses_http_proxy(ns, repo, tmp_path, afile):
    proxy = start_server(tmp_path / "proxy", host="127.0.0.7", port=3128, prefix=ns.prefix())
    try:
        r = upload(ns, repo, afile, env={"HTTP_PROXY": "http://pu:ppw@proxy.example:3128", "REQUEST_METHOD": "POST"})
        assert r.code == 1
        msg = ('Post "%s": refusing to use HTTP_PROXY "http://pu:xxxxx@proxy.example:3128" in a CGI environment '
               "(REQUEST_METHOD is set)" % REPO_URL)
        assert r.stdout.startswith("文件 %s(1.0) 上传失败. %s\n" % (afile, msg))
        assert "ppw" not in r.stdout + r.stderr
        assert proxy.requests() == [] and repo.requests() == []
    finally:
        proxy.stop()


def test_invalid_proxy_address_hides_its_password(ns, repo, afile):
    r = upload(ns, repo, afile, env={"HTTP_PROXY": "ftp://pu:ppw@proxy.example:21"})
    msg = ('Post "%s": invalid proxy address "ftp://pu:xxxxx@proxy.example:21": unsupported proxy scheme "ftp"'
           % REPO_URL)
    assert r.code == 1
    assert r.stdout.startswith("文件 %s(1.0) 上传失败. %s\n" % (afile, msg))
    assert "ppw" not in r.stdout + r.stderr
    assert repo.requests() == []


def test_cross_host_redirect_drops_authorization_for_the_rest_of_the_chain(ns, repo, tmp_path, afile):
    other = start_server(tmp_path / "other", host="127.0.0.6", prefix=ns.prefix())
    try:
        repo.set_rules([
            {"path": "/service/rest/v1/components",
             "action": {"kind": "redirect", "status": 307, "location": "http://other.example:8081/in"}},
            {"path": "/back", "action": {"kind": "reply", "status": 200, "body": "back home"}}])
        other.set_rules([{"path": "/in", "action": {"kind": "redirect", "status": 307,
                                                   "location": "http://repo.example:8081/back"}}])
        r = upload(ns, repo, afile, "--no_latest")
        assert r.code == 0, r
        assert r.stdout == "back home\n文件 %s(1.0) 上传成功.\n" % afile
        (first, raw1), (back, raw3) = repo.requests()
        [(hop, raw2)] = other.requests()
        assert "Authorization" in header_names(first)
        assert header_names(hop) == ["Host", "User-Agent", "Content-Length", "Content-Type", "Referer",
                                     "Accept-Encoding"]
        assert dict(hop["headers"])["Referer"] == REPO_URL
        assert "Authorization" not in header_names(back)  # stays out, though back on the first host
        assert dict(back["headers"])["Referer"] == "http://other.example:8081/in"
        body = raw1.split(b"\r\n\r\n", 1)[1]
        assert raw2.split(b"\r\n\r\n", 1)[1] == body and raw3.split(b"\r\n\r\n", 1)[1] == body
    finally:
        other.stop()


def test_redirect_to_a_subdomain_keeps_authorization(ns, repo, afile):
    repo.set_rules([
        {"path": "/service/rest/v1/components",
         "action": {"kind": "redirect", "status": 308, "location": "http://cdn.repo.example:8081/store"}},
        {"path": "/store", "action": {"kind": "reply", "status": 201, "body": "stored"}}])
    r = upload(ns, repo, afile, "--no_latest")
    assert r.code == 0, r
    (first, _), (hop, _) = repo.requests()
    assert dict(hop["headers"])["Host"] == "cdn.repo.example:8081"
    assert dict(hop["headers"])["Authorization"] == dict(first["headers"])["Authorization"]


@pytest.mark.parametrize("password", ["p@ss-SECRET1", "pa ss-SECRET2", "p%40ss-SECRET6"])
def test_proxy_password_is_sent_apart_and_never_shown(ns, repo, tmp_path, afile, password):
    # The user info ends at the last '@' before the host; its escapes are decoded.
    address = "http://puser:%s@proxy.example:3128" % password
    proxy = start_server(tmp_path / "proxy", host="127.0.0.7", port=3128, prefix=ns.prefix())
    try:
        proxy.set_rules([{"action": {"kind": "reply", "status": 200, "body": "from the proxy"}}])
        r = upload(ns, repo, afile, "--no_latest", env={"HTTP_PROXY": address})
        assert r.code == 0, r
        [(m, _)] = proxy.requests()
        sent = "puser:" + password.replace("%40", "@")
        assert dict(m["headers"])["Proxy-Authorization"] == "Basic " + base64.b64encode(sent.encode()).decode()
        assert "SECRET" not in r.stdout + r.stderr
    finally:
        proxy.stop()
    # Nothing listens there now: the library's own words show no password either.
    r = upload(ns, repo, afile, "--no_latest", env={"HTTP_PROXY": address})
    assert r.code == 1
    assert r.stdout.startswith('文件 %s(1.0) 上传失败. Post "%s": ' % (afile, REPO_URL)), r.stdout
    assert "SECRET" not in r.stdout + r.stderr
    assert repo.requests() == []


@pytest.mark.parametrize("address", ["http://puser:pa/ss-SECRET3@proxy.example:3128",
                                     "http://puser:SECRET4#rest@proxy.example:3128",
                                     "http://puser:SECRET5?x@proxy.example:3128"])
def test_proxy_password_that_breaks_the_address_is_never_shown(ns, repo, afile, address):
    r = upload(ns, repo, afile, env={"HTTP_PROXY": address})
    msg = ('Post "%s": invalid proxy address "http://puser:xxxxx@proxy.example:3128": its password holds a '
           'character that must be percent-encoded there ("/", "?", "#" or a control character)' % REPO_URL)
    assert r.code == 1
    assert r.stdout == "文件 %s(1.0) 上传失败. %s\n" % (afile, msg) + report(msg)
    assert "SECRET" not in r.stdout + r.stderr
    assert repo.requests() == []


def test_proxy_password_equal_to_its_host_leaves_the_librarys_words_whole(ns, repo, afile):
    # The password happens to be the proxy's name, which the library's message about
    # the failed connection names: the password never reaches those words (the library
    # has it as an option of its own), so nothing in them is masked, and the message is
    # the one any other password gives.
    def run(password):
        r = upload(ns, repo, afile, env={"HTTP_PROXY": "http://puser:%s@proxy.example:9" % password})
        assert r.code == 1
        return re.sub(r"after \d+ ms", "after N ms", r.stdout)

    shown = run("proxy.example")
    assert shown.startswith('文件 %s(1.0) 上传失败. Post "%s": ' % (afile, REPO_URL)), shown
    assert "proxy.example port 9" in shown and "xxxxx" not in shown
    assert shown == run("another-password")


@pytest.mark.parametrize("setting", ["server", "proxy"])
def test_failed_name_lookup_is_retried(ns, repo, afile, setting):
    # A name the hosts file does not know: the lookup fails at once, as it may while a
    # resolver restarts; with a retry left it is tried again.
    env = {"DRAVO_RETRIES": "1"}
    if setting == "server":
        env["DRAVO_SERVER_HOST"] = "nowhere.example"
    else:
        env["HTTP_PROXY"] = "http://noproxy.example:3128"
    r = upload(ns, repo, afile, "--no_latest", env=env)
    assert r.code == 1
    lines = [line for line in r.stderr.split("\n") if "重试" in line]
    assert len(lines) == 1 and "1 秒后第 1 次重试 (共 1 次)" in lines[0], r.stderr
    assert "resolve" in lines[0].lower(), lines[0]
    assert repo.requests() == []


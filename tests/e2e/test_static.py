"""The static Linux executables (scripts/build-linux-static.sh): they name no shared library
and no interpreter; the x86-64 one uploads over https from an empty root that holds nothing
but itself, /etc/hosts, /etc/resolv.conf, the file to send and a test authority at one
distribution's place at a time; the aarch64 one, run by qemu's user-mode emulator, prints
its version, writes the same archive bytes as the x86-64 one and uploads.

DRAVO_STATIC_DIR names the folder holding x86_64/dravo and aarch64/dravo (default
build-static); the cases are skipped when an executable is not there.
"""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from certs import Authority
from conftest import ROOT, Result, clean_env
from repo_server import start_server
from test_upload import PASSWORD, check_request

STATIC = Path(os.environ.get("DRAVO_STATIC_DIR", ROOT / "build-static"))
X86 = STATIC / "x86_64" / "dravo"
ARM = STATIC / "aarch64" / "dravo"
QEMU = shutil.which("qemu-aarch64-static")
TARGET = "/service/rest/v1/components?repository=raw"
CONTENT = b"dravo-static-payload-51c2\n"

need_x86 = pytest.mark.skipif(not X86.exists(), reason="no static x86-64 executable (scripts/build-linux-static.sh)")
need_arm = pytest.mark.skipif(not ARM.exists() or not QEMU,
                              reason="no static aarch64 executable or no qemu-aarch64-static")
need_root = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("chroot") or not shutil.which("openssl"),
                               reason="an empty root needs root, chroot and openssl")

BUNDLE_PLACES = [
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
]
FOLDER = "/etc/ssl/certs"


def run(cmd, env=None, cwd=None):
    return Result(subprocess.run([str(c) for c in cmd], env=clean_env(env), cwd=cwd, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120))


@pytest.mark.parametrize("exe", [X86, ARM], ids=["x86_64", "aarch64"])
def test_executable_is_static(exe):
    if not exe.exists() or not shutil.which("readelf"):
        pytest.skip("no %s or no readelf" % exe)
    dynamic = subprocess.run(["readelf", "-d", str(exe)], capture_output=True, text=True, check=True).stdout
    segments = subprocess.run(["readelf", "-l", str(exe)], capture_output=True, text=True, check=True).stdout
    assert "(NEEDED)" not in dynamic
    assert "INTERP" not in segments
    assert "LOAD" in segments  # readelf did read program headers


# --- the empty root ------------------------------------------------------------------

@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    ca = Authority(d / "ca", "dravo static test authority")
    stranger = Authority(d / "stranger", "dravo static stranger")
    return ca, stranger, ca.issue("repo", ["DNS:repo.test"])


@pytest.fixture
def server(tmp_path, pki):
    s = start_server(tmp_path / "tls", port=9443, password=PASSWORD, tls=pki[2])
    yield s
    s.stop()


def empty_root(tmp_path, server, authorities):
    """A root holding the executable, /etc/hosts naming repo.test the server's address,
    /etc/resolv.conf, /app.bin and each (place, authority) given: a file is a bundle there,
    FOLDER a hashed folder."""
    root = tmp_path / "root"
    (root / "etc").mkdir(parents=True)
    shutil.copy(X86, root / "dravo")
    (root / "etc" / "hosts").write_text("127.0.0.1 localhost\n%s repo.test\n" % server.host)
    (root / "etc" / "resolv.conf").write_text("nameserver 127.0.0.1\n")
    (root / "app.bin").write_bytes(CONTENT)
    for place, authority in authorities:
        if place == FOLDER:
            authority.hashed_dir(root / place.lstrip("/"))
        else:
            dest = root / place.lstrip("/")
            dest.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(authority.cert, dest)
    return root


def upload_in(root, env=None):
    # The machine's own trust variables are no part of the root.
    e = {"DRAVO_SERVER_HOST": "https://repo.test:9443", "DRAVO_SERVER_USER": "admin",
         "DRAVO_SERVER_PASSWORD": PASSWORD, "SSL_CERT_FILE": None, "SSL_CERT_DIR": None}
    e.update(env or {})
    return run(["chroot", root, "/dravo", "upload", "-f", "/app.bin", "-r", "raw", "-g", "app", "-v", "1.0",
                "--no_latest"], env=e)


@need_x86
@need_root
@pytest.mark.parametrize("place", BUNDLE_PLACES + [FOLDER])
def test_https_upload_from_an_empty_root(tmp_path, pki, server, place):
    root = empty_root(tmp_path, server, [(place, pki[0])])
    assert sorted(p.name for p in root.iterdir()) == ["app.bin", "dravo", "etc"]
    r = upload_in(root)
    assert r.code == 0, r.stdout
    [(record, raw)] = server.requests()
    check_request(server, record, raw, target=TARGET, directory=b"/app/1.0", filename=b"app.bin", content=CONTENT,
                  host="repo.test:9443")


@need_x86
@need_root
def test_the_first_bundle_found_is_the_one_trusted(tmp_path, pki, server):
    # A stranger's bundle at the RHEL place comes before the test authority at Alpine's.
    root = empty_root(tmp_path, server, [(BUNDLE_PLACES[1], pki[1]), (BUNDLE_PLACES[4], pki[0])])
    r = upload_in(root)
    assert r.code == 1, r
    assert "SSL certificate problem: unable to get local issuer certificate\n" in r.stdout, r.stdout
    assert server.requests() == []
    # SSL_CERT_FILE stands before every place.
    r = upload_in(root, env={"SSL_CERT_FILE": BUNDLE_PLACES[4]})
    assert r.code == 0, r.stdout


@need_x86
@need_root
def test_no_bundle_anywhere_names_the_variable(tmp_path, pki, server):
    root = empty_root(tmp_path, server, [])
    r = upload_in(root)
    assert r.code == 1, r
    assert ("error setting certificate file: /etc/ssl/certs/ca-certificates.crt; no certificate bundle found where"
            " distributions keep one: set SSL_CERT_FILE\n") in r.stdout, r.stdout
    assert server.requests() == []
    shutil.copy(pki[0].cert, root / "my-ca.pem")
    r = upload_in(root, env={"SSL_CERT_FILE": "/my-ca.pem"})
    assert r.code == 0, r.stdout
    assert len(server.requests()) == 1


# --- aarch64 under qemu --------------------------------------------------------------

def tree(base):
    (base / "site" / "css").mkdir(parents=True)
    (base / "site" / "index.html").write_text("<p>static</p>\n" * 300)
    (base / "site" / "css" / "a.css").write_text("body{}\n")
    (base / "site" / "empty").mkdir()
    (base / "site" / "noise.bin").write_bytes(os.urandom(200_000))
    for p in (base / "site").rglob("*"):
        os.utime(p, (1_700_000_000, 1_700_000_000))


@need_arm
def test_aarch64_version_matches(tmp_path):
    arm = run([QEMU, ARM, "--version"])
    assert arm.code == 0, arm
    assert arm.stdout.startswith("dravo version ")
    if X86.exists():
        assert arm.out == run([X86, "--version"]).out


@need_arm
@need_x86
def test_aarch64_zip_bytes_equal_the_x86_64_ones(tmp_path):
    tree(tmp_path)
    arm = run([QEMU, ARM, "zip", "-p", "site", "-o", "arm.zip"], cwd=tmp_path, env={"TZ": "UTC"})
    x86 = run([X86, "zip", "-p", "site", "-o", "x86.zip"], cwd=tmp_path, env={"TZ": "UTC"})
    assert arm.code == 0 and x86.code == 0, (arm, x86)
    assert arm.out == x86.out.replace(b"x86.zip", b"arm.zip")
    a, b = (tmp_path / "arm.zip").read_bytes(), (tmp_path / "x86.zip").read_bytes()
    assert len(a) > 1000 and a == b
    assert subprocess.run(["unzip", "-tq", str(tmp_path / "arm.zip")], capture_output=True).returncode == 0


@need_arm
def test_aarch64_upload(tmp_path):
    server = start_server(tmp_path / "repo", password=PASSWORD)
    try:
        (tmp_path / "app.bin").write_bytes(CONTENT)
        r = run([QEMU, ARM, "upload", "-f", "app.bin", "-r", "raw", "-g", "app", "-v", "1.0"], cwd=tmp_path,
                env=server.env())
        assert r.code == 0, r.stdout
        got = server.requests()
        assert len(got) == 2
        for (record, raw), directory in zip(got, (b"/app/1.0", b"/app/latest")):
            check_request(server, record, raw, target=TARGET, directory=directory, filename=b"app.bin",
                          content=CONTENT)
    finally:
        server.stop()


# --- the tarballs --------------------------------------------------------------------

@pytest.mark.parametrize("arch", ["x86_64", "aarch64"])
def test_tarball_holds_the_executable_and_its_papers(tmp_path, arch):
    import re
    import tarfile
    version = re.search(r"project\(dravo VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
    name = "dravo-%s-linux-%s" % (version, arch)
    path = STATIC / (name + ".tar.gz")
    if not path.exists():
        pytest.skip("no %s (scripts/build-linux-static.sh)" % path)
    with tarfile.open(path) as t:
        members = {m.name: m for m in t.getmembers()}
        t.extractall(tmp_path)
    want = ["dravo", "dravo.1", "LICENSES.txt", "README.txt",
            "completions/dravo.bash", "completions/dravo.zsh", "completions/dravo.fish"]
    assert sorted(members) == sorted([name] + [name + "/completions"] + [name + "/" + w for w in want])
    assert members[name + "/dravo"].mode & 0o777 == 0o755
    assert all(m.uid == 0 and m.gid == 0 for m in members.values())
    d = tmp_path / name
    readme = (d / "README.txt").read_text()
    assert "@" not in readme and name + ".tar.gz" in readme and "SSL_CERT_FILE" in readme
    assert all(p in readme for p in BUNDLE_PLACES)
    licences = (d / "LICENSES.txt").read_text()
    for heading in ("libdeflate", "libcurl", "OpenSSL", "c-ares", "zlib", "the GNU C Library", "the GCC runtime"):
        assert "==== " + heading in licences, heading
    assert (d / "completions" / "dravo.bash").read_bytes() == run([X86, "completion", "bash"]).out
    cmd = [d / "dravo", "--version"] if arch == "x86_64" else [QEMU, d / "dravo", "--version"]
    if arch == "aarch64" and not QEMU:
        pytest.skip("no qemu-aarch64-static")
    assert run(cmd).stdout.startswith("dravo version " + version)

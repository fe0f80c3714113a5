"""A test certificate authority made with the openssl command: server certificates for
chosen names, an expired one, and the hashed directory form a trust directory takes."""
import shutil
import subprocess
from pathlib import Path

CA_CONFIG = """[ca]
default_ca = test_ca
[test_ca]
dir = {dir}
database = $dir/index.txt
new_certs_dir = $dir/issued
serial = $dir/serial
certificate = $dir/ca.pem
private_key = $dir/ca.key
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
[any_name]
commonName = supplied
"""

SERVER_EXTENSIONS = """basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = {sans}
"""


def openssl(*args, cwd=None):
    subprocess.run(["openssl"] + [str(a) for a in args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _new_key_request(key, csr, name):
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=" + name)


class Authority:
    """A root certificate authority in its own directory."""

    def __init__(self, directory, name):
        self.dir = Path(directory)
        (self.dir / "issued").mkdir(parents=True)
        (self.dir / "index.txt").write_text("")
        (self.dir / "serial").write_text("1000\n")
        (self.dir / "ca.cnf").write_text(CA_CONFIG.format(dir=self.dir))
        self.cert = self.dir / "ca.pem"
        self.key = self.dir / "ca.key"
        openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", self.key, "-out", self.cert, "-days", "30", "-subj", "/CN=" + name,
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def issue(self, stem, sans, dates=None):
        """A server certificate and its key for the given subject names ("DNS:repo.test",
        "IP:127.0.0.5"). dates: (start, end) as YYYYMMDDHHMMSSZ, else 30 days from now."""
        key, csr, cert = (self.dir / (stem + ext) for ext in (".key", ".csr", ".pem"))
        _new_key_request(key, csr, sans[0].split(":", 1)[1])
        ext = self.dir / (stem + ".ext")
        ext.write_text(SERVER_EXTENSIONS.format(sans=",".join(sans)))
        period = ["-startdate", dates[0], "-enddate", dates[1]] if dates else ["-days", "30"]
        openssl("ca", "-batch", "-notext", "-config", self.dir / "ca.cnf", "-extfile", ext,
                "-in", csr, "-out", cert, *period)
        return cert, key

    def hashed_dir(self, directory):
        """A directory holding this authority under its subject-hash name, as a trust
        directory is laid out."""
        directory = Path(directory)
        directory.mkdir(parents=True, exist_ok=True)
        digest = subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", str(self.cert)],
                                check=True, capture_output=True, text=True).stdout.strip()
        shutil.copy(self.cert, directory / (digest + ".0"))
        return directory

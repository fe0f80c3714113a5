#!/usr/bin/env python3
"""Independent judges of the upload's form: werkzeug (Debian's python3-werkzeug) and
busboy (from npm, see scripts/install-npm-deps.sh) read each multipart/form-data body
the tests send, and must find in it exactly the form that was meant.

A report, from either parser: {"target", "fields": [[name, value as UTF-8 hex]],
"files": [[name, filename, mime type, size, sha256]], "error"}.

Run as a program, it is an HTTP server that records what werkzeug's own server and form
parser make of each request (the report, with the "repository" query value as the server
reads it) and answers "201 Created":

    python3 form_peers.py serve HOST LOGDIR
"""
import hashlib
import io
import json
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
NPM_MODULES = HERE.parents[1] / "build" / "npm" / "node_modules"


def missing():
    """Why the parsers cannot run here, or None."""
    try:
        import werkzeug.formparser  # noqa: F401
    except ImportError:
        return "werkzeug is missing (python3-werkzeug, scripts/install-deps.sh)"
    if shutil.which("node") is None or not (NPM_MODULES / "busboy").is_dir():
        return "node or busboy is missing (scripts/install-npm-deps.sh)"
    return None


def expected(directory, filename, content):
    """The report of a correct upload form: the directory and the file's name as fields,
    and the file under the name as a browser encodes it in the filename parameter."""
    shown = filename.replace(b"\r", b"%0D").replace(b"\n", b"%0A").decode("utf-8")
    return {"fields": [["raw.directory", directory.hex()], ["raw.asset1.filename", filename.hex()]],
            "files": [["raw.asset1", shown, "application/octet-stream", len(content),
                       hashlib.sha256(content).hexdigest()]],
            "error": None}


def _report(target, form, files):
    out = {"target": target, "fields": [], "files": [], "error": None}
    for name, value in form.items(multi=True):
        out["fields"].append([name, value.encode("utf-8").hex()])
    for name, storage in files.items(multi=True):
        data = storage.read()
        out["files"].append([name, storage.filename, storage.mimetype, len(data), hashlib.sha256(data).hexdigest()])
    return out


def werkzeug_report(raw):
    """What werkzeug's form parser reads from one recorded request."""
    from werkzeug.formparser import parse_form_data
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    ctype = next((l.split(":", 1)[1].strip() for l in lines[1:] if l.lower().startswith("content-type:")), "")
    environ = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": ctype, "CONTENT_LENGTH": str(len(body)),
               "wsgi.input": io.BytesIO(body)}
    try:
        _, form, files = parse_form_data(environ, silent=False)
    except Exception as e:  # the parser's refusal is the finding
        return {"target": lines[0].split(" ")[1], "fields": [], "files": [], "error": str(e)}
    return _report(lines[0].split(" ")[1], form, files)


def busboy_reports(raw_files):
    """What busboy reads from each file of one recorded request, in order."""
    if not raw_files:
        return []
    proc = subprocess.run(["node", str(HERE / "form_busboy.mjs"), str(NPM_MODULES), "parse", *map(str, raw_files)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, check=True)
    return [json.loads(line) for line in proc.stdout.decode().splitlines()]


def without_target(report):
    return {k: v for k, v in report.items() if k != "target"}


def judge_recorded(log_dir):
    """Every complete multipart POST that the stand-in server recorded in log_dir is read
    by both parsers, which must find the form the stand-in's own strict reading found,
    and agree on the target. Returns the number of forms judged."""
    from repo_server import parse_form
    raws, wanted = [], []
    for meta in sorted(Path(log_dir).glob("*.json")):
        record = json.loads(meta.read_text())
        ctype = dict(record["headers"]).get("Content-Type", "")
        if record["method"] != "POST" or not record["complete"] or not ctype.startswith("multipart/form-data"):
            continue
        raw_path = meta.with_suffix(".raw")
        raw = raw_path.read_bytes()
        form = parse_form(ctype, raw.partition(b"\r\n\r\n")[2])
        assert form is not None and sorted(form) == ["raw.asset1", "raw.asset1.filename", "raw.directory"], \
            "%s: not the upload form" % raw_path
        want = expected(form["raw.directory"], form["raw.asset1.filename"], form["raw.asset1"])
        got = werkzeug_report(raw)
        assert without_target(got) == want, "werkzeug on %s" % raw_path
        assert got["target"] == record["target"], "werkzeug on %s" % raw_path
        raws.append(raw_path)
        wanted.append((want, record["target"]))
    for raw_path, got, (want, target) in zip(raws, busboy_reports(raws), wanted):
        assert without_target(got) == want, "busboy on %s" % raw_path
        assert got["target"] == target, "busboy on %s" % raw_path
    return len(raws)


def start_peer(kind, host, logdir):
    """Starts the werkzeug or busboy server on host and a free port: (process, port)."""
    logdir.mkdir(parents=True, exist_ok=True)
    if kind == "werkzeug":
        cmd = [sys.executable, __file__, "serve"]
    else:
        cmd = ["node", str(HERE / "form_busboy.mjs"), str(NPM_MODULES), "serve"]
    proc = subprocess.Popen(cmd + [host, str(logdir)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = proc.stdout.readline().strip()
    if not line.isdigit():
        proc.kill()
        proc.wait()
        raise RuntimeError("the %s peer did not start" % kind)
    return proc, int(line)


def serve(host, logdir):
    import ipaddress
    from werkzeug.serving import make_server
    from werkzeug.wrappers import Request, Response
    if not ipaddress.ip_address(host).is_loopback:
        sys.exit("form_peers: listens on loopback addresses only")
    count = [0]

    def app(environ, start_response):
        request = Request(environ)
        count[0] += 1
        report = _report(environ.get("RAW_URI", request.path), request.form, request.files)
        report["repository"] = request.args.get("repository")
        (Path(logdir) / ("%04d.json" % count[0])).write_text(json.dumps(report))
        return Response("stored", status=201)(environ, start_response)

    server = make_server(host, 0, app)
    print(server.server_port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)

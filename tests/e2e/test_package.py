"""What the build installs and packages, judged from outside: `cmake --install` into a
scratch prefix (the program and the three completion scripts where bash, zsh and fish
look for them), and the Debian package from `cpack -G DEB` (unpacked with `dpkg-deb -x`,
run, its dependency field compared with the packages that own the libraries the program
links, checked by `lintian` and by apt's resolver). These need the Linux build tree
(build/ beside the program under test).

For the Windows build: the zip that scripts/build-windows.sh packs beside the exe.
"""
import os
import re
import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest

from conftest import DRAVO_CMD, ROOT, WINDOWS, clean_env, run_dravo

linux_only = pytest.mark.skipif(WINDOWS, reason="the Linux build's install rules and package")

BUILD = Path(DRAVO_CMD[0]).resolve().parent
PROJECT_VERSION = re.search(r"project\(dravo VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
COMPLETIONS = {  # shell: where it looks under the prefix
    "bash": "share/bash-completion/completions/dravo",
    "zsh": "share/zsh/site-functions/_dravo",
    "fish": "share/fish/vendor_completions.d/dravo.fish",
}


def run(*cmd, **kw):
    return subprocess.run([str(c) for c in cmd], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=300, **kw)


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    dest = tmp_path_factory.mktemp("prefix")
    r = run("cmake", "--install", BUILD, "--prefix", dest)
    assert r.returncode == 0, r.stderr
    return dest


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    r = run("cpack", "-G", "DEB", "-B", out, "--config", BUILD / "CPackConfig.cmake", cwd=BUILD)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = list(out.glob("*.deb"))
    assert [d.name for d in debs] == [f"dravo_{PROJECT_VERSION}-1_amd64.deb"]
    return debs[0]


@linux_only
def test_install_puts_program_and_completions_where_shells_look(prefix, tmp_path):
    prog = prefix / "bin" / "dravo"
    assert os.access(prog, os.X_OK)
    for shell, rel in COMPLETIONS.items():
        made = run(prog, "completion", shell, env=clean_env())
        assert (prefix / rel).read_text() == made.stdout, shell

    # Each shell, told only the prefix, finds the script there by itself.
    env = clean_env({"PATH": f"{prefix / 'bin'}:{os.environ['PATH']}", "HOME": str(tmp_path),
                     "XDG_DATA_DIRS": str(prefix / "share"), "XDG_DATA_HOME": str(tmp_path / "data"),
                     "XDG_CONFIG_HOME": str(tmp_path / "config")})
    bash = run("bash", "-c", ". /usr/share/bash-completion/bash_completion; __load_completion dravo;"
               " complete -p dravo", env=env)
    assert bash.returncode == 0 and "__start_dravo dravo" in bash.stdout, bash
    zsh = run("zsh", "-fc", f"fpath=({prefix / 'share/zsh/site-functions'} $fpath); autoload -U compinit;"
              f" compinit -u -d {tmp_path / 'zcompdump'}; print -r -- $_comps[dravo]", env=env)
    assert zsh.stdout.strip() == "_dravo", zsh
    fish = run("fish", "-c", "complete -C 'dravo z'", env=env)
    assert fish.stdout.startswith("zip\t"), fish


def linked_packages(program):
    """The Debian packages that own the shared libraries the program names (DT_NEEDED)."""
    dump = run("objdump", "-p", program).stdout
    needed = re.findall(r"^\s+NEEDED\s+(\S+)$", dump, re.M)
    assert needed
    cache = run("ldconfig", "-p").stdout
    owners = set()
    for lib in needed:
        path = re.search(rf"^\s+{re.escape(lib)} \(libc6,x86-64[^)]*\) => (\S+)$", cache, re.M).group(1)
        real = Path(path).resolve()
        found = run("dpkg", "-S", real)
        if found.returncode != 0:  # registered under the unresolved name (merged /usr, links)
            found = run("dpkg", "-S", path)
        owners.add(found.stdout.split(":", 1)[0])
    return owners


@linux_only
def test_deb_unpacked_runs_and_depends_on_what_it_links(deb, tmp_path):
    root = tmp_path / "root"
    assert run("dpkg-deb", "-x", deb, root).returncode == 0
    files = sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())
    assert files == sorted(["usr/bin/dravo", "usr/share/doc/dravo/README.md",
                            "usr/share/doc/dravo/changelog.Debian.gz", "usr/share/doc/dravo/copyright"]
                           + ["usr/" + rel for rel in COMPLETIONS.values()])

    prog = root / "usr" / "bin" / "dravo"
    assert run(prog, "--version", env=clean_env()).stdout == f"dravo version {PROJECT_VERSION}\n"
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "a.txt").write_text("alpha\n" * 100)
    (src / "sub" / "b.bin").write_bytes(bytes(range(256)) * 40)
    r = run(prog, "zip", "-p", src, "-o", tmp_path / "out.zip", env=clean_env())
    assert r.returncode == 0, r
    with zipfile.ZipFile(tmp_path / "out.zip") as z:
        assert z.testzip() is None
        assert sorted(z.namelist()) == ["a.txt", "sub/", "sub/b.bin"]
        assert z.read("sub/b.bin") == bytes(range(256)) * 40

    fields = run("dpkg-deb", "-f", deb, "Version", "Depends").stdout
    assert f"Version: {PROJECT_VERSION}-1\n" in fields
    depends = fields.split("Depends:", 1)[1].strip()
    entries = [d.strip() for d in depends.split(",")]
    # Every entry names a package with a lower version bound, as dpkg-shlibdeps writes them.
    assert all(re.fullmatch(r"[a-z0-9.+-]+ \(>= [^)]+\)", e) for e in entries), entries
    assert {e.split()[0] for e in entries} == linked_packages(prog)


@linux_only
def test_deb_lintian_clean_of_errors_and_apt_installable(deb):
    r = run("lintian", "--no-tag-display-limit", deb)
    errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
    assert errors == [], r.stdout
    if os.geteuid() == 0 and shutil.which("apt-get"):
        sim = run("apt-get", "install", "-s", "-y", deb)
        assert sim.returncode == 0 and re.search(r"^Inst dravo ", sim.stdout, re.M), sim.stdout + sim.stderr


@pytest.mark.skipif(not WINDOWS, reason="the Windows build's zip")
def test_windows_zip_holds_exe_readme_and_completion():
    exe = Path(DRAVO_CMD[-1])
    zips = sorted(p.name for p in exe.parent.glob("dravo-*-windows-x86_64.zip"))
    top = f"dravo-{PROJECT_VERSION}-windows-x86_64"
    assert zips == [top + ".zip"]
    with zipfile.ZipFile(exe.parent / zips[0]) as z:
        assert z.testzip() is None
        names = sorted(n for n in z.namelist() if not n.endswith("/"))
        assert names == [f"{top}/README.md", f"{top}/dravo-completion.ps1", f"{top}/dravo.exe"]
        assert z.read(f"{top}/README.md") == (ROOT / "README.md").read_bytes()
        assert z.read(f"{top}/dravo-completion.ps1") == run_dravo("completion", "powershell").out
        assert z.read(f"{top}/dravo.exe")[:2] == b"MZ"

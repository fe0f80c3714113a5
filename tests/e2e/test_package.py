"""What the build installs and packages, judged from outside: `cmake --install` into a
scratch prefix (the program, its manual page and the three completion scripts where
bash, zsh and fish look for them), and the Debian package from `cpack -G DEB` (unpacked
with `dpkg-deb -x`, run, its dependency field compared with the packages that own the
libraries the program links, checked by `lintian` and by apt's resolver). The manual
page is read as `man` renders it. These need the Linux build tree (build/ beside the
program under test).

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
# A static build tree (scripts/build-linux-static.sh) ships its executable in a tarball
# (test_static.py), never in the Debian package.
_CACHE = BUILD / "CMakeCache.txt"
STATIC_BUILD = _CACHE.exists() and "DRAVO_STATIC:BOOL=ON" in _CACHE.read_text(errors="replace")
deb_only = pytest.mark.skipif(WINDOWS or STATIC_BUILD, reason="the Debian package of the Linux build")
PROJECT_VERSION = re.search(r"project\(dravo VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
COMPLETIONS = {  # shell: where it looks under a prefix of the user's own
    "bash": "share/bash-completion/completions/dravo",
    "zsh": "share/zsh/site-functions/_dravo",
    "fish": "share/fish/vendor_completions.d/dravo.fish",
}
# Under /usr, where packages go, a system zsh looks in its vendor folder instead.
ZSH_UNDER_USR = "share/zsh/vendor-completions/_dravo"
MAN_PAGE = "share/man/man1/dravo.1.gz"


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


# ---- the manual page --------------------------------------------------------------------

def variables_read_in_src():
    """The environment variables the program reads, found in its sources: the names
    handed to its environment lookups (as literals, or composed with envVarName from
    the program's name or a named prefix), and any literal that is a DRAVO_ name on
    its own."""
    lookups = re.compile(r"\b(?:getenv|_wgetenv|getEnv|lookupEnv|lookup|firstSet|get)\s*\(")
    composed = re.compile(r'\benvVarName\s*\(\s*(\w+)\s*,\s*"(\w+)"\s*\)')
    texts = [p.read_text() for p in (ROOT / "src").rglob("*") if p.suffix in (".cpp", ".h")]
    constants = dict(m for t in texts for m in re.findall(r'\b(\w+)\s*=\s*"(\w+)"\s*;', t))
    names = set()
    for text in texts:
        for m in lookups.finditer(text):
            depth, end = 1, m.end()
            while depth and end < len(text):
                depth += {"(": 1, ")": -1}.get(text[end], 0)
                end += 1
            args = text[m.end():end]
            for prefix, suffix in composed.findall(args):
                names.add(f"{constants.get(prefix, 'dravo')}_{suffix}".upper())
            names.update(re.findall(r'"([A-Za-z_][A-Za-z0-9_]*)"', composed.sub("", args)))
        names.update(re.findall(r'"(DRAVO_[A-Z0-9_]+)"', text))
    return names


def render_man(page, width=100):
    """The page as `man -l` shows it, and what `man --warnings` says about it."""
    r = run("man", "--warnings", "-l", page, env=clean_env({"MANWIDTH": str(width), "MANPAGER": "cat",
                                                            "PAGER": "cat", "LANG": "C.UTF-8"}))
    assert r.returncode == 0, r
    return r.stdout, r.stderr


def man_sections(text):
    """Section heading -> its lines, from rendered text."""
    sections, current = {}, None
    for line in text.splitlines():
        if re.fullmatch(r"[A-Z][A-Z ]+", line):
            current = sections.setdefault(line, [])
        elif current is not None:
            current.append(line)
    return sections


@linux_only
def test_manual_page_renders_without_warnings_and_names_every_variable(prefix):
    text, warnings = render_man(prefix / MAN_PAGE)
    assert warnings == ""
    sections = man_sections(text)
    assert ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "WHAT LATEST MEANS", "ENVIRONMENT",
            "MESSAGES", "EXIT STATUS", "EXAMPLES", "SEE ALSO"] == list(sections)
    assert f"dravo {PROJECT_VERSION}" in text.splitlines()[-1]

    read = variables_read_in_src()
    # each kind of place the sources read a variable from was seen
    assert {"DRAVO_ZIP_THREADS", "DRAVO_SERVER_HOST", "DRAVO_RETRIES", "no_proxy", "REQUEST_METHOD",
            "DRAVO_COMPLETION_DESCRIPTIONS", "CLI_COMPLETION_DESCRIPTIONS"} <= read
    # every one has its own entry: a heading line of the section naming it
    headings = set()
    for line in sections["ENVIRONMENT"]:
        if re.match(r"\s{1,8}[A-Za-z_]", line) and not line.startswith(" " * 9):
            headings.update(n.strip() for n in line.split(","))
    assert read - headings == set()


@linux_only
def test_manual_page_lists_every_command_and_flag_of_the_help(prefix):
    text, _ = render_man(prefix / MAN_PAGE)
    commands = "\n".join(man_sections(text)["COMMANDS"])
    root = run_dravo("help").stdout
    listed = re.findall(r"^  (\w+) ", root.split("Available Commands:")[1].split("Flags:")[0], re.M)
    assert set(listed) == {"completion", "help", "upload", "zip"}
    for command in listed:
        assert re.search(rf"^ {{7}}{command}\b", commands, re.M), command
        # each flag of its help (and of its subcommands') has an entry of its own
        for sub in [[]] + ([["bash"]] if command == "completion" else []):
            usage = run_dravo(command, *sub, "--help").stdout
            for short, long in re.findall(r"^\s+(?:-(\w), )?\s*(--\w[\w-]*)", usage, re.M):
                entry = (f"-{short}, " if short else "") + long
                if long != "--help":
                    assert re.search(rf"^ +{re.escape(entry)}( |$)", commands, re.M), (command, entry)


@linux_only
def test_man_warnings_check_catches_a_broken_page(tmp_path):
    # the check above would pass on a page that nothing inspects: show that it looks
    page = tmp_path / "broken.1"
    page.write_text(".TH BROKEN 1\n.SH NAME\nbroken \\- a page\n.XX unknown\n\\fQwrong font\\fR\n")
    _, warnings = render_man(page)
    assert "XX" in warnings and "warning" in warnings


# ---- zsh finds the completion where it looks by itself ---------------------------------------

def system_zsh_fpath(env):
    r = run("zsh", "-fc", "print -rl -- $fpath", env=env)
    assert r.returncode == 0 and r.stdout, r
    return r.stdout.splitlines()


def zsh_loads_from(root, env):
    """Where zsh, with its default fpath moved under root (the defaults themselves after
    it, for compinit's own functions), takes _dravo from, and what it binds to dravo."""
    r = run("zsh", "-fc", 'fpath=($1${^fpath} $fpath); autoload -U compinit; compinit -u -D;'
            ' zmodload zsh/parameter; autoload +X _dravo 2>/dev/null;'
            ' print -r -- "$_comps[dravo]|$functions_source[_dravo]"', "zsh", root, env=env)
    assert r.returncode == 0, r
    return r.stdout.strip()


@linux_only
@pytest.mark.parametrize("where", ["deb", "/usr/local"])
def test_zsh_completion_is_in_the_system_zsh_default_fpath(where, deb, tmp_path):
    root = tmp_path / "root"
    if where == "deb":
        assert run("dpkg-deb", "-x", deb, root).returncode == 0
    else:
        r = run("cmake", "--install", BUILD, "--prefix", where, env={**os.environ, "DESTDIR": str(root)})
        assert r.returncode == 0, r.stderr
    found = [p for p in root.rglob("_dravo")]
    assert len(found) == 1
    folder = "/" + str(found[0].parent.relative_to(root))
    env = clean_env({"HOME": str(tmp_path), "ZDOTDIR": str(tmp_path)})
    assert folder in system_zsh_fpath(env)
    assert zsh_loads_from(root, env) == f"_dravo|{found[0]}"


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


@deb_only
def test_deb_unpacked_runs_and_depends_on_what_it_links(deb, tmp_path):
    root = tmp_path / "root"
    assert run("dpkg-deb", "-x", deb, root).returncode == 0
    files = sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())
    assert files == sorted(["usr/bin/dravo", "usr/share/doc/dravo/README.md",
                            "usr/share/doc/dravo/changelog.Debian.gz", "usr/share/doc/dravo/copyright",
                            "usr/" + MAN_PAGE, "usr/" + COMPLETIONS["bash"], "usr/" + ZSH_UNDER_USR,
                            "usr/" + COMPLETIONS["fish"]])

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


@deb_only
def test_deb_lintian_clean_of_errors_and_apt_installable(deb):
    r = run("lintian", "--no-tag-display-limit", "--display-info", "--pedantic", deb)
    errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
    assert errors == [], r.stdout
    # nothing at all about the manual page, at any level
    about_man = [line for line in r.stdout.splitlines()
                 if re.search(r"manual-page|manpage|groff|usr/share/man", line)]
    assert about_man == [], r.stdout
    if os.geteuid() == 0 and shutil.which("apt-get"):
        sim = run("apt-get", "install", "-s", "-y", deb)
        assert sim.returncode == 0 and re.search(r"^Inst dravo ", sim.stdout, re.M), sim.stdout + sim.stderr


@pytest.mark.skipif(not WINDOWS, reason="the Windows build's zip")
def test_windows_zip_holds_exe_guide_licences_and_completion():
    exe = Path(DRAVO_CMD[-1])
    zips = sorted(p.name for p in exe.parent.glob("dravo-*-windows-x86_64.zip"))
    top = f"dravo-{PROJECT_VERSION}-windows-x86_64"
    assert zips == [top + ".zip"]
    with zipfile.ZipFile(exe.parent / zips[0]) as z:
        assert z.testzip() is None
        names = sorted(n for n in z.namelist() if not n.endswith("/"))
        assert names == [f"{top}/LICENSES.txt", f"{top}/README.txt", f"{top}/dravo-completion.ps1",
                         f"{top}/dravo.exe"]
        guide = z.read(f"{top}/README.txt").decode("utf-8")
        licences = z.read(f"{top}/LICENSES.txt").decode("utf-8")
        assert z.read(f"{top}/dravo-completion.ps1") == run_dravo("completion", "powershell").out
        assert z.read(f"{top}/dravo.exe")[:2] == b"MZ"
    # the guide for Windows users, with Windows line ends and this version filled in
    assert guide.count("\n") > 50 and guide.count("\n") == guide.count("\r\n")
    source = (ROOT / "docs" / "windows-guide.txt").read_text()
    assert guide.replace("\r\n", "\n") == source.replace("@PROJECT_VERSION@", PROJECT_VERSION)
    # the licences of what the exe is linked from, whole, with Windows line ends
    assert licences.count("\n") == licences.count("\r\n")
    licences = licences.replace("\r\n", "\n")
    headings = re.findall(r"^==== (.*) ====$", licences, re.M)
    linked = ["libdeflate", "libcurl", "zlib", "the mingw-w64 runtime"]
    assert len(headings) == len(linked) and all(h.startswith(n) for h, n in zip(headings, linked)), headings
    assert (ROOT / "third_party" / "libdeflate" / "COPYING").read_text() in licences
    assert "Copyright (c) 1996 - 20" in licences  # libcurl's own notice
    assert "License: Zlib" in licences and "winpthreads" in licences
    # the files and variables it names are the zip's and the program's own
    assert {m for m in re.findall(r"\bdravo[\w.-]*\.(?:zip|ps1|exe)\b", guide)} == {
        zips[0], "dravo-completion.ps1", "dravo.exe"}
    assert set(re.findall(r"\bDRAVO_[A-Z_]+", guide)) <= variables_read_in_src()


def message_words_in_src():
    """The runs of Chinese characters in the program's own message texts: the string
    literals of the sources that hold Chinese, but for the help texts (flag usages and
    command descriptions)."""
    help_text = re.compile(r"define\w*Flag|shortDesc|longDesc")
    words = set()
    for path in (ROOT / "src").rglob("*"):
        if path.suffix not in (".cpp", ".h"):
            continue
        for line in path.read_text().splitlines():
            if help_text.search(line) or line.lstrip().startswith("//"):
                continue
            for literal in re.findall(r'"((?:[^"\\]|\\.)*)"', line):
                words.update(re.findall(r"[\u4e00-\u9fff]+", literal))
    return words


def test_every_message_is_in_the_tables_of_readme_manual_and_windows_guide():
    # A log reader who does not read Chinese finds every line of the program there.
    readme = (ROOT / "README.md").read_text()
    manual = (ROOT / "docs" / "dravo.1.scd").read_text()
    guide = (ROOT / "docs" / "windows-guide.txt").read_text()
    tables = {
        "README": readme.split("\n## Messages\n")[1].split("\n## ")[0],
        "dravo(1)": manual.split("\n# MESSAGES\n")[1].split("\n# ")[0],
        "windows guide": guide.split("What each line begins with")[1],
    }
    words = message_words_in_src()
    assert {"上传成功", "上传未成功", "命令执行出错", "已创建压缩文件", "剩余"} <= words
    for name, table in tables.items():
        assert sorted(w for w in words if w not in table) == [], name

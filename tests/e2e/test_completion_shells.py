"""The generated completion scripts, judged by the real shells: bash (with and without the
bash-completion package), zsh inside zpty, fish's `complete -C`, and the PowerShell
script parsed by tree-sitter's PowerShell grammar.

The scripts run the program by the first word of the command line, so build/ is put
first on PATH and the command lines start with "dravo".
"""
import json
import os
import re
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import DRAVO_CMD, ROOT, WINDOWS, clean_env, run_dravo

pytestmark = pytest.mark.skipif(WINDOWS, reason="the shells run the Linux build")

HERE = Path(__file__).resolve().parent
BASH_COMPLETION = Path("/usr/share/bash-completion/bash_completion")
NPM_MODULES = ROOT / "build" / "npm" / "node_modules"

SUBCOMMANDS = {"completion": "Generate the autocompletion script for the specified shell",
               "help": "Help about any command", "upload": "上传文件", "zip": "压缩文件"}
UPLOAD_REQUIRED = {"--file": "需要上传的文件", "-f": "需要上传的文件", "--group": "文件在仓库中的组",
                   "-g": "文件在仓库中的组", "--repos": "文件所在仓库", "-r": "文件所在仓库",
                   "--version": "文件版本", "-v": "文件版本"}
FILES = ["alpha.txt", "beta.zip", "sub/"]


def shell_env(tmp_path, extra=None):
    env = clean_env(extra)
    if not (extra and "PATH" in extra):
        env["PATH"] = str(Path(DRAVO_CMD[0]).resolve().parent) + os.pathsep + env.get("PATH", "")
    env["HOME"] = str(tmp_path / "home")
    env["XDG_CONFIG_HOME"] = str(tmp_path / "home" / ".config")
    env["XDG_DATA_HOME"] = str(tmp_path / "home" / ".local" / "share")
    env.pop("COLUMNS", None)
    (tmp_path / "home").mkdir(exist_ok=True)
    return env


@pytest.fixture
def workdir(tmp_path):
    """A directory with a few files for file-name completion."""
    wd = tmp_path / "wd"
    wd.mkdir()
    for name in FILES:
        if name.endswith("/"):
            (wd / name).mkdir()
        else:
            (wd / name).write_text("x")
    return wd


def script_file(tmp_path, shell, no_desc):
    args = ["completion", shell] + (["--no-descriptions"] if no_desc else [])
    r = run_dravo(*args)
    assert r.code == 0, r
    path = tmp_path / f"script-{shell}-{int(no_desc)}"
    path.write_bytes(r.out)
    return path


# ---- bash -----------------------------------------------------------------------------

BASH_HARNESS = r'''
if [[ -n $WITH_BASH_COMPLETION ]]; then
    source /usr/share/bash-completion/bash_completion || exit 3
fi
source "$SCRIPT" || exit 3
# Completion options are recorded instead of set: no completion is running.
compopt() { printf '%s\n' "$*" >>"$COMPOPT_LOG"; }
compspec=$(complete -p dravo) || exit 4
printf 'COMPSPEC:%s\n' "$compspec"
fn=${compspec##*-F }
fn=${fn%% *}
COMP_LINE=$LINE
COMP_POINT=${#LINE}
eval "COMP_WORDS=($WORDS)"
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_TYPE=63
COMP_KEY=9
"$fn" dravo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf 'REPLY:%s\n' "${COMPREPLY[@]}"
'''


def bash_words(line):
    """COMP_WORDS as bash builds them with its default word breaks: unquoted blanks
    separate words (quotes and backslashes stay in them), and "=" and ":" outside
    quotes stand as words of their own."""
    tokens, cur, quote, escaped = [], None, None, False
    for ch in line:
        if cur is None and ch == " " and not quote:
            continue
        cur = (cur or "")
        if escaped:
            cur, escaped = cur + ch, False
        elif quote:
            cur += ch
            quote = None if ch == quote else quote
        elif ch == "\\":
            cur, escaped = cur + ch, True
        elif ch in "'\"":
            cur, quote = cur + ch, ch
        elif ch == " ":
            tokens.append(cur)
            cur = None
        else:
            cur += ch
    if cur is not None:
        tokens.append(cur)
    words = []
    for token in tokens:
        if any(q in token for q in "'\"\\"):
            words.append(token)
        else:
            words.extend(p for p in re.split(r"([=:]+)", token) if p != "")
    if line.endswith(" "):
        words.append("")
    return words


def run_bash(tmp_path, workdir, line, no_desc=False, bash_completion=False, env=None):
    if bash_completion and not BASH_COMPLETION.exists():
        pytest.skip("bash-completion is not installed")
    log = tmp_path / "compopt.log"
    log.write_text("")
    e = shell_env(tmp_path, env)
    e.update(SCRIPT=str(script_file(tmp_path, "bash", no_desc)), LINE=line, COMPOPT_LOG=str(log),
             WORDS=" ".join(shlex.quote(w) for w in bash_words(line)),
             WITH_BASH_COMPLETION="1" if bash_completion else "")
    p = subprocess.run(["bash", "--norc", "--noprofile", "-c", BASH_HARNESS], env=e, cwd=workdir,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert p.returncode == 0, p
    out = p.stdout.decode()
    compspec = [l[9:] for l in out.splitlines() if l.startswith("COMPSPEC:")]
    reply = [l[6:] for l in out.splitlines() if l.startswith("REPLY:")]
    if reply == [""]:
        reply = []  # printf prints one empty line for an empty array
    return compspec[0], reply, log.read_text().splitlines(), p.stderr.decode()


def described(entries):
    """The COMPREPLY entries of candidates shown with their descriptions."""
    width = max(len(w) for w in entries)
    return [f"{w.ljust(width)}  ({d})" for w, d in entries.items()]


@pytest.fixture(params=[False, True], ids=["plain-bash", "bash-completion"])
def bash_completion(request):
    return request.param


def test_bash_registers_the_function_with_file_fallback(tmp_path, workdir, bash_completion):
    compspec, _, _, _ = run_bash(tmp_path, workdir, "dravo ", bash_completion=bash_completion)
    assert compspec == "complete -o default -F __start_dravo dravo"


def test_bash_subcommands_with_and_without_descriptions(tmp_path, workdir, bash_completion):
    _, reply, opts, err = run_bash(tmp_path, workdir, "dravo ", bash_completion=bash_completion)
    assert reply == described(SUBCOMMANDS)
    assert "+o default" in opts  # no file names as a fallback
    assert err == ""
    _, reply, _, _ = run_bash(tmp_path, workdir, "dravo ", no_desc=True, bash_completion=bash_completion)
    assert reply == list(SUBCOMMANDS)
    # the descriptions variable switches them off as well
    _, reply, _, _ = run_bash(tmp_path, workdir, "dravo ", bash_completion=bash_completion,
                              env={"DRAVO_COMPLETION_DESCRIPTIONS": "false"})
    assert reply == list(SUBCOMMANDS)


def test_bash_single_candidate_is_the_bare_word(tmp_path, workdir, bash_completion):
    _, reply, _, _ = run_bash(tmp_path, workdir, "dravo up", bash_completion=bash_completion)
    assert reply == ["upload"]
    _, reply, _, _ = run_bash(tmp_path, workdir, "dravo completion p", bash_completion=bash_completion)
    assert reply == ["powershell"]


def test_bash_flags(tmp_path, workdir, bash_completion):
    _, reply, opts, _ = run_bash(tmp_path, workdir, "dravo upload -", bash_completion=bash_completion)
    assert reply == described(UPLOAD_REQUIRED)
    assert "+o default" in opts
    _, reply, _, _ = run_bash(tmp_path, workdir, "dravo upload -", no_desc=True, bash_completion=bash_completion)
    assert reply == list(UPLOAD_REQUIRED)
    _, reply, _, _ = run_bash(tmp_path, workdir, "dravo upload -f a -r b -g c -v d --no",
                              bash_completion=bash_completion)
    assert reply == ["--no_latest"]


@pytest.mark.parametrize("line,want", [
    ("dravo upload -f ", ["alpha.txt", "beta.zip", "sub"]),
    ("dravo upload -f al", ["alpha.txt"]),
    ('dravo upload -f "al', ["alpha.txt"]),
    ("dravo upload --file=b", ["beta.zip"]),
    ("dravo zip --path=", ["alpha.txt", "beta.zip", "sub"]),
    ("dravo zip -p s", ["sub"]),
])
def test_bash_file_names_for_flag_values(tmp_path, workdir, bash_completion, line, want):
    _, reply, opts, _ = run_bash(tmp_path, workdir, line, bash_completion=bash_completion)
    assert sorted(reply) == want
    assert "-o filenames" in opts and "+o default" not in opts


def test_bash_offers_no_files_where_the_program_says_so(tmp_path, workdir, bash_completion):
    _, reply, opts, _ = run_bash(tmp_path, workdir, "dravo completion bash ", bash_completion=bash_completion)
    assert reply == [] and "+o default" in opts


def test_bash_debug_file(tmp_path, workdir):
    log = tmp_path / "debug.log"
    run_bash(tmp_path, workdir, "dravo upload -f a.txt ", env={"BASH_COMP_DEBUG_FILE": str(log)})
    text = log.read_text()
    assert "request: dravo __complete upload -f a.txt " in text
    assert "directive: 0, 6 candidate(s)" in text


# ---- zsh ------------------------------------------------------------------------------

def run_zsh(tmp_path, workdir, line, no_desc=False, env=None):
    if shutil.which("zsh") is None:
        pytest.skip("zsh is not installed")
    out = tmp_path / "zsh-capture.txt"
    e = shell_env(tmp_path, env)
    p = subprocess.run(["zsh", "-f", str(HERE / "completion_zsh_harness.zsh"),
                        str(script_file(tmp_path, "zsh", no_desc)), str(out), line],
                       env=e, cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert p.returncode == 0, (p, out.read_text() if out.exists() else None)
    lines = out.read_text().splitlines()
    matches = list(dict.fromkeys(l[6:] for l in lines if l.startswith("MATCH:")))
    displays = list(dict.fromkeys(l[8:] for l in lines if l.startswith("DISPLAY:")))
    return matches, displays


def test_zsh_subcommands_with_and_without_descriptions(tmp_path, workdir):
    matches, displays = run_zsh(tmp_path, workdir, "dravo ")
    assert matches == list(SUBCOMMANDS)
    assert [re.sub(r" +-- ", " -- ", d) for d in displays] == [f"{w} -- {d}" for w, d in SUBCOMMANDS.items()]
    matches, displays = run_zsh(tmp_path, workdir, "dravo ", no_desc=True)
    assert matches == list(SUBCOMMANDS)
    assert all("--" not in d for d in displays)


def test_zsh_prefix_and_flags(tmp_path, workdir):
    assert run_zsh(tmp_path, workdir, "dravo up")[0] == ["upload"]
    matches, displays = run_zsh(tmp_path, workdir, "dravo upload -")
    assert matches == list(UPLOAD_REQUIRED)
    assert any(d.strip().endswith("-- 需要上传的文件") for d in displays)


@pytest.mark.parametrize("line,want", [
    ("dravo upload -f ", ["alpha.txt", "beta.zip", "sub"]),
    ("dravo zip --path=s", ["sub"]),
])
def test_zsh_file_names_for_flag_values(tmp_path, workdir, line, want):
    log = tmp_path / "debug.log"
    matches, _ = run_zsh(tmp_path, workdir, line, env={"BASH_COMP_DEBUG_FILE": str(log)})
    assert sorted(m.rstrip("/") for m in matches) == want
    # zsh would offer file names for an unknown command too: the script's own log
    # shows that it asked the program and fell back on its answer
    assert "directive: 0, 0 candidate(s)" in log.read_text()
    assert "completing file names" in log.read_text()


def test_zsh_offers_no_files_where_the_program_says_so(tmp_path, workdir):
    assert run_zsh(tmp_path, workdir, "dravo completion zsh ")[0] == []


def test_zsh_script_installed_as_a_function_file(tmp_path, workdir):
    # saved as _dravo in a directory of $fpath, compinit finds it by its #compdef line
    fdir = tmp_path / "functions"
    fdir.mkdir()
    (fdir / "_dravo").write_bytes(script_file(tmp_path, "zsh", False).read_bytes())
    loader = tmp_path / "loader.zsh"
    loader.write_text(f"fpath=({shlex.quote(str(fdir))} $fpath)\ncompinit -u -D\n")
    out = tmp_path / "zsh-capture.txt"
    p = subprocess.run(["zsh", "-f", str(HERE / "completion_zsh_harness.zsh"), str(loader), str(out), "dravo up"],
                       env=shell_env(tmp_path), cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=60)
    assert p.returncode == 0, p
    assert [l for l in dict.fromkeys(out.read_text().splitlines()) if l.startswith("MATCH:")] == ["MATCH:upload"]


# ---- fish -----------------------------------------------------------------------------

def run_fish(tmp_path, workdir, line, no_desc=False, env=None):
    if shutil.which("fish") is None:
        pytest.skip("fish is not installed")
    e = shell_env(tmp_path, env)
    script = script_file(tmp_path, "fish", no_desc)
    p = subprocess.run(["fish", "--no-config", "-c", f"source {shlex.quote(str(script))}; complete -C {shlex.quote(line)}"],
                       env=e, cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert p.returncode == 0 and p.stderr == b"", p
    return p.stdout.decode().splitlines()


def test_fish_subcommands_with_and_without_descriptions(tmp_path, workdir):
    assert run_fish(tmp_path, workdir, "dravo ") == [f"{w}\t{d}" for w, d in SUBCOMMANDS.items()]
    assert run_fish(tmp_path, workdir, "dravo ", no_desc=True) == list(SUBCOMMANDS)
    assert run_fish(tmp_path, workdir, "dravo up") == ["upload\t上传文件"]


def test_fish_flags(tmp_path, workdir):
    got = run_fish(tmp_path, workdir, "dravo upload -")
    assert sorted(got) == sorted(f"{w}\t{d}" for w, d in UPLOAD_REQUIRED.items())
    assert run_fish(tmp_path, workdir, "dravo upload -f a -r b -g c -v d --no") == ["--no_latest\t不使用最新版本标记"]


@pytest.mark.parametrize("line,want", [
    ("dravo upload -f ", ["alpha.txt", "beta.zip", "sub/"]),
    ("dravo upload -f al", ["alpha.txt"]),
    ("dravo zip --path=s", ["--path=sub/"]),
])
def test_fish_file_names_for_flag_values(tmp_path, workdir, line, want):
    assert sorted(l.split("\t")[0] for l in run_fish(tmp_path, workdir, line)) == want


def test_fish_offers_no_files_where_the_program_says_so(tmp_path, workdir):
    assert run_fish(tmp_path, workdir, "dravo completion fish ") == []


def test_fish_script_installed_in_the_completions_directory(tmp_path, workdir):
    e = shell_env(tmp_path)
    target = Path(e["XDG_CONFIG_HOME"]) / "fish" / "completions" / "dravo.fish"
    target.parent.mkdir(parents=True)
    target.write_bytes(script_file(tmp_path, "fish", False).read_bytes())
    p = subprocess.run(["fish", "-c", "complete -C 'dravo up'"], env=e, cwd=workdir,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert p.stdout.decode().splitlines() == ["upload\t上传文件"], p


def test_fish_sets_the_active_help_variable_for_the_request(tmp_path, workdir):
    # a stand-in program first on PATH records what the script passed to it
    fake = tmp_path / "bin"
    fake.mkdir()
    record = tmp_path / "record"
    (fake / "dravo").write_text(f'#!/bin/sh\nprintf "%s|" "$DRAVO_ACTIVE_HELP" "$@" > {shlex.quote(str(record))}\n'
                                'echo one; echo ":4"\n')
    (fake / "dravo").chmod(0o755)
    script = script_file(tmp_path, "fish", False)
    e = shell_env(tmp_path)
    e["PATH"] = f"{fake}{os.pathsep}{e['PATH']}"
    p = subprocess.run(["fish", "--no-config", "-c", f"source {shlex.quote(str(script))}; complete -C 'dravo upload \"a b\" '"],
                       env=e, cwd=workdir, stdout=subprocess.PIPE, timeout=60)
    assert p.stdout.decode().splitlines() == ["one"]
    assert record.read_text() == "0|__complete|upload|a b||"


# ---- every directive, with a stand-in program ------------------------------------------

FAKE_PROGRAM = """#!/bin/sh
# Stands in for dravo: records its arguments, then prints the answer it was given.
for a in "$@"; do printf '%s|' "$a"; done > "$FAKE_RECORD"
printf '%s' "$FAKE_ANSWER"
"""


def offered(tmp_path, workdir, shell, line, answer):
    """What a shell offers for line when the program answers with answer."""
    fake = tmp_path / "fakebin"
    fake.mkdir(exist_ok=True)
    (fake / "dravo").write_text(FAKE_PROGRAM)
    (fake / "dravo").chmod(0o755)
    env = {"FAKE_ANSWER": answer, "FAKE_RECORD": str(tmp_path / "record")}
    real_path = shell_env(tmp_path)["PATH"]
    env["PATH"] = f"{fake}{os.pathsep}{real_path}"
    if shell.startswith("bash"):
        _, reply, opts, _ = run_bash(tmp_path, workdir, line, env=env, bash_completion=shell == "bash-completion")
        return [r.split("  (")[0].rstrip() for r in reply], opts
    if shell == "zsh":
        return [m.rstrip("/") for m in run_zsh(tmp_path, workdir, line, env=env)[0]], []
    return [l.split("\t")[0].rstrip("/") for l in run_fish(tmp_path, workdir, line, env=env)], []


@pytest.fixture
def nested(workdir):
    (workdir / "sub" / "inner").mkdir()
    (workdir / "sub" / "note.txt").write_text("x")
    return workdir


@pytest.mark.parametrize("shell", ["bash", "bash-completion", "zsh", "fish"])
@pytest.mark.parametrize("answer,want,bash_opts", [
    ("one\ntwo\n:0\n", ["one", "two"], []),
    ("one\ntwo\n", ["one", "two"], []),                 # no directive line: the default
    ("one\ntwo\n:1\n", [], ["+o default"]),              # error: nothing at all
    (":0\n", ["alpha.txt", "beta.zip", "sub"], ["-o filenames"]),
    (":4\n", [], ["+o default"]),
    ("txt\n:8\n", ["alpha.txt", "sub"], ["-o filenames"]),  # extensions, and directories
    ("txt\nzip\n:8\n", ["alpha.txt", "beta.zip", "sub"], ["-o filenames"]),
    (":16\n", ["sub"], ["-o filenames"]),
    ("sub\n:16\n", ["inner"], ["-o filenames"]),           # directories inside the first candidate
    ("_activeHelp_ a hint\nreal\n:4\n", ["real"], []),
])
def test_scripts_apply_the_directive(tmp_path, nested, shell, answer, want, bash_opts):
    got, opts = offered(tmp_path, nested, shell, "dravo x ", answer)
    assert sorted(got) == want
    if shell.startswith("bash"):
        for o in bash_opts:
            assert o in opts
    # the words typed so far, then an empty word for the one after the blank
    assert (tmp_path / "record").read_text() == "__complete|x||"


@pytest.mark.parametrize("shell,line,answer,want", [
    # the program answers a flag's value alone; each shell puts it after the flag
    ("bash", "dravo x --mode=v", "val1\nval2\n:4\n", ["val1", "val2"]),  # readline keeps "--mode="
    ("zsh", "dravo x --mode=v", "val1\nval2\n:4\n", ["val1", "val2"]),
    ("fish", "dravo x --mode=v", "val1\nval2\n:4\n", ["--mode=val1", "--mode=val2"]),
    # bash breaks words at ":" as well; only the part after it is replaced
    ("bash", "dravo x a:b", "a:bc\na:bd\n:4\n", ["bc", "bd"]),
    ("bash-completion", "dravo x --mode=v", "val1\nval2\n:4\n", ["val1", "val2"]),
    ("bash-completion", "dravo x a:b", "a:bc\na:bd\n:4\n", ["bc", "bd"]),
    ("zsh", "dravo x a:b", "a:bc\na:bd\n:4\n", ["a:bc", "a:bd"]),
    ("fish", "dravo x a:b", "a:bc\na:bd\n:4\n", ["a:bc", "a:bd"]),
])
def test_scripts_complete_after_equals_and_colon(tmp_path, workdir, shell, line, answer, want):
    got, _ = offered(tmp_path, workdir, shell, line, answer)
    assert sorted(got) == want
    request = line.split(" ", 1)[1].replace(" ", "|")
    assert (tmp_path / "record").read_text() == f"__complete|{request}|"


def test_bash_no_space_and_keep_order(tmp_path, workdir):
    got, opts = offered(tmp_path, workdir, "bash", "dravo ", "zeta\nalpha\n:34\n")
    assert got == ["zeta", "alpha"]
    assert "-o nospace" in opts and "-o nosort" in opts and "+o default" not in opts


def test_fish_no_space_keeps_a_lone_candidate_open(tmp_path, workdir):
    # a second, longer entry makes fish insert the common part without a blank
    got, _ = offered(tmp_path, workdir, "fish", "dravo ", "pre\n:2\n")
    assert got == ["pre", "pre."]


@pytest.mark.parametrize("shell", ["bash", "bash-completion", "zsh", "fish"])
def test_scripts_pass_words_as_the_program_receives_them(tmp_path, workdir, shell):
    offered(tmp_path, workdir, shell, "dravo upload 'a b' \"c d\" e\\ f --file=x y", ":0\n")
    assert (tmp_path / "record").read_text() == "__complete|upload|a b|c d|e f|--file=x|y|"


# ---- PowerShell -------------------------------------------------------------------------

def pwsh_parse(*files):
    if shutil.which("node") is None or not (NPM_MODULES / "web-tree-sitter").is_dir():
        pytest.skip("node or the PowerShell grammar is missing (scripts/install-npm-deps.sh)")
    return subprocess.run(["node", str(ROOT / "tests" / "pwsh" / "parse.mjs"), str(NPM_MODULES), *map(str, files)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


@pytest.mark.parametrize("no_desc", [False, True])
def test_powershell_script_parses(tmp_path, no_desc):
    script = script_file(tmp_path, "powershell", no_desc)
    p = pwsh_parse(script)
    assert p.returncode == 0, p.stdout.decode() + p.stderr.decode()
    report = p.stdout.decode()
    assert f"{script}: ok (" in report
    # every command the script calls is defined in it or is one of the standard cmdlets
    # it relies on; a misspelt name fails here
    commands = set(re.findall(r"^command: (\S+)$", report, re.M))
    functions = set(re.findall(r"^function: (\S+)$", report, re.M))
    cmdlets = {"Out-File", "Get-ChildItem", "Where-Object", "ForEach-Object", "Sort-Object", "Join-Path",
               "Register-ArgumentCompleter"}
    assert "Register-ArgumentCompleter" in commands
    assert commands - functions <= cmdlets, commands - functions - cmdlets
    # the completer answers for the program however it is called: by name, with its
    # extension, or by its path from the current folder
    calls = [json.loads(line) for line in re.findall(r"^call: (.*)$", report, re.M)]
    registered = [c["parameters"] for c in calls if c["command"] == "Register-ArgumentCompleter"]
    assert len(registered) == 1 and "-Native" in registered[0]
    names = registered[0]["-CommandName"]
    assert isinstance(names, list) and {"dravo", "dravo.exe", ".\\dravo.exe"} <= set(names), names
    text = script.read_text()
    assert ("__completeNoDesc" if no_desc else "__complete @Arguments") in text
    assert "$env:DRAVO_ACTIVE_HELP = 0" in text


def test_powershell_grammar_check_catches_a_broken_script(tmp_path):
    good = script_file(tmp_path, "powershell", False).read_text()
    # one closing brace fewer, and a stray operator
    broken1 = tmp_path / "broken1.ps1"
    broken1.write_text(good[:good.rindex("}")] + good[good.rindex("}") + 1:])
    broken2 = tmp_path / "broken2.ps1"
    broken2.write_text(good.replace("if (($Directive -band", "if (($Directive -band -band", 1))
    for f in (broken1, broken2):
        p = pwsh_parse(f)
        assert p.returncode == 1, p.stdout.decode()

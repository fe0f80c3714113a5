"""The completion-request protocol (`dravo __complete ...`) and the `completion` commands,
as the generated scripts and a user see them: exact standard output, standard error and
exit status."""
import os
import re
import subprocess

import pytest

from conftest import DRAVO_CMD, WINDOWS, clean_env, run_dravo

ROOT_SUBCOMMANDS = (
    "completion\tGenerate the autocompletion script for the specified shell\n"
    "help\tHelp about any command\n"
    "upload\t上传文件\n"
    "zip\t压缩文件\n"
)
UPLOAD_REQUIRED = (
    "--file\t需要上传的文件\n-f\t需要上传的文件\n"
    "--group\t文件在仓库中的组\n-g\t文件在仓库中的组\n"
    "--repos\t文件所在仓库\n-r\t文件所在仓库\n"
    "--version\t文件版本\n-v\t文件版本\n"
)
SHELLS = (
    "bash\tGenerate the autocompletion script for bash\n"
    "fish\tGenerate the autocompletion script for fish\n"
    "powershell\tGenerate the autocompletion script for powershell\n"
    "zsh\tGenerate the autocompletion script for zsh\n"
)
EXCLUDE_USAGE = "不压缩的条目 (可重复): *.log, build/, docs/**/*.tmp"
DEFAULT = "Completion ended with directive: default\n"
NOFILE = "Completion ended with directive: nofile\n"


def drop_descriptions(text):
    return "".join(line.split("\t")[0] + "\n" for line in text.splitlines())


# (words after __complete, standard output, standard error)
ANSWERS = [
    ([""], ROOT_SUBCOMMANDS + ":4\n", NOFILE),
    (["up"], "upload\t上传文件\n:4\n", NOFILE),
    (["c"], "completion\tGenerate the autocompletion script for the specified shell\n:4\n", NOFILE),
    (["x"], ":4\n", NOFILE),
    # the request command is hidden: it never offers itself
    (["__"], ":4\n", NOFILE),
    (["upload", ""], UPLOAD_REQUIRED + ":0\n", DEFAULT),
    (["upload", "-f", "a.txt", ""], UPLOAD_REQUIRED[UPLOAD_REQUIRED.index("--group"):] + ":0\n", DEFAULT),
    (["upload", "--file=a.txt", "-g", "app", "-r", "raw", "-v", "1", ""], ":0\n", DEFAULT),
    (["upload", "--no"], "--no_latest\t不使用最新版本标记\n:4\n", NOFILE),
    (["upload", "-"], UPLOAD_REQUIRED + ":4\n", NOFILE),
    (["upload", "--g"], "--group\t文件在仓库中的组\n:4\n", NOFILE),
    # once the required flags are set, every flag not yet set is offered
    (["upload", "-f", "a", "-g", "b", "-r", "c", "-v", "d", "-"],
     "--help\thelp for upload\n-h\thelp for upload\n--no_latest\t不使用最新版本标记\n:4\n", NOFILE),
    (["zip", "-"], "--out\t输出文件\n-o\t输出文件\n--path\t根路径\n-p\t根路径\n:4\n", NOFILE),
    # a repeatable flag is offered again after it was given
    (["zip", "-p", "s", "-o", "o.zip", "-x", "*.log", "--ex"], "--exclude\t" + EXCLUDE_USAGE + "\n:4\n", NOFILE),
    (["-"], "--help\thelp for dravo\n-h\thelp for dravo\n--version\tversion for dravo\n-v\tversion for dravo\n:4\n",
     NOFILE),
    # flag values: nothing offered, the shell completes file names
    (["upload", "-f", ""], ":0\n", DEFAULT),
    (["upload", "--file", "ap"], ":0\n", DEFAULT),
    (["upload", "-rf", ""], ":0\n", DEFAULT),
    (["zip", "--path="], ":0\n", DEFAULT),
    (["zip", "-x", ""], ":0\n", DEFAULT),
    (["zip", "-o=out"], ":0\n", DEFAULT),
    (["upload", "--no_latest="], ":0\n", DEFAULT),
    # a bool flag takes no value: the next word is completed as usual
    (["upload", "--no_latest", ""], UPLOAD_REQUIRED + ":0\n", DEFAULT),
    # after "--" the words are arguments, not flags
    (["upload", "--", "-"], UPLOAD_REQUIRED + ":0\n", DEFAULT),
    (["upload", "--bogus", ""], ":0\n",
     "[Debug] [Error] Error while parsing flags from args [--bogus]: unknown flag: --bogus\n" + DEFAULT),
    (["upload", "--bogus="], ":0\n", "[Debug] [Error] Subcommand 'upload' does not support flag 'bogus'\n" + DEFAULT),
    (["upload", "-x", ""], ":0\n",
     "[Debug] [Error] Error while parsing flags from args [-x]: unknown shorthand flag: 'x' in -x\n" + DEFAULT),
    (["upload", "-x="], ":0\n", "[Debug] [Error] Subcommand 'upload' does not support flag 'x'\n" + DEFAULT),
    (["upload", "--no_latest=maybe", ""], ":0\n",
     "[Debug] [Error] Error while parsing flags from args [--no_latest=maybe]: invalid argument \"maybe\" for "
     "\"--no_latest\" flag: bool: parsing \"maybe\": invalid syntax\n" + DEFAULT),
    (["nosuch", ""], ":0\n", "[Debug] [Error] unable to find a command for arguments: [nosuch]\n" + DEFAULT),
    (["nosuch", "more", ""], ":0\n",
     "[Debug] [Error] unable to find a command for arguments: [nosuch more]\n" + DEFAULT),
    # a help or version request completes nothing
    (["-h", ""], ":4\n", NOFILE),
    (["upload", "--help", ""], ":4\n", NOFILE),
    (["--version", "up"], ":4\n", NOFILE),
    (["help", ""], ROOT_SUBCOMMANDS + ":4\n", NOFILE),
    (["help", "z"], "zip\t压缩文件\n:4\n", NOFILE),
    (["help", "completion", ""], SHELLS + ":4\n", NOFILE),
    (["help", "upload", ""], ":4\n", NOFILE),
    (["help", "nosuch", ""], ":4\n", NOFILE),
    (["completion", ""], SHELLS + ":4\n", NOFILE),
    (["completion", "p"], "powershell\tGenerate the autocompletion script for powershell\n:4\n", NOFILE),
    (["completion", "bash", ""], ":4\n", NOFILE),
    (["completion", "bash", "-"], "--help\thelp for bash\n-h\thelp for bash\n--no-descriptions\t"
                                  "disable completion descriptions\n:4\n", NOFILE),
    (["completion", "zsh", "--no-descriptions", ""], ":4\n", NOFILE),
]


@pytest.mark.parametrize("words,out,err", ANSWERS, ids=[" ".join(w) or "''" for w, _, _ in ANSWERS])
def test_request_answers(words, out, err):
    r = run_dravo("__complete", *words)
    assert (r.code, r.stdout, r.stderr) == (0, out, err)


@pytest.mark.parametrize("words,out,err", ANSWERS, ids=[" ".join(w) or "''" for w, _, _ in ANSWERS])
def test_no_description_alias_drops_only_descriptions(words, out, err):
    r = run_dravo("__completeNoDesc", *words)
    assert (r.code, r.stdout, r.stderr) == (0, drop_descriptions(out), err)


def test_request_words_may_follow_flags_given_before_the_request_command():
    # the scan selects the request command past a flag and its value
    r = run_dravo("-f", "x", "__complete", "upload", "--no")
    assert (r.code, r.stdout) == (0, "--no_latest\t不使用最新版本标记\n:4\n")


@pytest.mark.parametrize("env,descriptions", [
    ({"DRAVO_COMPLETION_DESCRIPTIONS": "false"}, False),
    ({"DRAVO_COMPLETION_DESCRIPTIONS": "0"}, False),
    ({"DRAVO_COMPLETION_DESCRIPTIONS": "F"}, False),
    ({"DRAVO_COMPLETION_DESCRIPTIONS": "true"}, True),
    ({"DRAVO_COMPLETION_DESCRIPTIONS": "no"}, True),     # not a bool text: ignored
    ({"DRAVO_COMPLETION_DESCRIPTIONS": "FaLsE"}, True),  # only the twelve exact texts count
    ({"CLI_COMPLETION_DESCRIPTIONS": "False"}, False),
    ({"CLI_COMPLETION_DESCRIPTIONS": "false", "DRAVO_COMPLETION_DESCRIPTIONS": "1"}, True),
    ({"CLI_COMPLETION_DESCRIPTIONS": "false", "DRAVO_COMPLETION_DESCRIPTIONS": ""}, False),
])
def test_descriptions_variables(env, descriptions):
    r = run_dravo("__complete", "", env=env)
    assert r.stdout == (ROOT_SUBCOMMANDS if descriptions else drop_descriptions(ROOT_SUBCOMMANDS)) + ":4\n"


def test_no_description_alias_wins_over_a_true_variable():
    r = run_dravo("__completeNoDesc", "up", env={"DRAVO_COMPLETION_DESCRIPTIONS": "true"})
    assert r.stdout == "upload\n:4\n"


def test_debug_file_gets_the_error_lines_appended(tmp_path):
    log = tmp_path / "debug.log"
    log.write_text("earlier\n")
    env = {"BASH_COMP_DEBUG_FILE": str(log)}
    r1 = run_dravo("__complete", "upload", "--bogus=", env=env)
    r2 = run_dravo("__complete", "nosuch", "", env=env)
    ok = run_dravo("__complete", "up", env=env)  # no failure: nothing written
    assert (r1.code, r2.code, ok.code) == (0, 0, 0)
    assert r1.stderr.startswith("[Debug] [Error] Subcommand 'upload' does not support flag 'bogus'\n")
    assert log.read_text() == (
        "earlier\n"
        "[Debug] [Error] Subcommand 'upload' does not support flag 'bogus'\n"
        "[Debug] [Error] unable to find a command for arguments: [nosuch]\n"
    )


@pytest.mark.skipif(os.name != "posix" or WINDOWS, reason="file modes are POSIX")
def test_debug_file_is_created_with_mode_0644(tmp_path):
    log = tmp_path / "new.log"
    old = os.umask(0)
    try:
        run_dravo("__complete", "nosuch", "", env={"BASH_COMP_DEBUG_FILE": str(log)})
    finally:
        os.umask(old)
    assert log.stat().st_mode & 0o777 == 0o644


def test_debug_file_that_cannot_be_opened_is_skipped(tmp_path):
    r = run_dravo("__complete", "nosuch", "", env={"BASH_COMP_DEBUG_FILE": str(tmp_path / "no" / "dir" / "x")})
    assert (r.code, r.stdout) == (0, ":0\n")
    assert r.stderr == "[Debug] [Error] unable to find a command for arguments: [nosuch]\n" + DEFAULT


@pytest.mark.skipif(WINDOWS or not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_debug_file_write_failure_ends_the_run():
    r = run_dravo("__complete", "nosuch", "", env={"BASH_COMP_DEBUG_FILE": "/dev/full"})
    assert r.code == 1
    assert r.stdout == ""
    assert r.stderr == "Error: write /dev/full: No space left on device\n"


def test_request_without_arguments_fails_its_positional_rule():
    r = run_dravo("__complete")
    assert r.code == 1
    assert r.stderr == (
        "Error: requires at least 1 arg(s), only received 0\n"
        "Usage:\n"
        "  dravo __complete [command-line]\n"
        "\n"
        "Aliases:\n"
        "  __complete, __completeNoDesc\n"
        "\n"
        "Flags:\n"
        "  -h, --help   help for __complete\n"
        "\n"
    )
    assert "requires at least 1 arg(s), only received 0" in r.stdout  # the red report


# ---- the completion command ---------------------------------------------------------

COMPLETION_HELP = (
    "Generate the autocompletion script for dravo for the specified shell.\n"
    "See each sub-command's help for details on how to use the generated script.\n"
    "\n"
    "Usage:\n"
    "  dravo completion [command]\n"
    "\n"
    "Available Commands:\n"
    "  bash        Generate the autocompletion script for bash\n"
    "  fish        Generate the autocompletion script for fish\n"
    "  powershell  Generate the autocompletion script for powershell\n"
    "  zsh         Generate the autocompletion script for zsh\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for completion\n"
    "\n"
    'Use "dravo completion [command] --help" for more information about a command.\n'
)


@pytest.mark.parametrize("args", [["completion"], ["completion", "-h"], ["help", "completion"],
                                  ["completion", "extra"], ["completion", "extra", "words"]])
def test_completion_shows_its_help(args):
    r = run_dravo(*args)
    assert (r.code, r.stdout, r.stderr) == (0, COMPLETION_HELP, "")


def shell_help_tail(shell):
    use = "dravo completion bash" if shell == "bash" else f"dravo completion {shell} [flags]"
    return (
        "\n\nUsage:\n"
        f"  {use}\n"
        "\n"
        "Flags:\n"
        f"  -h, --help              help for {shell}\n"
        "      --no-descriptions   disable completion descriptions\n"
    )


@pytest.mark.parametrize("shell,opening,mentions", [
    ("bash", "Generate the autocompletion script for the bash shell.\n\n"
             "This script depends on the 'bash-completion' package.\n",
     ["source <(dravo completion bash)", "dravo completion bash > /etc/bash_completion.d/dravo",
      "dravo completion bash > $(brew --prefix)/etc/bash_completion.d/dravo",
      "You will need to start a new shell for this setup to take effect."]),
    ("zsh", "Generate the autocompletion script for the zsh shell.\n\n",
     ['echo "autoload -U compinit; compinit" >> ~/.zshrc', "source <(dravo completion zsh)",
      'dravo completion zsh > "${fpath[1]}/_dravo"',
      "dravo completion zsh > $(brew --prefix)/share/zsh/site-functions/_dravo",
      "You will need to start a new shell for this setup to take effect."]),
    ("fish", "Generate the autocompletion script for the fish shell.\n\n",
     ["dravo completion fish | source", "dravo completion fish > ~/.config/fish/completions/dravo.fish",
      "You will need to start a new shell for this setup to take effect."]),
    ("powershell", "Generate the autocompletion script for powershell.\n\n",
     ["dravo completion powershell | Out-String | Invoke-Expression", "to your powershell profile."]),
])
def test_shell_command_help(shell, opening, mentions):
    for args in (["completion", shell, "--help"], ["help", "completion", shell]):
        r = run_dravo(*args)
        assert (r.code, r.stderr) == (0, "")
        assert r.stdout.startswith(opening)
        assert r.stdout.endswith(shell_help_tail(shell)), r.stdout
        for m in mentions:
            assert m in r.stdout
    # the description ends in one line feed: exactly one empty line before "Usage:"
    assert "\n\n\nUsage:" not in r.stdout


@pytest.mark.parametrize("shell", ["bash", "zsh", "fish", "powershell"])
def test_shell_command_refuses_arguments(shell):
    r = run_dravo("completion", shell, "extra", "more")
    assert r.code == 1
    assert f'unknown command "extra" for "dravo completion {shell}"' in r.stdout  # the red report
    assert r.stderr == (f'Error: unknown command "extra" for "dravo completion {shell}"\nUsage:'
                        + shell_help_tail(shell)[len("\n\nUsage:"):] + "\n")


@pytest.mark.parametrize("shell", ["bash", "zsh", "fish", "powershell"])
def test_scripts_call_the_request_command_by_the_right_name(shell):
    with_desc = run_dravo("completion", shell)
    without = run_dravo("completion", shell, "--no-descriptions")
    assert (with_desc.code, with_desc.stderr, without.code, without.stderr) == (0, "", 0, "")
    assert not re.search(r"\{\{[A-Z_]+\}\}", with_desc.stdout)  # every placeholder filled
    assert "dravo" in with_desc.stdout
    assert "__completeNoDesc" not in with_desc.stdout
    assert "__completeNoDesc" in without.stdout
    # the two differ only in the request command's name
    assert without.stdout.replace("__completeNoDesc", "__complete") == with_desc.stdout


def test_shell_scripts_flag_is_parsed_per_command():
    r = run_dravo("completion", "fish", "--no-descriptions=false")
    assert r.code == 0 and "__completeNoDesc" not in r.stdout
    bad = run_dravo("completion", "zsh", "--no-descriptions=maybe")
    assert bad.code == 1
    assert bad.stderr.startswith('Error: invalid argument "maybe" for "--no-descriptions" flag')


@pytest.mark.skipif(WINDOWS or not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_failed_script_write_is_the_commands_failure():
    with open("/dev/full", "wb") as full:
        p = subprocess.run(DRAVO_CMD + ["completion", "bash"], stdout=full, stderr=subprocess.PIPE,
                           env=clean_env(), timeout=60)
    assert p.returncode == 1
    assert p.stderr.decode() == (
        "Error: write /dev/stdout: No space left on device\n"
        "Usage:\n  dravo completion bash\n\nFlags:\n"
        "  -h, --help              help for bash\n"
        "      --no-descriptions   disable completion descriptions\n\n"
    )

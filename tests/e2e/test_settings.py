"""The program's own environment variables, read alike: every switch takes the texts of a
bool flag (1, t, true ... and 0, f, false ...), every number a whole number in plain
decimal; an empty one counts as unset, and any other text fails the command before it
does anything, with a message that names the variable."""
import pytest

from conftest import run_dravo
from test_upload import error_block, repo, report, upload  # noqa: F401 (repo: a fixture)

SWITCH = ' is not a switch: give 1 or 0 (or true or false)'
THREADS = ' is not a number of threads: give a whole number of at least 1, such as 4'
RETRIES = ' is not a number of retries: give a whole number, such as 0 or 3'


@pytest.fixture
def src(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a.txt").write_text("a")
    return tmp_path / "src"


@pytest.mark.parametrize("variable,value,help", [
    ("DRAVO_PROGRESS", "off", SWITCH), ("DRAVO_PROGRESS", "no", SWITCH), ("DRAVO_PROGRESS", "00", SWITCH),
    ("DRAVO_ZIP_THREADS", "abc", THREADS), ("DRAVO_ZIP_THREADS", "0", THREADS), ("DRAVO_ZIP_THREADS", "-2", THREADS),
    ("DRAVO_ZIP_THREADS", "4 ", THREADS), ("DRAVO_ZIP_THREADS", "99999999999999999999", THREADS),
])
def test_zip_refuses_a_malformed_setting_and_writes_nothing(src, tmp_path, variable, value, help):
    r = run_dravo("zip", "-p", "src", "-o", "out.zip", cwd=tmp_path, env={variable: value})
    assert (r.code, r.stdout, r.err) == (1, '压缩文件失败. %s "%s"%s\n' % (variable, value, help), b"")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["src"]


@pytest.mark.parametrize("env", [{"DRAVO_PROGRESS": v} for v in ("", "1", "true", "0", "false", "F")] +
                         [{"DRAVO_ZIP_THREADS": v} for v in ("", "1", "007", "64")])
def test_zip_takes_every_form_of_a_setting(src, tmp_path, env):
    r = run_dravo("zip", "-p", "src", "-o", "out.zip", cwd=tmp_path, env=env)
    assert (r.code, r.stdout, r.err) == (0, "已创建压缩文件, out.zip\n", b"")


@pytest.mark.parametrize("variable,value,help", [
    ("DRAVO_PROGRESS", "off", SWITCH), ("DRAVO_PROGRESS", "yes", SWITCH), ("DRAVO_RETRIES", "yes", RETRIES),
])
def test_upload_refuses_a_malformed_setting_before_sending(repo, afile, variable, value, help):
    r = upload(repo, afile, env={variable: value})
    msg = '%s "%s"%s' % (variable, value, help)
    assert r.code == 1, r
    assert r.stdout == "文件 %s(1.0) 上传失败. %s\n" % (afile, msg) + report(msg)
    assert r.stderr == error_block(msg)
    assert repo.requests() == []


@pytest.mark.parametrize("value", ["false", "0", "True", ""])
def test_upload_takes_every_form_of_the_progress_switch(repo, afile, value):
    r = upload(repo, afile, "--no_latest", env={"DRAVO_PROGRESS": value})
    assert r.code == 0, r
    assert len(repo.requests()) == 1

"""The Windows program's own resources, as the cross binutils read them from the exe:
the application manifest (long paths, UTF-8 as the ANSI code page, Windows 10 and 11,
no elevation) and the version record (product name, file version, description).
"""
import re
import shutil
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from conftest import DRAVO_CMD, WINDOWS, run_dravo

pytestmark = pytest.mark.skipif(not WINDOWS, reason="resources of the Windows build")

EXE = Path(DRAVO_CMD[-1]) if WINDOWS else None
OBJDUMP = shutil.which("x86_64-w64-mingw32-objdump")
WINDRES = shutil.which("x86_64-w64-mingw32-windres")

RT_VERSION, RT_MANIFEST = 0x10, 0x18
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def resource_leaves(exe):
    """{type id: [(rva, size)]} from the resource directory that objdump -p prints."""
    text = subprocess.run([OBJDUMP, "-p", str(exe)], check=True, capture_output=True, text=True).stdout
    leaves, current = {}, None
    for line in text[text.index("Resource Directory section"):].splitlines():
        # Each line starts with its offset; the indentation after it is the level.
        if m := re.match(r"[0-9a-f]+( +)Entry: ID: 0x([0-9a-f]+)", line):
            if len(m.group(1)) == 3:  # an entry of the type table
                current = int(m.group(2), 16)
        elif m := re.match(r"[0-9a-f]+ +Leaf: Addr: 0x([0-9a-f]+), Size: 0x([0-9a-f]+)", line):
            leaves.setdefault(current, []).append((int(m.group(1), 16), int(m.group(2), 16)))
    return leaves


def read_rva(exe, rva, size):
    """The bytes at an address of the loaded image, through the section headers."""
    text = subprocess.run([OBJDUMP, "-h", "-w", str(exe)], check=True, capture_output=True, text=True).stdout
    image_base = None
    for line in subprocess.run([OBJDUMP, "-p", str(exe)], check=True, capture_output=True,
                               text=True).stdout.splitlines():
        if line.startswith("ImageBase"):
            image_base = int(line.split()[1], 16)
    for line in text.splitlines():
        f = line.split()
        if len(f) > 6 and f[0].isdigit():
            vma, file_off, sec_size = int(f[3], 16) - image_base, int(f[5], 16), int(f[2], 16)
            if vma <= rva < vma + sec_size:
                with open(exe, "rb") as fh:
                    fh.seek(file_off + rva - vma)
                    return fh.read(size)
    raise AssertionError(f"no section holds {rva:#x}")


@pytest.mark.skipif(OBJDUMP is None, reason="needs the mingw-w64 binutils")
def test_application_manifest():
    leaves = resource_leaves(EXE)
    assert len(leaves.get(RT_MANIFEST, [])) == 1, leaves
    manifest = ET.fromstring(read_rva(EXE, *leaves[RT_MANIFEST][0]))
    # Elements are found by local name, in whatever schema namespace they stand.
    settings = manifest.find("{*}application/{*}windowsSettings")
    assert settings.find("{*}longPathAware").text == "true"
    assert settings.find("{*}activeCodePage").text == "UTF-8"
    assert [e.get("Id") for e in manifest.findall("{*}compatibility/{*}application/{*}supportedOS")] == \
        [WINDOWS_10_AND_11]
    level = manifest.find("{*}trustInfo/{*}security/{*}requestedPrivileges/{*}requestedExecutionLevel")
    assert (level.get("level"), level.get("uiAccess")) == ("asInvoker", "false")
    identity = manifest.find("{*}assemblyIdentity")
    assert (identity.get("name"), identity.get("processorArchitecture")) == ("dravo", "amd64")


@pytest.mark.skipif(WINDRES is None, reason="needs the mingw-w64 binutils")
def test_version_record_matches_the_version_line():
    version = run_dravo("--version").stdout.split()[-1]  # "dravo version X.Y.Z"
    rc = subprocess.run([WINDRES, "-i", str(EXE), "-O", "rc"], check=True, capture_output=True).stdout.decode()
    values = dict(re.findall(r'VALUE "(\w+)", L?"([^"]*)"', rc))
    assert re.search(r"FILEVERSION " + ", ".join(version.split(".")) + r", 0\b", rc)
    assert re.search(r"PRODUCTVERSION " + ", ".join(version.split(".")) + r", 0\b", rc)
    description = re.sub(r"\\x([0-9a-f]{4})", lambda m: chr(int(m.group(1), 16)), values.pop("FileDescription"))
    assert description == "vantle分发工具"
    assert values == {"FileVersion": version, "ProductVersion": version, "ProductName": "dravo",
                      "InternalName": "dravo", "OriginalFilename": "dravo.exe"}
    assert "FILETYPE 0x1\n" in rc  # an application

"""What launcher.exe carries for Windows besides its code: the application
manifest, the version information and the icon that the build was given, read
back from the built files; the build's refusal of malformed settings; and
Authenticode signing as the publisher does it, with the release tool's warning
about a launcher.exe in a release that carries no signature."""

from __future__ import annotations

import os
import re
import shutil
import struct
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

import pe
from support import (assert_tree, expect_lines, full_install_lines, installed_tree, launcher_path,
                     run_launcher, under_wine, wait_client_ran)
from test_install import SKIP, launched, make_release
from test_release import V10, V11, tool, write_tree

ROOT = Path(__file__).resolve().parents[2]

windows_only = pytest.mark.skipif(not under_wine(), reason="only launcher.exe carries resources")
native_only = pytest.mark.skipif(under_wine(), reason="independent of the launcher build")

ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"
SETTINGS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def executables() -> list[Path]:
    """launcher.exe, and launcher_signed.exe when the tests have it."""
    found = [Path(launcher_path())]
    signed = os.environ.get("SIGNED_LAUNCHER")
    if signed:
        found.append(Path(signed))
    return found


def build_settings(exe: Path) -> dict[str, str]:
    """The cache variables the executable was built with, from its build folder."""
    cache = exe.parent / "CMakeCache.txt"
    settings = {}
    for line in cache.read_text(encoding="utf-8").splitlines():
        m = re.match(r"(LAUNCHER_[A-Z_]+):[A-Z]+=(.*)$", line)
        if m:
            settings[m.group(1)] = m.group(2)
    return settings


def numbers(version: str) -> tuple[int, ...]:
    return tuple(int(part) for part in version.split("."))


@pytest.fixture(params=executables(), ids=lambda p: p.name)
def exe(request) -> Path:
    return request.param


# ---------------------------------------------------------------------------
# Resources read back from the built files
# ---------------------------------------------------------------------------


@windows_only
def test_version_information_holds_what_the_build_was_given(exe):
    given = build_settings(exe)
    image = pe.read_pe(exe.read_bytes())
    blocks = pe.resource(image, pe.RT_VERSION)
    assert len(blocks) == 1, "one VS_VERSION_INFO resource"
    info = pe.version_info(blocks[0])

    product_version = given["LAUNCHER_PRODUCT_VERSION"] or given["LAUNCHER_VERSION"]
    assert info.file_version == numbers(given["LAUNCHER_VERSION"])
    assert info.product_version == numbers(product_version)
    assert (info.file_os, info.file_type) == (0x40004, 1)  # VOS_NT_WINDOWS32, VFT_APP
    assert info.translations == [(0x409, 1200)]
    expected = {
        "CompanyName": given["LAUNCHER_COMPANY_NAME"],
        "FileDescription": given["LAUNCHER_FILE_DESCRIPTION"],
        "FileVersion": given["LAUNCHER_VERSION"],
        "InternalName": exe.stem,
        "LegalCopyright": given["LAUNCHER_COPYRIGHT"],
        "OriginalFilename": exe.name,
        "ProductName": given["LAUNCHER_PRODUCT_NAME"],
        "ProductVersion": product_version,
    }
    # Empty texts are left out rather than shown empty.
    assert info.strings == {"040904b0": {k: v for k, v in expected.items() if v}}


@windows_only
def test_manifest_asks_for_the_invokers_rights_windows_10_and_long_paths(exe):
    given = build_settings(exe)
    image = pe.read_pe(exe.read_bytes())
    manifests = pe.resource(image, pe.RT_MANIFEST)
    # ID 1 is the manifest Windows reads when it starts a program.
    assert manifests == pe.resource(image, pe.RT_MANIFEST, 1) and len(manifests) == 1
    root = ET.fromstring(manifests[0])
    ns = {"v1": ASM_V1, "v3": ASM_V3, "c": COMPATIBILITY, "s": SETTINGS_2016}

    assert root.tag == f"{{{ASM_V1}}}assembly" and root.get("manifestVersion") == "1.0"
    identity = root.find("v1:assemblyIdentity", ns)
    assert identity is not None
    assert (identity.get("type"), identity.get("version")) == ("win32", given["LAUNCHER_VERSION"])

    levels = root.findall("v3:trustInfo/v3:security/v3:requestedPrivileges/"
                          "v3:requestedExecutionLevel", ns)
    assert [(e.get("level"), e.get("uiAccess")) for e in levels] == [("asInvoker", "false")]

    systems = root.findall("c:compatibility/c:application/c:supportedOS", ns)
    assert [e.get("Id") for e in systems] == [WINDOWS_10_AND_11]

    settings = root.findall("v3:application/v3:windowsSettings/*", ns)
    assert [(e.tag, e.text) for e in settings] == [(f"{{{SETTINGS_2016}}}longPathAware", "true")]


def windows_path(path: Path) -> str:
    """The path as a program under Wine names it (Wine's Z: is the root)."""
    return "Z:" + str(path.resolve()).replace("/", "\\")


def probe_manifest(program: Path) -> subprocess.CompletedProcess:
    """What the system reads from the program's manifest, through its
    activation context API (tests/win_client/manifest_probe.cpp)."""
    client = os.environ.get("TEST_CLIENT")
    probe = Path(client).parent / "manifest_probe.exe" if client else None
    if probe is None or not probe.is_file():
        pytest.skip("no manifest_probe.exe beside TEST_CLIENT")
    return subprocess.run(["wine", str(probe), windows_path(program)], capture_output=True,
                          text=True, timeout=120, env={**os.environ, "WINEDEBUG": "-all"},
                          stdin=subprocess.DEVNULL)


@windows_only
def test_the_system_reads_the_manifest_as_written(exe):
    result = probe_manifest(exe)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "run_level=1 ui_access=0",  # ACTCTX_RUN_LEVEL_AS_INVOKER
        f"compatibility type=1 id={WINDOWS_10_AND_11}",  # ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS
        "longPathAware=true",
        "activeCodePage=-",
    ]
    # A program without a manifest gives the probe nothing to read.
    bare = probe_manifest(Path(os.environ["TEST_CLIENT"]))
    assert bare.returncode == 1 and "CreateActCtxW failed" in bare.stderr, bare


@windows_only
def test_icon_is_the_one_the_build_was_given(exe):
    given = build_settings(exe)
    image = pe.read_pe(exe.read_bytes())
    if not given.get("LAUNCHER_ICON"):
        assert pe.resource(image, pe.RT_GROUP_ICON) == [] and pe.resource(image, pe.RT_ICON) == []
        return
    icon = pe.ico_images(Path(given["LAUNCHER_ICON"]).read_bytes())
    assert icon, "the icon file holds no image"
    assert pe.icon_images(image) == icon


# ---------------------------------------------------------------------------
# The build refuses what Windows cannot show
# ---------------------------------------------------------------------------


@native_only
@pytest.mark.parametrize("setting", [
    "LAUNCHER_VERSION=1.2",
    "LAUNCHER_VERSION=1.2.3.4.5",
    "LAUNCHER_VERSION=1.2.3.65536",
    "LAUNCHER_VERSION=1.2.3.",
    "LAUNCHER_VERSION=v1.2.3.4",
    "LAUNCHER_VERSION=01.2.3.4",
    "LAUNCHER_VERSION=",
    "LAUNCHER_PRODUCT_VERSION=2.0",
    "LAUNCHER_COMPANY_NAME=Say \"hi\"",
    "LAUNCHER_COPYRIGHT=a\\b",
])
def test_configure_refuses_a_malformed_setting(tmp_path, setting):
    name = setting.split("=", 1)[0]
    result = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tmp_path / "build"),
                             "-DLAUNCHER_TESTS=OFF", f"-D{setting}"],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode != 0
    message = " ".join(result.stderr.split())  # CMake wraps its messages
    assert f"{name} must" in message or f"{name}: each part must" in message, result.stderr


@native_only
def test_configure_refuses_an_icon_that_is_not_one(tmp_path):
    fake = tmp_path / "icon.ico"
    fake.write_bytes(b"\x89PNG\r\n\x1a\n")
    for icon, why in ((fake, "is not an .ico file"), (tmp_path / "missing.ico", "no such file")):
        result = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tmp_path / "build"),
                                 "-DLAUNCHER_TESTS=OFF", f"-DLAUNCHER_ICON={icon}"],
                                capture_output=True, text=True, timeout=300)
        assert result.returncode != 0 and why in " ".join(result.stderr.split()), result.stderr


# ---------------------------------------------------------------------------
# Signing, and the release tool's warning about an unsigned launcher.exe
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def code_signing(tmp_path_factory) -> dict[str, Path]:
    """A throwaway CA and a code-signing certificate it issued."""
    assert shutil.which("osslsigncode"), "osslsigncode is missing: scripts/setup installs it"
    d = tmp_path_factory.mktemp("code-signing")

    def openssl(*args):
        subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d / "ca.key",
            "-out", d / "ca.crt", "-days", "2", "-subj", "/CN=Test Code Signing CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", d / "publisher.key",
            "-out", d / "publisher.csr", "-subj", "/CN=Test Publisher")
    (d / "leaf.ext").write_text("basicConstraints=critical,CA:FALSE\n"
                                "keyUsage=critical,digitalSignature\n"
                                "extendedKeyUsage=codeSigning\n")
    openssl("x509", "-req", "-in", d / "publisher.csr", "-CA", d / "ca.crt", "-CAkey", d / "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", d / "leaf.ext", "-out", d / "publisher.crt")
    return {"ca": d / "ca.crt", "cert": d / "publisher.crt", "key": d / "publisher.key"}


def sign(unsigned: Path, signed: Path, code_signing) -> None:
    subprocess.run(["osslsigncode", "sign", "-certs", code_signing["cert"],
                    "-key", code_signing["key"], "-n", "Game launcher",
                    "-in", unsigned, "-out", signed], check=True, capture_output=True)


def release_with(tmp_path: Path, files: dict[str, bytes]) -> Path:
    """A release whose update to 1.1 carries these files."""
    v10 = write_tree(tmp_path / "v1.0", V10)
    v11 = write_tree(tmp_path / "v1.1", {**V11, **files})
    out = tmp_path / "server"
    result = tool("build", "--out", out, f"1.0={v10}", f"1.1={v11}")
    assert result.returncode == 0, result.stderr
    return out


def unsigned_warnings(stderr: str) -> list[tuple[str, str]]:
    """(archive, entry) of each warning about a launcher without a signature."""
    return re.findall(r"^warning: (\S+) holds (.+?) without an Authenticode signature: ",
                      stderr, re.MULTILINE)


@windows_only
def test_signing_keeps_the_resources_and_verifies(tmp_path, code_signing):
    unsigned = Path(launcher_path())
    signed = tmp_path / "launcher.exe"
    sign(unsigned, signed, code_signing)
    verified = subprocess.run(["osslsigncode", "verify", "-CAfile", code_signing["ca"],
                               "-in", signed], capture_output=True, text=True)
    assert verified.returncode == 0, verified.stdout + verified.stderr

    before, after = pe.read_pe(unsigned.read_bytes()), pe.read_pe(signed.read_bytes())
    assert pe.attribute_certificates(before) == []
    certificates = pe.attribute_certificates(after)
    assert [(revision, kind) for revision, kind, _ in certificates] == [
        (0x0200, pe.WIN_CERT_TYPE_PKCS_SIGNED_DATA)]
    assert pe.resources(after) == pe.resources(before)

    # A changed byte breaks the signature.
    tampered = tmp_path / "tampered.exe"
    data = bytearray(signed.read_bytes())
    data[len(data) // 3] ^= 0xFF
    tampered.write_bytes(bytes(data))
    refused = subprocess.run(["osslsigncode", "verify", "-CAfile", code_signing["ca"],
                              "-in", tampered], capture_output=True, text=True)
    assert refused.returncode != 0


@windows_only
def test_a_signed_launcher_installs_and_starts_the_game(tmp_path, code_signing, game, release,
                                                        nginx):
    signed = tmp_path / "launcher.exe"
    sign(Path(launcher_path()), signed, code_signing)
    base, u1, u2, _, entries = make_release(release)

    run = run_launcher(game, program=signed).expect(0)

    expect_lines(run, full_install_lines(base, "1.0", entries, [u1, u2]) + launched(game))
    assert_tree(game, installed_tree(base, u1, u2), skip=SKIP)
    wait_client_ran(game)


@windows_only
def test_check_warns_about_an_unsigned_launcher_and_accepts_a_signed_one(tmp_path, code_signing):
    unsigned = Path(launcher_path()).read_bytes()
    signed_path = tmp_path / "signed.exe"
    sign(Path(launcher_path()), signed_path, code_signing)
    signed = signed_path.read_bytes()

    cases = [  # files the update carries, entries warned about
        ({"launcher.exe": unsigned}, ["launcher.exe"]),
        ({"Launcher.EXE": unsigned}, ["Launcher.EXE"]),
        ({"tools/launcher.exe": unsigned, "launcher.exe": signed}, ["tools/launcher.exe"]),
        ({"launcher.exe": signed}, []),
        ({"other.exe": unsigned}, []),  # only the launcher is looked at
    ]
    for i, (files, warned) in enumerate(cases):
        out = release_with(tmp_path / f"case{i}", files)
        result = tool("check", out)
        # A warning, not a failure: signing is the publisher's choice.
        assert result.returncode == 0, (files.keys(), result.stdout, result.stderr)
        assert result.stdout.startswith("ok: "), result.stdout
        # The complete archive and the update both carry the files.
        assert sorted(unsigned_warnings(result.stderr)) == sorted(
            (archive, name) for archive in ("client-1.1.zip", "client-1.0-to-1.1.zip")
            for name in warned), (list(files), result.stderr)


def program_with_certificate(kind: int) -> bytes:
    """The headers of a 64-bit Windows program without sections, whose
    certificate table holds one entry of this type."""
    content = b"\x30\x03\x02\x01\x01" + bytes(11)
    entry = struct.pack("<IHH", 8 + len(content), 0x0200, kind) + content
    optional = bytearray(240)
    struct.pack_into("<H", optional, 0, 0x20B)
    struct.pack_into("<I", optional, 108, 16)
    headers_size = 64 + 4 + 20 + len(optional)
    struct.pack_into("<II", optional, 112 + 8 * 4, headers_size, len(entry))
    dos = b"MZ" + bytes(58) + struct.pack("<I", 64)
    coff = struct.pack("<HHIIIHH", 0x8664, 0, 0, 0, 0, len(optional), 0x22)
    return dos + b"PE\0\0" + coff + bytes(optional) + entry


@native_only
def test_check_warns_about_a_launcher_exe_that_is_no_signed_program(tmp_path):
    """Without a Windows build at hand: whatever lies under the launcher's name
    without an Authenticode signature is reported, and the check still passes."""
    x509 = program_with_certificate(0x0001)
    assert pe.attribute_certificates(pe.read_pe(x509)) == [(0x0200, 0x0001, x509[-16:])]
    cases = [x509, b"MZ" + bytes(62), b"not a program\n"]
    for i, body in enumerate(cases):
        out = release_with(tmp_path / f"case{i}", {"launcher.exe": body})
        result = tool("check", out)
        assert result.returncode == 0, result.stderr
        assert sorted(unsigned_warnings(result.stderr)) == [
            ("client-1.0-to-1.1.zip", "launcher.exe"), ("client-1.1.zip", "launcher.exe")], \
            result.stderr

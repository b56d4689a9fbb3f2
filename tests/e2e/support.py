"""Black-box harness for the launcher: runs the built binary in a game folder,
reads its standard error back as log lines and progress drawings, and builds
releases (archives and manifests) for the update servers of servers.py.

The binary comes from the environment variable LAUNCHER. A path that ends in
".exe" is run under Wine (WINEDEBUG=-all, WINEPREFIX from the environment).
"""

from __future__ import annotations

import datetime as _dt
import hashlib
import io
import json
import math
import os
import random
import re
import signal
import struct
import subprocess
import tempfile
import time
import warnings
import zipfile
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterable, Sequence

# The port the launcher under test was built to ask; a second checkout runs its
# suite beside the first on another one.
PORT = int(os.environ.get("LAUNCHER_TEST_PORT", "47443"))
BASE_URL = f"https://localhost:{PORT}/"

CLIENT = "bin/client/Qv_client.exe"
CLIENT_MARK = "client-ran.txt"
EMPTY_MD5 = hashlib.md5(b"").hexdigest()

SPINNER_FRAMES = "⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏"
DISPLAY_DESCRIPTIONS = ("downloading game", "Extracing")


# ---------------------------------------------------------------------------
# Running the launcher
# ---------------------------------------------------------------------------


def launcher_path() -> str:
    path = os.environ.get("LAUNCHER")
    if not path:
        root = Path(__file__).resolve().parents[2]
        path = str(root / "build" / "launcher")
    return path


def under_wine() -> bool:
    return launcher_path().lower().endswith(".exe")


def launcher_name() -> str:
    """The launcher's file name as publishers ship it in the game folder."""
    return "launcher.exe" if under_wine() else "launcher"


def copy_launcher(folder: Path, extra: bytes = b"") -> Path:
    """A copy of the launcher in `folder`, with `extra` bytes appended (a
    program that still runs, but whose file differs)."""
    path = Path(folder) / launcher_name()
    path.write_bytes(Path(launcher_path()).read_bytes() + extra)
    path.chmod(0o755)
    return path


def launcher_command(program: Path | str | None = None,
                     args: Sequence[str] = ()) -> tuple[list[str], dict[str, str]]:
    """The command line and environment that start the launcher, or the copy
    of it at `program`, with the arguments `args`."""
    env = dict(os.environ)
    path = str(program) if program is not None else launcher_path()
    if under_wine():
        env["WINEDEBUG"] = "-all"
        return ["wine", path, *args], env
    return [path, *args], env


def start_launcher(folder: Path, stdout, stderr, program: Path | str | None = None,
                   args: Sequence[str] = ()) -> subprocess.Popen:
    """Starts the launcher (or the copy at `program`) in `folder` in a process
    group of its own."""
    cmd, env = launcher_command(program, args)
    return subprocess.Popen(
        cmd,
        cwd=folder,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=stdout,
        stderr=stderr,
        start_new_session=True,
    )


def kill_group(proc: subprocess.Popen) -> None:
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def run_launcher(folder: Path, timeout: float = 60, program: Path | str | None = None,
                 args: Sequence[str] = ()) -> "Run":
    """Runs the launcher (or the copy at `program`) to its end with `folder`
    as working directory.

    Output goes to anonymous files rather than pipes, so that a client the
    launcher starts (which inherits them) cannot hold the run open.

    Under Wine, a run that ends with status 1 having written nothing at all is
    run once more: the launcher writes a line before anything else it does and
    before every failing exit, so such a run never reached the launcher's code
    (Wine's loader now and then gives up at start, silently under
    WINEDEBUG=-all). The retry is reported as a warning.
    """
    run = _run_once(folder, timeout, program, args)
    if under_wine() and run.status == 1 and not run.stdout and not run.stderr:
        warnings.warn(f"Wine ended a run in {folder} with status 1 before the launcher wrote anything; ran it again")
        run = _run_once(folder, timeout, program, args)
    return run


def _run_once(folder: Path, timeout: float, program: Path | str | None, args: Sequence[str] = ()) -> "Run":
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        started = _dt.datetime.now()
        proc = start_launcher(folder, out, err, program, args)
        try:
            status = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            kill_group(proc)
            err.seek(0)
            raise AssertionError(
                f"launcher still running after {timeout} s; stderr so far:\n"
                + err.read().decode("utf-8", "backslashreplace")
            )
        ended = _dt.datetime.now()
        out.seek(0)
        err.seek(0)
        stdout = out.read()
        stderr = err.read().decode("utf-8", "backslashreplace")
    return Run(folder, status, stdout, stderr, started, ended)


# ---------------------------------------------------------------------------
# Reading standard error
# ---------------------------------------------------------------------------

_STAMP = re.compile(r"(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) ")
FATAL = None  # the level of the fatal line, which carries none


class _Any:
    def __eq__(self, other):
        return True

    def __repr__(self):
        return "ANY"


ANY = _Any()


class _NonEmpty:
    """Equal to any text but the empty one."""

    def __eq__(self, other):
        return isinstance(other, str) and other != ""

    def __repr__(self):
        return "NONEMPTY"


NONEMPTY = _NonEmpty()


@dataclass
class LogLine:
    time: _dt.datetime
    level: str | None  # "INFO", "ERROR", or FATAL (None) for the fatal line
    text: str  # what follows the level: the message and the attributes
    raw: str  # the whole line as written, without its line feed
    after_display: str = ""  # display text that preceded it on the same console line

    def has(self, message: str, level: Any = ANY) -> bool:
        """The line carries `message` (followed by nothing or by attributes)."""
        if level is not ANY and self.level != level:
            return False
        return self.text == message or self.text.startswith(message + " ")

    def attrs(self, message: str | None = None, first_key: str | None = None) -> dict[str, str]:
        """The attributes after `message` (or, when the message is not known,
        after the first " first_key="), with quoted values decoded."""
        if message is not None:
            if not self.has(message):
                raise AssertionError(f"line {self.raw!r} does not carry {message!r}")
            rest = self.text[len(message):]
        else:
            at = self.text.find(f" {first_key}=")
            if at < 0:
                raise AssertionError(f"line {self.raw!r} has no attribute {first_key!r}")
            rest = self.text[at:]
        return dict(parse_attrs(rest))

    def __str__(self):
        return self.raw


_ESCAPES = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v",
            '"': '"', "\\": "\\"}


def parse_attrs(rest: str) -> list[tuple[str, str]]:
    """Parses ' key=value key="quoted value"' into pairs, decoding escapes."""
    pairs = []
    pos = 0
    while pos < len(rest):
        if rest[pos] != " ":
            raise AssertionError(f"expected a blank before an attribute at {pos} in {rest!r}")
        pos += 1
        eq = rest.find("=", pos)
        if eq < 0:
            raise AssertionError(f"attribute without '=' in {rest!r}")
        key = rest[pos:eq]
        pos = eq + 1
        if pos < len(rest) and rest[pos] == '"':
            pos += 1
            value = []
            while True:
                if pos >= len(rest):
                    raise AssertionError(f"unterminated quoted value in {rest!r}")
                c = rest[pos]
                if c == '"':
                    pos += 1
                    break
                if c == "\\":
                    e = rest[pos + 1]
                    if e in _ESCAPES:
                        value.append(_ESCAPES[e])
                        pos += 2
                    elif e == "x":
                        value.append(chr(int(rest[pos + 2:pos + 4], 16)))
                        pos += 4
                    elif e == "u":
                        value.append(chr(int(rest[pos + 2:pos + 6], 16)))
                        pos += 6
                    elif e == "U":
                        value.append(chr(int(rest[pos + 2:pos + 10], 16)))
                        pos += 10
                    else:
                        raise AssertionError(f"unknown escape \\{e} in {rest!r}")
                else:
                    value.append(c)
                    pos += 1
            pairs.append((key, "".join(value)))
        else:
            end = rest.find(" ", pos)
            end = len(rest) if end < 0 else end
            pairs.append((key, rest[pos:end]))
            pos = end
    return pairs


def _is_display(segment: str) -> bool:
    if segment.startswith(DISPLAY_DESCRIPTIONS):
        return True
    return len(segment) > 1 and segment[0] in SPINNER_FRAMES and segment[1] == " "


def _parse_log_text(text: str, after_display: str) -> LogLine | None:
    m = _STAMP.match(text)
    if not m:
        return None
    try:
        when = _dt.datetime(*(int(g) for g in m.groups()))
    except ValueError:
        return None
    body = text[m.end():]
    for level in ("INFO", "ERROR"):
        if body.startswith(level + " "):
            return LogLine(when, level, body[len(level) + 1:], text, after_display)
    return LogLine(when, FATAL, body, text, after_display)


def parse_stderr(text: str) -> tuple[list[LogLine], list[str], list[str]]:
    """Splits standard error into log lines, progress drawings and anything else.

    A console line ends with a line feed. Drawings start with a carriage
    return, so the text after the last carriage return of a console line may
    be a display's text with a log line right behind it.
    """
    lines: list[LogLine] = []
    displays: list[str] = []
    other: list[str] = []
    chunks = text.split("\n")
    tail = chunks.pop()  # after the last line feed: an unfinished display, or nothing
    for index, chunk in enumerate(chunks + [tail]):
        complete = index < len(chunks)
        segments = chunk.split("\r")
        for j, segment in enumerate(segments):
            if complete and j == len(segments) - 1:
                m = _STAMP.search(segment)
                if m:
                    before = segment[:m.start()]
                    line = _parse_log_text(segment[m.start():], before)
                    if line is not None:
                        if before:
                            (displays if _is_display(before) else other).append(before)
                        lines.append(line)
                        continue
            if segment.strip() == "":
                continue  # the blanks that clear a drawing
            (displays if _is_display(segment) else other).append(segment)
    return lines, displays, other


@dataclass
class Run:
    folder: Path
    status: int
    stdout: bytes
    stderr: str
    started: _dt.datetime
    ended: _dt.datetime
    lines: list[LogLine] = field(init=False)
    displays: list[str] = field(init=False)
    other: list[str] = field(init=False)

    def __post_init__(self):
        self.lines, self.displays, self.other = parse_stderr(self.stderr)

    def expect(self, status: int = 0) -> "Run":
        """The checks every run shares: exit status, nothing on standard output,
        nothing on standard error but log lines and drawings, and time stamps
        taken during the run."""
        assert self.status == status, f"exit status {self.status}, expected {status}\n{self.dump()}"
        assert self.stdout == b"", f"standard output is not empty: {self.stdout[:500]!r}"
        assert self.other == [], f"unexpected text on standard error: {self.other!r}\n{self.dump()}"
        low = self.started.replace(microsecond=0) - _dt.timedelta(seconds=1)
        high = self.ended + _dt.timedelta(seconds=1)
        for line in self.lines:
            assert low <= line.time <= high, f"time stamp outside the run ({low}..{high}): {line.raw!r}"
        return self

    def find(self, message: str, level: Any = ANY) -> list[LogLine]:
        return [line for line in self.lines if line.has(message, level)]

    def one(self, message: str, level: Any = ANY) -> LogLine:
        found = self.find(message, level)
        assert len(found) == 1, f"{len(found)} lines with {message!r}, expected 1\n{self.dump()}"
        return found[0]

    def index(self, message: str, level: Any = ANY) -> int:
        for i, line in enumerate(self.lines):
            if line.has(message, level):
                return i
        raise AssertionError(f"no line with {message!r}\n{self.dump()}")

    def errors(self) -> list[LogLine]:
        return [line for line in self.lines if line.level == "ERROR"]

    def drawings(self, description: str) -> list[str]:
        return [d for d in self.displays if description in d]

    def dump(self) -> str:
        shown = "\n".join(
            f"  {line.level or 'FATAL'}: {line.text}" for line in self.lines
        )
        return f"log lines:\n{shown}\nraw stderr:\n{self.stderr!r}"


def _value_matches(expected, actual: str) -> bool:
    if expected is ANY:
        return True
    if isinstance(expected, re.Pattern):
        return expected.fullmatch(actual) is not None
    if callable(expected):
        return bool(expected(actual))
    return expected == actual


def _line_matches(line: LogLine, level, message, attrs) -> str | None:
    """None when the line matches, else why not."""
    if line.level != level:
        return f"level {line.level} instead of {level}"
    if level is FATAL:
        return None if _value_matches(message, line.text) else "fatal text differs"
    if attrs is None:
        if message is ANY:
            return None
        return None if line.text == message else "text differs"
    if message is ANY:
        first = next(iter(attrs))
        if f" {first}=" not in line.text:
            return f"no attribute {first}"
        got = line.attrs(first_key=first)
    else:
        if not line.has(message):
            return "message differs"
        try:
            got = line.attrs(message)
        except AssertionError as e:
            return str(e)
    if list(got) != list(attrs):
        return f"attribute keys {list(got)} instead of {list(attrs)}"
    for key, want in attrs.items():
        if not _value_matches(want, got[key]):
            return f"attribute {key}={got[key]!r} does not match {want!r}"
    return None


def expect_lines(run: Run, expected: Sequence[tuple]) -> None:
    """The run's log lines are exactly `expected`, in order.

    Each item is (level, message) for a line without attributes, or
    (level, message, {key: value}) where a value is a text, ANY, a compiled
    pattern (full match) or a predicate. The message may be ANY when its
    wording is not fixed; the attributes then say where it ends. The fatal
    line is (FATAL, text-matcher).
    """
    problems = []
    for i in range(max(len(expected), len(run.lines))):
        want = expected[i] if i < len(expected) else None
        got = run.lines[i] if i < len(run.lines) else None
        if want is None:
            problems.append(f"line {i}: unexpected {got.raw!r}")
            continue
        level, message, *rest = want
        attrs = rest[0] if rest else None
        if got is None:
            problems.append(f"line {i}: missing {level} {message!r}")
            continue
        why = _line_matches(got, level, message, attrs)
        if why:
            problems.append(f"line {i}: {got.raw!r} does not match {level} {message!r} {attrs!r}: {why}")
    assert not problems, "log lines differ:\n" + "\n".join(problems) + "\n" + run.dump()


# ---------------------------------------------------------------------------
# Rendered records, as the log lines show them (after unquoting)
# ---------------------------------------------------------------------------


def lines_without_latest(value=NONEMPTY) -> list[tuple]:
    """The lines of a first run up to the second read of the state file when
    latest.json could not be fetched: the base installation then fails to
    open the empty file name, and no state file is written."""
    return [
        ("INFO", "Can't find gameInfo file."),
        ("INFO", "Can't find gameInfo file."),
        ("ERROR", "Error fetching gameInfo:", {"gameInfo": value}),
        ("ERROR", "Error fetching latest.json:", {"json": value}),
        ("ERROR", "Error fetching latest version:", {"version": value}),
        ("ERROR", "Error opening file:", {"file": value}),
        ("ERROR", "Error downloading file:", {"file": value}),
        ("INFO", "Can't find gameInfo file."),
    ]


def full_install_lines(base: "Archive", version: str, entries: list[dict],
                       steps: Sequence["Archive"]) -> list[tuple]:
    """The lines of a first run in an empty folder that installs `base` as
    `version` and applies the update archives `steps`, whose entries are
    `entries`, up to the end of the update loop."""
    lines = [
        ("INFO", "Can't find gameInfo file."),
        ("INFO", "Can't find gameInfo file."),
        ("ERROR", "Error fetching gameInfo:", {"gameInfo": NONEMPTY}),
        ("INFO", "Latest version information fetched:",
         {"version": render_latest(version, base.name, base.md5, "")}),
        ("INFO", "File downloaded:", {"written": str(len(base.data))}),
        ("INFO", "Checksum verified successfully"),
        ("INFO", "Latest updates fetched:", {"version": render_updates(entries)}),
        ("INFO", "Starting update loop."),
    ]
    for archive, entry in zip(steps, entries):
        lines += [("INFO", "File downloaded:", {"written": str(len(archive.data))}),
                  ("INFO", "Checksum verified successfully"),
                  ("INFO", "Update downloaded and extracted.", {"version": entry["update"]["version"]})]
    return lines + [("INFO", "Finished update loop.")]


def render_latest(version="", file="", checksum="", server="") -> str:
    return f"{{Version:{version} File:{file} Checksum:{checksum} Server:{server}}}"


def render_updates(entries: Iterable[dict]) -> str:
    parts = []
    for entry in entries:
        u = entry.get("update") or {}
        enabled = "true" if u.get("enabled") else "false"
        parts.append(
            "{Update:{AppliesTo:%s Version:%s File:%s Patchnotes:%s Checksum:%s Server:%s Enabled:%s}}"
            % (u.get("applies_to", ""), u.get("version", ""), u.get("file", ""),
               u.get("patchnotes", ""), u.get("checksum", ""), u.get("server", ""), enabled)
        )
    return "[" + " ".join(parts) + "]"


# ---------------------------------------------------------------------------
# Archives and releases
# ---------------------------------------------------------------------------

ZIP_STORED = zipfile.ZIP_STORED
ZIP_DEFLATED = zipfile.ZIP_DEFLATED
ZIP_LZMA = zipfile.ZIP_LZMA  # a method the launcher does not read


@dataclass
class Entry:
    name: str
    data: bytes = b""
    executable: bool = False
    method: int = ZIP_DEFLATED
    create_system: int = 3
    external_attr: int | None = None  # None: a regular file, or a directory for names ending in "/"

    def attr(self) -> int:
        if self.external_attr is not None:
            return self.external_attr
        if self.name.endswith("/"):
            return (0o040755 << 16) | 0x10
        return (0o100755 if self.executable else 0o100644) << 16


def client_bytes() -> bytes:
    """The stand-in client: writes client-ran.txt with its working directory
    into its working directory. TEST_CLIENT names a prebuilt one."""
    override = os.environ.get("TEST_CLIENT")
    if override:
        return Path(override).read_bytes()
    return b"#!/bin/sh\npwd > " + CLIENT_MARK.encode() + b"\n"


def client_entry() -> Entry:
    return Entry(CLIENT, client_bytes(), executable=True)


def zip_bytes(entries: Iterable[Entry]) -> bytes:
    buf = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # duplicate names are made on purpose
        with zipfile.ZipFile(buf, "w") as z:
            for e in entries:
                info = zipfile.ZipInfo(e.name, date_time=(2024, 1, 2, 3, 4, 6))
                info.compress_type = e.method
                info.create_system = e.create_system
                info.external_attr = e.attr()
                z.writestr(info, e.data)
    return buf.getvalue()


def corrupt_entry_data(archive: bytes, name: str) -> bytes:
    """Flips one byte of a stored entry's data: its length stays, its CRC-32 fails."""
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        info = z.getinfo(name)
    assert info.compress_type == ZIP_STORED and info.file_size > 0
    raw = bytearray(archive)
    off = info.header_offset
    name_len = int.from_bytes(raw[off + 26:off + 28], "little")
    extra_len = int.from_bytes(raw[off + 28:off + 30], "little")
    data_at = off + 30 + name_len + extra_len
    raw[data_at + info.file_size // 2] ^= 0xFF
    return bytes(raw)


@dataclass
class RawEntry:
    """An entry written byte for byte as given, for what no archiver writes on
    request: names in a code page without the UTF-8 flag, odd extra fields."""
    name: bytes
    data: bytes = b""
    flags: int = 0
    create_system: int = 0  # MS-DOS
    extra: bytes = b""  # in the local and the central header alike


def raw_zip_bytes(entries: Iterable[RawEntry]) -> bytes:
    """A deflated archive whose names, flags, hosts and extra fields are exactly
    those given; entries whose name ends in "/" carry the MS-DOS directory bit."""
    local, central, count = bytearray(), bytearray(), 0
    for e in entries:
        packer = zlib.compressobj(9, zlib.DEFLATED, -15)
        packed = packer.compress(e.data) + packer.flush()
        crc = zlib.crc32(e.data)
        offset = len(local)
        local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, e.flags, 8, 0, 0x5821, crc,
                             len(packed), len(e.data), len(e.name), len(e.extra))
        local += e.name + e.extra + packed
        attr = 0x10 if e.name.endswith(b"/") else 0x20
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (e.create_system << 8) | 20, 20,
                               e.flags, 8, 0, 0x5821, crc, len(packed), len(e.data), len(e.name),
                               len(e.extra), 0, 0, 0, attr, offset)
        central += e.name + e.extra
        count += 1
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), len(local), 0)
    return bytes(local + central + end)


def unicode_path_extra(raw_name: bytes, name: str, crc: int | None = None) -> bytes:
    """Info-ZIP's Unicode Path extra field, version 1, written for raw_name
    unless another CRC-32 is given."""
    body = b"\x01" + struct.pack("<I", zlib.crc32(raw_name) if crc is None else crc) + name.encode()
    return struct.pack("<HH", 0x7075, len(body)) + body


def md5(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


@dataclass
class Archive:
    name: str
    data: bytes
    entries: list[Entry]

    @property
    def md5(self) -> str:
        return md5(self.data)


def update_entry(applies_to, version, archive: Archive | str, checksum=None, patchnotes="",
                 server="", enabled=True) -> dict:
    file = archive.name if isinstance(archive, Archive) else archive
    if checksum is None:
        checksum = archive.md5 if isinstance(archive, Archive) else ""
    record = {"applies_to": applies_to, "version": version, "file": file,
              "patchnotes": patchnotes, "checksum": checksum, "server": server,
              "enabled": enabled}
    return {"update": record}


class Release:
    """The folder an update server serves."""

    def __init__(self, root: Path):
        self.root = Path(root)
        self.root.mkdir(parents=True, exist_ok=True)

    def put(self, name: str, content: bytes | str) -> Path:
        path = self.root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        return path

    def archive(self, name: str, entries: list[Entry]) -> Archive:
        archive = Archive(name, zip_bytes(entries), list(entries))
        self.put(name, archive.data)
        return archive

    def raw_archive(self, name: str, data: bytes, entries: list[Entry]) -> Archive:
        archive = Archive(name, data, list(entries))
        self.put(name, data)
        return archive

    def latest(self, version: str, archive: Archive | str, checksum: str | None = None,
               server: str = "") -> dict:
        file = archive.name if isinstance(archive, Archive) else archive
        if checksum is None:
            checksum = archive.md5 if isinstance(archive, Archive) else ""
        doc = {"version": version, "file": file, "checksum": checksum, "server": server}
        self.put("latest.json", json.dumps(doc, indent=2))
        return doc

    def updates(self, entries: list[dict]) -> list[dict]:
        self.put("updates.json", json.dumps(entries, indent=2))
        return entries


def installed_tree(*archives: Archive) -> dict[str, bytes]:
    """The files a folder holds after extracting the archives in order."""
    files: dict[str, bytes] = {}
    for archive in archives:
        for e in archive.entries:
            if not e.name.endswith("/"):
                files[e.name.lstrip("/")] = e.data
    return files


# The launcher's own files in the game folder, which no release holds: the
# listings of a folder leave them out.
OWN_FILES = frozenset({"launcher.log", "launcher.log.1", "launcher.lock", "launcher.files.json",
                       "launcher.sequence"})


def folder_names(folder: Path) -> list[str]:
    """The names in the folder, sorted, without the launcher's own files."""
    return sorted(p.name for p in Path(folder).iterdir() if p.name not in OWN_FILES)


def folder_files(folder: Path, skip: Iterable[str] = ()) -> dict[str, bytes]:
    skip = set(skip) | OWN_FILES
    files = {}
    for path in sorted(Path(folder).rglob("*")):
        if path.is_file():
            rel = path.relative_to(folder).as_posix()
            if rel not in skip:
                files[rel] = path.read_bytes()
    return files


def assert_tree(folder: Path, expected: dict[str, bytes], skip: Iterable[str] = ()) -> None:
    got = folder_files(folder, skip)
    missing = sorted(set(expected) - set(got))
    extra = sorted(set(got) - set(expected))
    differ = sorted(k for k in set(expected) & set(got) if expected[k] != got[k])
    assert not (missing or extra or differ), (
        f"folder differs from the release: missing {missing}, extra {extra}, different {differ}"
    )


# ---------------------------------------------------------------------------
# The state file
# ---------------------------------------------------------------------------


def _json_text(text: str) -> str:
    out = ['"']
    for ch in text:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch in "\b\f\n\r\t":
            out.append({"\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        elif ch in "<>&\u2028\u2029":
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def state_file_bytes(version: str, path: str = "", keep_downloads: bool = False,
                     no_launch: bool = False) -> bytes:
    """game.json exactly as the launcher writes it."""
    flag = lambda b: "true" if b else "false"  # noqa: E731
    return (
        "{\n"
        f'  "path": {_json_text(path)},\n'
        f'  "version": {_json_text(version)},\n'
        f'  "keep_downloads": {flag(keep_downloads)},\n'
        f'  "no_launch": {flag(no_launch)}\n'
        "}"
    ).encode()


def write_state(folder: Path, content: dict | str | bytes) -> Path:
    path = Path(folder) / "game.json"
    if isinstance(content, dict):
        content = json.dumps(content)
    path.write_bytes(content.encode() if isinstance(content, str) else content)
    return path


# ---------------------------------------------------------------------------
# The client
# ---------------------------------------------------------------------------


def install_client(folder: Path) -> Path:
    path = Path(folder) / CLIENT
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(client_bytes())
    path.chmod(0o755)
    return path


def native_path(path: Path) -> str:
    """An absolute path as the launcher sees it (a drive path under Wine)."""
    real = os.path.realpath(path)
    if under_wine():
        return "Z:" + real.replace("/", "\\")
    return real


def _same_dir(reported: str, expected: Path) -> bool:
    reported = reported.strip()
    if re.match(r"^[A-Za-z]:\\", reported):
        reported = reported[2:].replace("\\", "/")
    return os.path.realpath(reported) == os.path.realpath(expected)


def wait_client_ran(folder: Path, timeout: float = 10) -> None:
    """The stand-in client ran, with bin/client as its working directory."""
    client_dir = Path(folder) / "bin" / "client"
    mark = client_dir / CLIENT_MARK
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if mark.exists():
            text = mark.read_text(errors="replace")
            if text.endswith("\n"):
                # The first line is the client's working directory.
                where = text.splitlines()[0]
                assert _same_dir(where, client_dir), f"client ran in {where!r}, not in {client_dir}"
                return
        time.sleep(0.05)
    raise AssertionError(f"the client did not run within {timeout} s (no {mark})")


def assert_client_not_run(folder: Path, wait: float = 1.0) -> None:
    mark = Path(folder) / "bin" / "client" / CLIENT_MARK
    time.sleep(wait)
    assert not mark.exists(), "the client was started"


# ---------------------------------------------------------------------------
# Sample content
# ---------------------------------------------------------------------------


def blob(seed: int, size: int) -> bytes:
    """Deterministic bytes that do not compress."""
    return random.Random(seed).randbytes(size)


def text_blob(seed: int, size: int) -> bytes:
    """Deterministic bytes that compress well."""
    rnd = random.Random(seed)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"quest", b"mana", b"sword"]
    out = bytearray()
    while len(out) < size:
        out += rnd.choice(words) + b" "
    return bytes(out[:size])


# ---------------------------------------------------------------------------
# Progress displays
# ---------------------------------------------------------------------------


def byte_amount(v: float) -> tuple[str, str]:
    """A byte count as a progress display writes it: value text and unit."""
    units = [" B", " kB", " MB", " GB", " TB", " PB", " EB"]
    if v < 10:
        return f"{round(v):2d}", " B"
    e = int(math.log(v) / math.log(1000))
    r = int(v / 1000 ** e * 10 + 0.5) / 10
    return (f"{r:.1f}" if r < 10 else f"{r:.0f}"), units[e]


def amounts(count: int, total: int) -> str:
    """The amounts of a bar-mode display, e.g. "2.8/28 MB" or "512 kB/28 MB"."""
    cv, cu = byte_amount(count)
    tv, tu = byte_amount(total)
    return f"{cv}/{tv}{tu}" if cu == tu else f"{cv}{cu}/{tv}{tu}"

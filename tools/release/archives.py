"""The archives of a release: writing them so that the same files always make
the same bytes, and reading one as the launcher extracts it."""

import hashlib
import os
import re
import shutil
import stat
import struct
import zipfile

from .common import BLOCK, HEX32, HEX64, digests_of
from .names import STATE_FILE, clean_name, escape_reason, windows_name_reason


# Every entry gets the same time, so the same files always make the same
# archive with the same checksum. That matters: players resume a partial
# download by size, so an archive that changes under a published name breaks
# their next run.
FIXED_TIME = (1980, 1, 1, 0, 0, 0)
UNIX_HOST = 3
FILE_MODE = stat.S_IFREG | 0o644
EXEC_MODE = stat.S_IFREG | 0o755
DIR_MODE = stat.S_IFDIR | 0o755
MSDOS_DIRECTORY = 0x10
# The Windows launcher's file name. A launcher that an update carries reaches
# players' machines through the release, so it is looked at for a signature.
WINDOWS_LAUNCHER = "launcher.exe"


def write_archive(path, tree, names, empty_dirs):
    """A deflated ZIP of the named files (and empty folders), in name order."""
    entries = sorted([(n, False) for n in names] + [(d, True) for d in empty_dirs])
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for name, is_dir in entries:
            info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
            info.create_system = UNIX_HOST
            if is_dir:
                info.external_attr = (DIR_MODE << 16) | MSDOS_DIRECTORY
                info.compress_type = zipfile.ZIP_STORED
                archive.writestr(info, b"")
                continue
            mode = EXEC_MODE if name in tree.executable else FILE_MODE
            info.external_attr = mode << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            size = os.path.getsize(tree.files[name])
            info.file_size = size
            with open(tree.files[name], "rb") as src, \
                    archive.open(info, "w", force_zip64=size >= 1 << 31) as dst:
                shutil.copyfileobj(src, dst, BLOCK)


# Authenticode: a signed Windows program carries, in the certificate table that
# its security data directory points at (with a file offset, not an address),
# an entry of type PKCS#7 SignedData whose content is Microsoft's indirect data
# (the program's digest).
SECURITY_DIRECTORY = 4
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
OID_SIGNED_DATA = bytes.fromhex("06092a864886f70d010702")  # 1.2.840.113549.1.7.2
OID_SPC_INDIRECT_DATA = bytes.fromhex("060a2b060104018237020104")  # 1.3.6.1.4.1.311.2.1.4


def has_authenticode_signature(data):
    """Whether the Windows program in `data` carries an Authenticode signature.
    Only its presence is seen here, not whether it verifies: that takes the
    certificates (osslsigncode verify, or signtool verify on Windows)."""
    def number(fmt, offset):
        if offset < 0 or offset + struct.calcsize(fmt) > len(data):
            raise ValueError("truncated")
        return struct.unpack_from(fmt, data, offset)[0]

    try:
        if data[:2] != b"MZ":
            return False
        pe = number("<I", 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            return False
        optional = pe + 24
        magic = number("<H", optional)
        count_at, directories = {0x10B: (92, 96), 0x20B: (108, 112)}.get(magic, (None, None))
        if count_at is None or number("<I", optional + count_at) <= SECURITY_DIRECTORY:
            return False
        offset = number("<I", optional + directories + 8 * SECURITY_DIRECTORY)
        size = number("<I", optional + directories + 8 * SECURITY_DIRECTORY + 4)
        end = offset + size
        if not offset or not size or end > len(data):
            return False
        while offset + 8 <= end:
            length, kind = number("<I", offset), number("<H", offset + 6)
            if length < 8 or offset + length > end:
                return False
            content = data[offset + 8:offset + length]
            if (kind == WIN_CERT_TYPE_PKCS_SIGNED_DATA and content[:1] == b"\x30"
                    and OID_SIGNED_DATA in content[:32] and OID_SPC_INDIRECT_DATA in content):
                return True
            offset += (length + 7) & ~7
    except ValueError:
        return False
    return False


def archive_problems(path):
    """What would make the launcher fail while extracting this archive, and
    what players would meet that is the publisher's choice (warnings)."""
    try:
        archive = zipfile.ZipFile(path)
    except (zipfile.BadZipFile, OSError, ValueError) as e:
        return [f"is not a valid ZIP archive ({e})"], [], {}, []
    problems, names, contents, warnings = [], [], {}, []
    with archive:
        for info in archive.infolist():
            name = info.filename
            names.append(name)
            reason = escape_reason(name)
            if reason:
                problems.append(f"holds the entry {name!r}, which {reason}")
                continue
            reason = windows_name_reason(name)
            if reason:
                problems.append(f"holds the entry {name!r}, which the Windows launcher refuses: {reason}")
                continue
            if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
                problems.append(f"holds the entry {name!r} compressed with method "
                                f"{info.compress_type}; only stored and deflated can be read")
                continue
            if info.flag_bits & 0x1:
                problems.append(f"holds the entry {name!r} encrypted")
                continue
            if name.rstrip("/").lower() == STATE_FILE:
                problems.append(f"holds {STATE_FILE}, which overwrites the player's state file")
            launcher = re.split(r"[/\\]", name)[-1].lower() == WINDOWS_LAUNCHER
            try:
                digest = hashlib.sha256()
                with archive.open(info) as data:
                    if launcher:
                        program = b""
                    while block := data.read(BLOCK):
                        digest.update(block)
                        if launcher:
                            program += block
                if not name.endswith("/"):
                    # What extracting it leaves at its place: the last entry of the name.
                    contents[clean_name(name)] = (info.file_size, digest.hexdigest())
            except (zipfile.BadZipFile, OSError, EOFError, ValueError,
                    NotImplementedError) as e:
                problems.append(f"holds the entry {name!r}, which cannot be read ({e})")
                continue
            if launcher and not has_authenticode_signature(program):
                warnings.append(f"holds {name} without an Authenticode signature: Windows names "
                                "no publisher for it and SmartScreen may hold it back; sign it "
                                "before it goes into the release folder")
    return problems, names, contents, warnings


def analysed(source, file, cache):
    """The archive's digests, problems, entry names, entry contents and
    warnings, read once."""
    if file not in cache:
        path, missing = source.local(file)
        if missing:
            cache[file] = (None, [missing], [], {}, [])
        else:
            # With the archive's length, which the manifests' "size" must match.
            digests = (*digests_of(path), os.path.getsize(path))
            found, names, contents, warned = archive_problems(path)
            cache[file] = (digests, [f"{file} {p}" for p in found], names, contents,
                           [f"{file} {w}" for w in warned])
            source.done(path)
    return cache[file]


def file_problems(source, file, checksum, sha256, cache, size=None):
    """Problems of one archive named by a manifest, each without its prefix.
    sha256 is None for an unsigned launcher, which does not check it; size is
    None where the manifest gives no length."""
    problems = []
    reason = escape_reason(file)
    if reason:
        return [f"file {file!r} {reason}"]
    if not HEX32.fullmatch(checksum):
        problems.append(f"checksum {checksum!r} is not 32 lowercase hexadecimal digits, "
                        "so the archive never passes verification")
    if sha256 is not None and not HEX64.fullmatch(sha256):
        problems.append(f"sha256 {sha256!r} is not 64 lowercase hexadecimal digits, "
                        "so the archive never passes verification in a signed launcher")
    digests, found, names, _contents, _warned = analysed(source, file, cache)
    problems += found
    if digests is not None and HEX32.fullmatch(checksum) and digests[0] != checksum:
        problems.append(f"checksum {checksum} does not match {file}, whose MD5 is {digests[0]}")
    if digests is not None and sha256 and HEX64.fullmatch(sha256) and digests[1] != sha256:
        problems.append(f"sha256 {sha256} does not match {file}, whose SHA-256 is {digests[1]}")
    if digests is not None and size is not None and digests[2] != size:
        effect = ("the launcher takes no more of it than the size, so every download of it fails"
                  if size < digests[2] else
                  "the launcher's progress bar and its check of the free space go by the size")
        problems.append(f"size {size} does not match {file}, which is {digests[2]} bytes long; {effect}")
    base = file.replace("\\", "/").lstrip("/")
    if any(n.lstrip("/") == base for n in names):
        problems.append(f"{file} holds an entry of its own name, which overwrites the archive "
                        "while it is being extracted")
    return problems

"""Reads what a Windows executable carries besides its code: the resources
(manifest, version information, icons) and the attribute certificates that
hold an Authenticode signature. Standard library only; every offset is checked,
so a damaged file raises PeError rather than giving wrong values."""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

RT_ICON = 3
RT_GROUP_ICON = 14
RT_VERSION = 16
RT_MANIFEST = 24

RESOURCE_DIRECTORY = 2
SECURITY_DIRECTORY = 4
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD


class PeError(ValueError):
    pass


def _unpack(fmt: str, data: bytes, offset: int) -> tuple:
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(data):
        raise PeError(f"a structure at {offset} runs past the end ({len(data)} bytes)")
    return struct.unpack_from(fmt, data, offset)


@dataclass
class Section:
    name: str
    virtual_address: int
    virtual_size: int
    raw_offset: int
    raw_size: int


@dataclass
class Pe:
    data: bytes
    machine: int
    directories: list[tuple[int, int]]
    sections: list[Section]

    def offset_of(self, rva: int, size: int) -> int:
        """The file offset of `size` bytes at this relative virtual address."""
        for s in self.sections:
            if s.virtual_address <= rva and rva + size <= s.virtual_address + max(s.virtual_size,
                                                                                  s.raw_size):
                offset = s.raw_offset + rva - s.virtual_address
                if offset + size > s.raw_offset + s.raw_size or offset + size > len(self.data):
                    raise PeError(f"RVA {rva:#x} lies beyond the stored part of {s.name}")
                return offset
        raise PeError(f"RVA {rva:#x} is in no section")

    def at(self, rva: int, size: int) -> bytes:
        offset = self.offset_of(rva, size)
        return self.data[offset:offset + size]


def read_pe(data: bytes) -> Pe:
    if data[:2] != b"MZ":
        raise PeError("no MZ header")
    (pe_offset,) = _unpack("<I", data, 0x3C)
    if data[pe_offset:pe_offset + 4] != b"PE\0\0":
        raise PeError("no PE signature")
    machine, section_count, _, _, _, optional_size, _ = _unpack("<HHIIIHH", data, pe_offset + 4)
    optional = pe_offset + 24
    (magic,) = _unpack("<H", data, optional)
    if magic == 0x20B:  # PE32+
        count_at, directories_at = optional + 108, optional + 112
    elif magic == 0x10B:  # PE32
        count_at, directories_at = optional + 92, optional + 96
    else:
        raise PeError(f"unknown optional header magic {magic:#x}")
    (count,) = _unpack("<I", data, count_at)
    directories = [_unpack("<II", data, directories_at + 8 * i) for i in range(min(count, 16))]
    sections = []
    table = optional + optional_size
    for i in range(section_count):
        raw_name, vsize, vaddr, raw_size, raw_offset = _unpack("<8sIIII", data, table + 40 * i)
        sections.append(Section(raw_name.rstrip(b"\0").decode("ascii", "replace"), vaddr, vsize,
                                raw_offset, raw_size))
    return Pe(data, machine, directories, sections)


# ---------------------------------------------------------------------------
# Resources: a tree of three levels (type, name, language) of directories
# whose leaves point at the data.
# ---------------------------------------------------------------------------


def resources(pe: Pe) -> dict[tuple, bytes]:
    """Every resource, keyed by (type, name, language); types and names are
    numbers, or strings where the file names them."""
    if len(pe.directories) <= RESOURCE_DIRECTORY or not pe.directories[RESOURCE_DIRECTORY][0]:
        return {}
    root_rva, root_size = pe.directories[RESOURCE_DIRECTORY]
    base = pe.offset_of(root_rva, 16)
    found: dict[tuple, bytes] = {}

    def name_of(entry_name: int):
        if entry_name & 0x80000000:
            at = base + (entry_name & 0x7FFFFFFF)
            (length,) = _unpack("<H", pe.data, at)
            return pe.data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
        return entry_name

    def walk(offset: int, path: tuple, depth: int):
        if depth > 3:
            raise PeError("resource tree deeper than three levels")
        _, _, _, _, named, numbered = _unpack("<IIHHHH", pe.data, base + offset)
        for i in range(named + numbered):
            entry_name, target = _unpack("<II", pe.data, base + offset + 16 + 8 * i)
            key = path + (name_of(entry_name),)
            if target & 0x80000000:
                walk(target & 0x7FFFFFFF, key, depth + 1)
            else:
                rva, size, _, _ = _unpack("<IIII", pe.data, base + target)
                found[key] = pe.at(rva, size)

    walk(0, (), 1)
    return found


def resource(pe: Pe, kind: int, name=None) -> list[bytes]:
    """The data of every resource of this type (and name), in any language."""
    return [data for (t, n, _), data in resources(pe).items()
            if t == kind and (name is None or n == name)]


@dataclass
class VersionInfo:
    file_version: tuple[int, int, int, int]
    product_version: tuple[int, int, int, int]
    file_os: int
    file_type: int
    strings: dict[str, dict[str, str]] = field(default_factory=dict)  # per language block
    translations: list[tuple[int, int]] = field(default_factory=list)


def _version_block(data: bytes, offset: int):
    """One node of VS_VERSIONINFO: (key, value bytes, is_text, children, end)."""
    length, value_length, kind = _unpack("<HHH", data, offset)
    end = offset + length
    if length < 6 or end > len(data):
        raise PeError(f"version block at {offset} has a bad length {length}")
    key_at = offset + 6
    key_end = key_at
    while key_end + 1 < end and data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_at:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    # A text value's length counts UTF-16 units, a binary one's bytes.
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[value_at:value_at + value_size]
    children = []
    child = (value_at + value_size + 3) & ~3
    while child < end:
        node = _version_block(data, child)
        children.append(node)
        child = (node[4] + 3) & ~3
    return key, value, kind == 1, children, end


def version_info(data: bytes) -> VersionInfo:
    key, value, _, children, _ = _version_block(data, 0)
    if key != "VS_VERSION_INFO":
        raise PeError(f"version resource starts with {key!r}")
    fields = _unpack("<13I", value, 0)
    if fields[0] != VS_FIXEDFILEINFO_SIGNATURE:
        raise PeError("VS_FIXEDFILEINFO has a bad signature")
    ms, ls = fields[2], fields[3]
    pms, pls = fields[4], fields[5]
    info = VersionInfo((ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF),
                       (pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF),
                       file_os=fields[8], file_type=fields[9])
    for child_key, _, _, grandchildren, _ in children:
        if child_key == "StringFileInfo":
            for table_key, _, _, strings, _ in grandchildren:
                table = info.strings.setdefault(table_key, {})
                for name, text, _, _, _ in strings:
                    table[name] = text.decode("utf-16-le").rstrip("\0")
        elif child_key == "VarFileInfo":
            for var_key, var_value, _, _, _ in grandchildren:
                if var_key == "Translation":
                    info.translations += [_unpack("<HH", var_value, i)
                                          for i in range(0, len(var_value) - 3, 4)]
    return info


def icon_images(pe: Pe) -> list[bytes]:
    """The images of the first icon group, in the group's order."""
    groups = sorted((k, d) for k, d in resources(pe).items() if k[0] == RT_GROUP_ICON)
    if not groups:
        return []
    group = groups[0][1]
    _, kind, count = _unpack("<HHH", group, 0)
    if kind != 1:
        raise PeError(f"icon group of type {kind}")
    icons = {k[1]: d for k, d in resources(pe).items() if k[0] == RT_ICON}
    images = []
    for i in range(count):
        *_, size, ident = _unpack("<BBBBHHIH", group, 6 + 14 * i)
        if ident not in icons or len(icons[ident]) != size:
            raise PeError(f"icon group names image {ident} of {size} bytes, which is not there")
        images.append(icons[ident])
    return images


def ico_images(data: bytes) -> list[bytes]:
    """The images of an .ico file, in its order."""
    _, kind, count = _unpack("<HHH", data, 0)
    if kind != 1:
        raise PeError("not an icon file")
    images = []
    for i in range(count):
        *_, size, offset = _unpack("<BBBBHHII", data, 6 + 16 * i)
        if offset + size > len(data):
            raise PeError("icon image runs past the end of the file")
        images.append(data[offset:offset + size])
    return images


def attribute_certificates(pe: Pe) -> list[tuple[int, int, bytes]]:
    """(revision, type, content) of each entry of the certificate table. Its
    directory entry holds a file offset, not an RVA."""
    if len(pe.directories) <= SECURITY_DIRECTORY:
        return []
    offset, size = pe.directories[SECURITY_DIRECTORY]
    if not offset or not size:
        return []
    if offset + size > len(pe.data):
        raise PeError("certificate table runs past the end of the file")
    found, at, end = [], offset, offset + size
    while at + 8 <= end:
        length, revision, kind = _unpack("<IHH", pe.data, at)
        if length < 8 or at + length > end:
            raise PeError(f"certificate entry at {at} has a bad length {length}")
        found.append((revision, kind, pe.data[at + 8:at + length]))
        at += (length + 7) & ~7
    return found

"""Names as the launcher reads them: how it cleans a path, which paths it
refuses, and which names Windows players cannot store."""

import re


# The launcher's state file. It lives in the game folder beside the client, and
# an archive that carries one would overwrite the player's own.
STATE_FILE = "game.json"
# The launcher's own files beside it, which no list may name and no update
# may remove.
OWN_FILES = ("launcher.log", "launcher.lock", "launcher.files.json", "launcher.damaged.json",
             "launcher.sequence")
DRIVE = re.compile(r"[A-Za-z]:")


def clean_elements(path):
    """The path's elements as the launcher cleans names: "/" and "\\" separate,
    empty and "." elements go, and each ".." takes away the element before it
    (one with nothing before it stays)."""
    kept = []
    for element in re.split(r"[/\\]", path):
        if element in ("", "."):
            continue
        if element == ".." and kept and kept[-1] != "..":
            kept.pop()
        else:
            kept.append(element)
    return kept


def escape_reason(path):
    """Why the launcher would refuse this relative path, or None.

    Both "/" and "\\" separate elements, as they do for the Windows build.
    """
    if path == "":
        return "is empty"
    if path[0] in "/\\":
        return "is absolute"
    if DRIVE.match(path):
        return "names a drive"
    kept = clean_elements(path)
    if kept and kept[0] == "..":
        return "leads out of the game folder"
    if not kept:
        return "names no file"
    return None


# Names Windows cannot store as they are: these characters, control
# characters, the device names (with or without an extension) and a dot or
# blank at the end, which Windows drops.
WINDOWS_CHARACTERS = '<>:"|?*'
WINDOWS_DEVICES = frozenset(["CON", "PRN", "AUX", "NUL"] +
                            [f"{port}{n}" for port in ("COM", "LPT") for n in "0123456789\u00b9\u00b2\u00b3"])


# The longest name of one element that Windows file systems store.
MAX_NAME_UNITS = 255


def windows_name_reason(path):
    """Why Windows players could not store this entry name, or None.

    Releases are made for Windows players, so the rule holds whatever system
    the release is built on."""
    for element in re.split(r"[/\\]", path):
        if element in ("", ".", ".."):
            continue
        for c in element:
            if ord(c) < 32:
                return f"the name {element!r} holds a control character, which Windows does not allow"
            if c in WINDOWS_CHARACTERS:
                return f"the name {element!r} holds {c!r}, which Windows does not allow in a name"
        if element.split(".")[0].rstrip(" ").upper() in WINDOWS_DEVICES:
            return (f"the name {element!r} is a Windows device name, which no file may have, "
                    "with or without an extension")
        if element[-1] in ". ":
            return f"the name {element!r} ends with a dot or a blank, which Windows drops"
        units = len(element.encode("utf-16-le")) // 2
        if units > MAX_NAME_UNITS:
            return (f"the name {element[:40]!r}... is {units} UTF-16 units long, more than the "
                    f"{MAX_NAME_UNITS} that Windows allows in one name")
    return None


def name_identity(path):
    """The form in which Windows tells names apart: letter case does not count,
    nor do dots and blanks at the end of an element; "\\" separates as "/"."""
    return "/".join(e if e == ".." else e.rstrip(". ").upper() for e in clean_elements(path))


def removal_reason(path):
    """Why the launcher refuses an update that lists this path under "remove",
    or None. It cleans the path as it cleans entry names: a leading "/" counts
    for nothing."""
    if "\0" in path:
        return "holds a NUL character"
    identity = name_identity(path)
    if identity == ".." or identity.startswith("../"):
        return "leads out of the game folder"
    if DRIVE.match(identity):
        return "names a drive"
    if identity == "":
        return "names the game folder itself"
    if identity == name_identity(STATE_FILE):
        return "is the launcher's state file"
    if identity in {name_identity(n) for n in OWN_FILES}:
        return "is one of the launcher's own files"
    return windows_name_reason(path)


def safe_archive_name(text):
    """A file name made of the version text, safe on every file system."""
    name = re.sub(r"[^A-Za-z0-9._-]", "_", text).lstrip(".")
    return name or "_"


def clean_name(path):
    """The entry name or listed path as the launcher cleans it."""
    return "/".join(clean_elements(path))

"""The folder of one client version, and what changes from one version to the
next."""

import os
import stat

from .common import Failure, same_file
from .names import STATE_FILE, name_identity, windows_name_reason


class Tree:
    """The files and empty folders of one client version, by relative name."""

    def __init__(self, version, root):
        self.version = version
        self.root = root
        self.files = {}  # name -> absolute path
        self.executable = set()
        self.empty_dirs = set()
        self._scan()

    def _scan(self):
        if not os.path.isdir(self.root):
            raise Failure(f"{self.version}: {self.root} is not a folder")
        for folder, dirs, files in os.walk(self.root, onerror=self._walk_error):
            dirs.sort()
            rel_folder = os.path.relpath(folder, self.root)
            rel_folder = "" if rel_folder == "." else rel_folder.replace(os.sep, "/") + "/"
            if not dirs and not files and rel_folder:
                self.empty_dirs.add(rel_folder)
            for name in dirs + files:
                self._add(folder, rel_folder, name, name in files)

    def _walk_error(self, error):
        raise Failure(f"{self.version}: cannot read {error.filename}: {error.strerror}")

    def _add(self, folder, rel_folder, name, is_file):
        full = os.path.join(folder, name)
        rel = rel_folder + name
        try:
            rel.encode("utf-8")
        except UnicodeEncodeError:
            raise Failure(f"{self.version}: {full!r} is not a UTF-8 name") from None
        if "\\" in name:
            raise Failure(f"{self.version}: {rel}: a \"\\\" in a name is a folder separator on Windows")
        reason = windows_name_reason(name)
        if reason:
            raise Failure(f"{self.version}: {rel}: {reason}; the launcher refuses the archive on Windows")
        st = os.lstat(full)
        if stat.S_ISLNK(st.st_mode):
            raise Failure(f"{self.version}: {rel} is a symbolic link; the launcher can only install "
                          "regular files, so copy its target in its place")
        if not is_file:
            return
        if not stat.S_ISREG(st.st_mode):
            raise Failure(f"{self.version}: {rel} is not a regular file")
        if rel == STATE_FILE:
            raise Failure(f"{self.version}: {STATE_FILE} is the launcher's state file; an archive "
                          "that carries one overwrites the player's settings")
        self.files[rel] = full
        if st.st_mode & 0o111:
            self.executable.add(rel)

    def dirs(self):
        """Every folder that the files and empty folders imply."""
        found = set()
        for name in list(self.files) + [d.rstrip("/") for d in self.empty_dirs]:
            parts = name.split("/")
            for i in range(1, len(parts) if name in self.files else len(parts) + 1):
                found.add("/".join(parts[:i]))
        return found


def changed_files(old, new):
    """Names in `new` that are missing from `old` or differ from it."""
    names = []
    for name in sorted(new.files):
        if name not in old.files:
            names.append(name)
        elif (name in new.executable) != (name in old.executable):
            names.append(name)
        elif not same_file(old.files[name], new.files[name]):
            names.append(name)
    return names


def step_problems(old, new):
    """Changes between two versions that an update cannot carry."""
    errors, warnings = [], []
    step = f"{old.version} -> {new.version}"
    old_dirs, new_dirs = old.dirs(), new.dirs()
    for name in sorted(set(old.files) & new_dirs):
        errors.append(f"{step}: the file {name} became a folder; extracting into it would fail "
                      "on every player's machine")
    for name in sorted(old_dirs & set(new.files)):
        errors.append(f"{step}: the folder {name} became a file; extracting it would fail "
                      "on every player's machine")
    new_names = {name_identity(n) for n in list(new.files) + list(new_dirs)}
    for name in sorted(set(old.files) - set(new.files) - new_dirs):
        if name_identity(name) in new_names:
            warnings.append(f"{step}: {name} is spelt otherwise in {new.version}; on Windows, where "
                            "letter case does not count, players keep the old spelling")
    return errors, warnings

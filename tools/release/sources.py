"""Where `check` reads a server from: a folder, or a live server over HTTPS."""

import hashlib
import os
import re
import shutil
import tempfile
import urllib.error
import urllib.request

from .common import BLOCK


FETCH_TIMEOUT = 30


class FolderSource:
    def __init__(self, root):
        self.root = root

    def describe(self, name):
        return os.path.join(self.root, name)

    def read(self, name):
        """The document's bytes; None and a problem when it cannot be read."""
        try:
            with open(os.path.join(self.root, name), "rb") as f:
                return f.read(), None
        except OSError as e:
            return None, f"cannot read {self.describe(name)}: {e.strerror}"

    def local(self, name):
        """A local path of the archive (given back through done()), or a problem."""
        path = os.path.join(self.root, *re.split(r"[/\\]", name))
        if not os.path.isfile(path):
            return None, f"{name} is missing"
        return path, None

    def done(self, path):
        pass


class UrlSource:
    def __init__(self, base):
        self.base = base if base.endswith("/") else base + "/"
        self.temp = tempfile.TemporaryDirectory(prefix="release-check-")

    def describe(self, name):
        return self.base + name

    def _open(self, name):
        # Plain concatenation, nothing escaped: the launcher builds the URL so.
        return urllib.request.urlopen(self.base + name, timeout=FETCH_TIMEOUT)

    def read(self, name):
        try:
            with self._open(name) as response:
                return response.read(), None
        except urllib.error.HTTPError as e:
            return None, f"{self.describe(name)} answers HTTP {e.code}"
        except (urllib.error.URLError, OSError, ValueError) as e:
            reason = getattr(e, "reason", e)
            return None, f"cannot fetch {self.describe(name)}: {reason}"

    def local(self, name):
        path = os.path.join(self.temp.name, hashlib.md5(name.encode()).hexdigest())
        try:
            with self._open(name) as response, open(path, "wb") as out:
                shutil.copyfileobj(response, out, BLOCK)
        except urllib.error.HTTPError as e:
            return None, f"{name} is missing: {self.describe(name)} answers HTTP {e.code}"
        except (urllib.error.URLError, OSError, ValueError) as e:
            reason = getattr(e, "reason", e)
            return None, f"cannot fetch {self.describe(name)}: {reason}"
        return path, None

    def done(self, path):
        os.remove(path)

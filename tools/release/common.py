"""What every part of the release tool shares: the names of the manifests,
the error that stops a run, and reading files in blocks."""

import hashlib
import os
import re


LATEST = "latest.json"
UPDATES = "updates.json"
BLOCK = 1 << 20
HEX32 = re.compile(r"[0-9a-f]{32}")
HEX64 = re.compile(r"[0-9a-f]{64}")
SIG = ".sig"


class Failure(Exception):
    """A reason to stop; the message is what the publisher reads."""


def same_file(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(BLOCK), fb.read(BLOCK)
            if x != y:
                return False
            if not x:
                return True


def digests_of(path):
    """MD5 and SHA-256 of the file, as the launcher writes them, in one read."""
    md5, sha256 = hashlib.md5(), hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(BLOCK):
            md5.update(block)
            sha256.update(block)
    return md5.hexdigest(), sha256.hexdigest()

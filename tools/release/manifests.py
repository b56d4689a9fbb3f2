"""Reading latest.json and updates.json as the launcher does."""

import json

from .common import LATEST, UPDATES


class ShapeError(Exception):
    pass


def reject_constant(name):
    raise ShapeError(f"{name} is not JSON")


def parse_json(body):
    """JSON with every object as its list of key/value pairs."""
    if not body.strip():
        raise ShapeError("the document is empty")
    if body.startswith(b"\xef\xbb\xbf"):
        raise ShapeError("it starts with a byte-order mark")
    # The launcher reads bytes that are not UTF-8 inside a text as U+FFFD.
    text = body.decode("utf-8", errors="replace")
    try:
        return json.loads(text, object_pairs_hook=Pairs, parse_constant=reject_constant)
    except json.JSONDecodeError as e:
        raise ShapeError(f"not valid JSON: {e}") from None


class Pairs(list):
    pass


def field(obj, key, kind, where, notes):
    """The value of one field: the exact key if present, otherwise a key that
    differs only in letter case; the later of two wins."""
    exact = [v for k, v in obj if k == key]
    loose = [v for k, v in obj if k != key and k.lower() == key.lower()]
    for value in exact + loose:
        if kind is list:
            # An array of strings; an object (Pairs) is no array.
            if value is not None and (type(value) is not list or not all(isinstance(v, str) for v in value)):
                raise ShapeError(f"{where}\"{key}\" is {json.dumps(value)}, not an array of strings")
        elif kind is int:
            # The launcher reads a length as a whole number from 0 to 2^63 - 1.
            if value is not None and (type(value) is not int or not 0 <= value < 1 << 63):
                raise ShapeError(f"{where}\"{key}\" is {json.dumps(value)}, not a whole number of bytes or null")
        elif value is not None and not isinstance(value, kind):
            wanted = {bool: "true or false", str: "a string"}.get(kind, "an object")
            raise ShapeError(f"{where}\"{key}\" is {json.dumps(value)}, not {wanted}")
    spellings = sorted({k for k, _ in obj if k.lower() == key.lower()})
    if len(spellings) > 1:
        notes.append(f"{where}spells the key \"{key}\" {len(spellings)} ways "
                     f"({', '.join(spellings)}): which one counts is easy to get wrong")
    values = exact or loose
    value = values[-1] if values else None
    if value is None:
        return {bool: False, list: [], int: None}.get(kind, "")
    return value


class Record:
    pass


def decode_latest(body, problems, signed=False):
    """The record, or None after adding why the launcher cannot read it. A
    signed launcher reads "sha256" too; an unsigned one ignores it."""
    notes = []
    try:
        doc = parse_json(body)
        if doc is None:
            doc = Pairs()
        if not isinstance(doc, Pairs):
            raise ShapeError("the top level is not an object")
        latest = Record()
        for key in ("version", "file", "checksum", "server", "files", "files_sha256") + \
                (("sha256",) if signed else ()):
            setattr(latest, key, field(doc, key, str, "", notes))
        latest.size = field(doc, "size", int, "", notes)
    except ShapeError as e:
        problems.append(f"{LATEST}: {e}; the launcher stops at its first start on every "
                        "new install")
        return None
    problems += [f"{LATEST}: {n}" for n in notes]
    return latest


UPDATE_FIELDS = (("applies_to", str), ("version", str), ("file", str), ("patchnotes", str),
                 ("checksum", str), ("server", str), ("enabled", bool), ("files", str),
                 ("files_sha256", str), ("remove", list), ("patch_file", str), ("patch_size", int),
                 ("patch_checksum", str), ("patch_sha256", str), ("size", int))


def decode_updates(body, problems, signed=False):
    """The entries, or None after adding why the launcher cannot read them."""
    notes = []
    try:
        doc = parse_json(body)
        if doc is None:
            doc = []
        if not isinstance(doc, list) or isinstance(doc, Pairs):
            raise ShapeError("the top level is not an array")
        entries = []
        for index, element in enumerate(doc, 1):
            where = f"entry {index} "
            if not isinstance(element, Pairs):
                raise ShapeError(f"{where}is not an object")
            record = field(element, "update", Pairs, where, notes) or Pairs()
            entry = Record()
            entry.index = index
            for key, kind in UPDATE_FIELDS + ((("sha256", str),) if signed else ()):
                setattr(entry, key, field(record, key, kind, where, notes))
            entries.append(entry)
    except ShapeError as e:
        problems.append(f"{UPDATES}: {e}; the launcher stops at every start")
        return None
    problems += [f"{UPDATES}: {n}" for n in notes]
    return entries

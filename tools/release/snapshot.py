"""The release snapshot: one small signed document per publication that binds
latest.json and updates.json to one another and to a moment. It holds a
sequence number that grows with every publication, an expiry time, and the
size and SHA-256 of both manifests as published together. A launcher built
with release keys takes a manifest only when its bytes match the snapshot,
never takes a lower sequence number than one it accepted, and refuses a
snapshot past its expiry; old signed files served again are so refused."""

import datetime
import hashlib
import json
import os
import re
import tempfile

from .common import Failure, LATEST, SIG, UPDATES
from .signing import sign_file, signature_refused, signing_key_public_half


SNAPSHOT = "snapshot.json"
# Long enough for a game that publishes monthly to go from one release to the
# next with room to spare; `refresh` extends it for quieter times.
DEFAULT_EXPIRY_DAYS = 45
# `check` warns when a snapshot expires sooner than this.
SOON_DAYS = 7
TIME_FORMAT = "%Y-%m-%dT%H:%M:%SZ"
TIME = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z")
MANIFESTS = (LATEST, UPDATES)
# The launcher reads no larger snapshot.
MAX_BYTES = 64 * 1024


def now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def format_time(moment):
    return moment.strftime(TIME_FORMAT)


def parse_time(text):
    if not isinstance(text, str) or not TIME.fullmatch(text):
        return None
    try:
        return datetime.datetime.strptime(text, TIME_FORMAT).replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        return None


def whole(value):
    return type(value) is int and 0 <= value < 1 << 64


def decode(body):
    """The snapshot as (sequence, expires or None, {manifest: (size, sha256)}),
    or a ValueError that says why the launcher refuses it."""
    if len(body) > MAX_BYTES:
        raise ValueError(f"it is {len(body)} bytes, more than the launcher reads ({MAX_BYTES})")
    try:
        doc = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise ValueError(f"not valid JSON: {e}") from None
    if not isinstance(doc, dict):
        raise ValueError("the top level is not an object")
    sequence = doc.get("sequence")
    if not whole(sequence) or sequence == 0:
        raise ValueError(f"sequence is {json.dumps(sequence)}, not a whole number of 1 or more")
    if "expires" not in doc:
        raise ValueError("expires is missing")
    expires = doc["expires"]
    if expires is not None:
        expires = parse_time(expires)
        if expires is None:
            raise ValueError(f"expires is {json.dumps(doc['expires'])}, not a time of the form "
                             "YYYY-MM-DDTHH:MM:SSZ or null")
    listed = doc.get("manifests")
    if not isinstance(listed, dict):
        raise ValueError("manifests is missing or not an object")
    manifests = {}
    for name in MANIFESTS:
        record = listed.get(name)
        if not isinstance(record, dict) or not whole(record.get("size")) or \
                not (isinstance(record.get("sha256"), str) and re.fullmatch(r"[0-9a-f]{64}", record["sha256"])):
            raise ValueError(f"manifests/{name} is not an object with a \"size\" and a \"sha256\" "
                             "of 64 lowercase hexadecimal digits")
        manifests[name] = (record["size"], record["sha256"])
    return sequence, expires, manifests


def snapshot_body(sequence, expires, bodies):
    doc = {"sequence": sequence, "expires": format_time(expires) if expires else None,
           "manifests": {name: {"size": len(bodies[name]),
                                "sha256": hashlib.sha256(bodies[name]).hexdigest()}
                         for name in MANIFESTS}}
    return (json.dumps(doc, indent=2) + "\n").encode()


def read_manifests(folder):
    bodies = {}
    for name in MANIFESTS:
        path = os.path.join(folder, name)
        try:
            with open(path, "rb") as f:
                bodies[name] = f.read()
        except OSError as e:
            raise Failure(f"read {path}: {e.strerror}") from None
    return bodies


def published(out):
    """The snapshot in the server folder as decode() gives it, or None when
    there is none. One that cannot be read stops the run: the next sequence
    number must go on from it, or launchers that accepted it refuse the new
    release."""
    path = os.path.join(out, SNAPSHOT)
    try:
        with open(path, "rb") as f:
            body = f.read()
    except FileNotFoundError:
        return None
    except OSError as e:
        raise Failure(f"read {path}: {e.strerror}") from None
    try:
        return decode(body)
    except ValueError as e:
        raise Failure(f"{path}: {e}; the next snapshot's sequence number must be higher than the "
                      "published one's. Remove the file only if it was never published") from None


def expiry(args):
    """The expiry that the options ask for: None for --no-expiry."""
    if args.no_expiry:
        return None
    if args.expiry_days <= 0:
        raise Failure(f"--expiry-days {args.expiry_days}: give a number of days of 1 or more, "
                      "or --no-expiry")
    return now() + datetime.timedelta(days=args.expiry_days)


def write_snapshot(folder, key, sequence, expires, bodies):
    """Writes snapshot.json and its signature into folder."""
    path = os.path.join(folder, SNAPSHOT)
    with open(path, "wb") as f:
        f.write(snapshot_body(sequence, expires, bodies))
    sign_file(key, path)


def next_sequence(out):
    current = published(out)
    return 1 if current is None else current[0] + 1


def refresh(args):
    """`release.py refresh`: a new snapshot of the same manifests, with the
    next sequence number and a later expiry."""
    from .check import report_check  # check reads snapshots through this module

    current = published(args.out)
    if current is None:
        raise Failure(f"{os.path.join(args.out, SNAPSHOT)} is missing: `build --sign-key` writes "
                      "the first snapshot")
    sequence, _, manifests = current
    bodies = read_manifests(args.out)
    for name in MANIFESTS:
        size, sha256 = manifests[name]
        if (len(bodies[name]), hashlib.sha256(bodies[name]).hexdigest()) != (size, sha256):
            raise Failure(f"{os.path.join(args.out, name)} is not the manifest that the snapshot "
                          f"names ({size} bytes, SHA-256 {sha256}): it changed after publication, "
                          "and refresh signs no manifest it did not publish")
    public_keys = signing_key_public_half(args.sign_key)
    expires = expiry(args)
    with tempfile.TemporaryDirectory(dir=args.out, prefix=".release-") as staging:
        write_snapshot(staging, args.sign_key, sequence + 1, expires, bodies)
        for name in (SNAPSHOT, SNAPSHOT + SIG):
            os.replace(os.path.join(staging, name), os.path.join(args.out, name))
            print(os.path.join(args.out, name))
    return report_check(args.out, public_keys)


def snapshot_problems(source, bodies, public_keys, problems, warnings):
    """What a signed launcher makes of the source's snapshot, beside the
    manifests' bodies as read; a short summary, or None."""
    body, missing = source.read(SNAPSHOT)
    if missing:
        problems.append(f"{SNAPSHOT}: {missing}; a signed launcher that accepted a snapshot "
                        "before refuses the release, and nothing stops old files served again")
        return None
    if signature_refused(source, SNAPSHOT, body, public_keys, problems,
                         "a signed launcher refuses the release"):
        return None
    try:
        sequence, expires, manifests = decode(body)
    except ValueError as e:
        problems.append(f"{SNAPSHOT}: {e}; a signed launcher refuses the release")
        return None
    moment = now()
    if expires is not None and expires <= moment:
        problems.append(f"{SNAPSHOT}: expired at {format_time(expires)} (it is now "
                        f"{format_time(moment)}); a signed launcher refuses the release: run "
                        "release.py refresh")
    elif expires is not None and expires - moment < datetime.timedelta(days=SOON_DAYS):
        warnings.append(f"{SNAPSHOT}: expires at {format_time(expires)}, in less than {SOON_DAYS} "
                        "days: run release.py refresh")
    for name in MANIFESTS:
        if bodies.get(name) is None:
            continue
        size, sha256 = manifests[name]
        got = (len(bodies[name]), hashlib.sha256(bodies[name]).hexdigest())
        if got != (size, sha256):
            problems.append(f"{name}: {got[0]} bytes with SHA-256 {got[1]}, but {SNAPSHOT} gives "
                            f"{size} bytes with SHA-256 {sha256}; a signed launcher refuses it")
    until = f"expires {format_time(expires)}" if expires else "never expires"
    return f"snapshot {sequence} matches, {until}"

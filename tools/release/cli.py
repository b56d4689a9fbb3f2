"""Lays out an update server for the launcher, and checks one.

  release.py build --out SERVER_DIR 1.0=client-1.0/ 1.1=client-1.1/ 1.2=client-1.2/
  release.py build --sign-key private.pem --out SERVER_DIR 1.0=client-1.0/ ...
  release.py refresh --sign-key private.pem SERVER_DIR
  release.py check SERVER_DIR
  release.py check --public-key public.pem https://updates.example.com/game/

`build` takes the folders of successive client versions, oldest first. It
writes the complete archive of the newest version (or, with --base, of an older
one that new installs then update from), one update archive per step holding
the files added or changed since the version before, and latest.json and
updates.json beside them. Copy the folder's content, as it is, to the
static HTTPS server whose base URL the launcher was built with; upload the
archives before the two manifests, so that no player reads a manifest that
names an archive not there yet.

Extraction only adds and overwrites files, so each update record also lists,
under "remove", the files that its new version no longer has and the folders
that it no longer needs ("maps/retired/"): the launcher removes them once the
archive is extracted (a folder only when nothing is left in it). `build`
computes the list from the two folders. Keep published
archives on the server, under their names and unchanged: players still on an
old version need its updates (`build --extend` adds steps to a published
updates.json), and a partly downloaded archive is resumed by its size.

Beside the archives, `build` writes the list of every file of each version it
can describe (the versions from the one new installs get on): each file's
path, size and SHA-256, and the archive that holds it at that version. Each
manifest record names its version's list ("files") and gives its SHA-256
("files_sha256"). The launcher keeps the installed version's list and, at
every start, fetches back any listed file that is missing or has another size
(with --verify: another SHA-256) from its archive, asking only for that
entry's bytes. Files that the game or the player changes (settings the game
rewrites, files players replace) belong under --mutable: such a file is put
back only when it is missing.

Every manifest record gives its archive's length ("size"): the launcher never
writes more of a download than that, and checks the free space before a first
installation.

For a launcher built with release keys (LAUNCHER_RELEASE_PUBLIC_KEY), pass
--sign-key with the private key: every manifest record then carries the
archive's "sha256", and latest.json.sig and updates.json.sig hold the
signatures of the two manifests. Upload them with the manifests, after them.
It also writes snapshot.json and its signature: a sequence number one higher
than the snapshot already in the folder, an expiry (--expiry-days, or
--no-expiry), and the size and SHA-256 of both manifests. Upload it last. A
signed launcher refuses a lower sequence number than one it accepted, an
expired snapshot, and manifests other than the snapshot names, so that old
signed files served again are refused. `refresh` signs a new snapshot of the
same manifests with a later expiry; run it on a schedule, well within the
expiry, and upload the two files it writes.

`check` reads the two manifests of a server folder or of a live server and
prints one line for each thing that would break players (among them a "remove"
that the launcher refuses, or that names a file the update's own version has);
its exit status is 1 when it found any. With --public-key it checks as a signed
launcher would, the snapshot included (missing, expired, or not matching the
manifests; one that expires within a week gets a warning). A launcher.exe in an archive that carries no Authenticode
signature gets a warning, which leaves the exit status alone: signing is the
publisher's choice.

Standard library only, and the openssl command for signing.
"""

import argparse
import sys

from .common import Failure, LATEST, SIG, UPDATES
from .check import check
from .build import build
from .snapshot import DEFAULT_EXPIRY_DAYS, SNAPSHOT, refresh


def add_expiry_options(command):
    when = command.add_mutually_exclusive_group()
    when.add_argument("--expiry-days", type=int, default=DEFAULT_EXPIRY_DAYS, metavar="DAYS",
                      help=f"with --sign-key: {SNAPSHOT} expires this many days from now "
                      f"(default: {DEFAULT_EXPIRY_DAYS}); signed launchers then refuse it until "
                      "`refresh` signs a new one")
    when.add_argument("--no-expiry", action="store_true",
                      help=f"with --sign-key: {SNAPSHOT} never expires (its sequence number still "
                      "keeps launchers from going back to older releases)")


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="release.py", description=__doc__.rsplit("\n\n", 1)[0],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)

    b = commands.add_parser(
        "build", help="lay out an update server from the folders of client versions")
    b.add_argument("--out", required=True, help="the server folder to write")
    b.add_argument("--name", default="client", help="first part of the archive names "
                   "(default: client)")
    b.add_argument("--base", metavar="VERSION",
                   help="the version whose complete archive new installs get (default: the "
                   "newest); they then apply the updates from it. An old base spares uploading "
                   "the whole client with every release")
    b.add_argument("--server", default="", help="the \"server\" text of every manifest record")
    b.add_argument("--patchnotes", action="append", default=[], metavar="VERSION=TEXT",
                   help="patch notes of the update that leads to VERSION")
    b.add_argument("--extend", action="store_true",
                   help=f"keep the updates already listed in OUT/{UPDATES} and add the new ones")
    b.add_argument("--no-patches", dest="patches", action="store_false",
                   help="write no patch archives (each costs bsdiff's time and about 17 times "
                        "the size of the largest changed file, up to a 48 MiB window, in memory)")
    b.add_argument("--force", action="store_true",
                   help="overwrite archives of the same name whose content differs")
    b.add_argument("--mutable", action="append", default=[], metavar="PATTERN",
                   help="a path, or a pattern (\"config/*.ini\"), of files that the game or the "
                   "player changes, such as settings: the launcher puts them back when they are "
                   "missing and otherwise never compares or repairs them. May be repeated")
    b.add_argument("--sign-key", metavar="PRIVATE_PEM",
                   help="ECDSA P-256 private key: adds \"sha256\" to every record and writes "
                   f"{LATEST}{SIG} and {UPDATES}{SIG}, for a launcher built with its public key")
    add_expiry_options(b)
    b.add_argument("versions", nargs="+", metavar="VERSION=FOLDER",
                   help="client versions, oldest first")
    b.set_defaults(run=build)

    c = commands.add_parser("check", help="report what in a server's manifests would break players")
    c.add_argument("source", help="a server folder, or the https:// base URL of a server")
    c.add_argument("--public-key", metavar="PUBLIC_PEM",
                   help="check as a launcher built with these public keys (one or more in the "
                   "PEM file): signatures and \"sha256\" fields")
    c.set_defaults(run=check)

    r = commands.add_parser(
        "refresh", help=f"sign a new {SNAPSHOT} for the same manifests, with a later expiry")
    r.add_argument("--sign-key", metavar="PRIVATE_PEM", required=True,
                   help="the ECDSA P-256 private key the release is signed with")
    add_expiry_options(r)
    r.add_argument("out", metavar="SERVER_DIR", help="the server folder that build wrote")
    r.set_defaults(run=refresh)

    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except Failure as e:
        print(f"release.py: {e}", file=sys.stderr)
        return 2

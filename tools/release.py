#!/usr/bin/python3
"""Lays out an update server for the launcher, and checks one:

  release.py build --out SERVER_DIR 1.0=client-1.0/ 1.1=client-1.1/ ...
  release.py check SERVER_DIR

`release.py --help` tells the rest. The code is the package release/ beside
this file.
"""

import os
import sys

# Run as a script, the folder of this file comes first on the module path and
# the package is found there; not so under -P or PYTHONSAFEPATH, nor when
# another program loads this file.
here = os.path.dirname(os.path.realpath(__file__))
if not any(os.path.realpath(p or os.curdir) == here for p in sys.path):
    sys.path.insert(0, here)

from release.cli import main  # noqa: E402 (after the module path is set)

if __name__ == "__main__":
    sys.exit(main())

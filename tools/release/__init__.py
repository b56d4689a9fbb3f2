"""The release tool that tools/release.py runs: a publisher lays out an update
server with it (`build`) and checks one (`check`).

Its modules, each importing only those listed before it:

  common     manifest names, the error that stops a run, reading files
  names      paths and names as the launcher reads them
  versions   the folder of one client version, and the changes between two
  archives   writing the archives, and reading one as the launcher extracts it
  lists      file lists and "remove" lists
  patches    binary patches of a step: made with bsdiff, applied and checked
  signing    release keys and manifest signatures (the openssl command)
  manifests  reading latest.json and updates.json as the launcher does
  sources    a server folder or a live server, as `check` reads it
  check      the `check` command
  build      the `build` command
  cli        the command line
"""
